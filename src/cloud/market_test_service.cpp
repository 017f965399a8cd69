/*
 * Tries out every approved item of the cloud market, one at a time, and records the outcomes as
 * rows of a single batch. A start queues a sync that turns market pages into pending rows; a
 * processor then claims each row, runs it as a task or as a temporary local workflow, polls the
 * run to its end and writes the result. All of this happens on one worker pool. The run state is
 * shared under mu_, and a generation number tells a processor whether it still owns that state. A
 * stop first asks the processor to end, and retires it by a new generation if it does not answer.
 */
#include "cloud/market_test_service.h"

#include <algorithm>

#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/db/market_test_repository.h"
#include "core/db/repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "core/store/db_service.h"
#include "engine/task_runner.h"
#include "engine/workflow_engine.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/worker_pool.h"

namespace cloud {

using model::MarketTestStatus;
using utils::Json;

namespace {

// Each query here uses this one id, so a new start reuses and updates the existing rows instead of
// opening a second batch.
constexpr const char* kBatch = "latest";
// Written both by a processor that saw the stop and by the forced reset, so a stopped row reads
// the same whoever ended it.
constexpr const char* kStoppedText = "测试已被用户停止";
// Also the measure for the last page: when the cloud gives no total, a page with fewer items than
// this ends the sync.
constexpr int64_t kPageSize = 100;

MarketTestLogDTO ToDTO(const db::MarketTestLog& r) {
  MarketTestLogDTO d;
  d.id = r.id;
  d.batch_id = r.batch_id;
  d.remote_id = r.remote_id;
  d.local_id = r.local_id;
  d.type = r.type;
  d.title = r.title;
  d.status = r.status;
  d.run_id = r.run_id;
  d.error_message = r.error_message;
  d.start_time = r.start_time;
  d.end_time = r.end_time;
  d.created_at = r.created_at;
  return d;
}

// Callers differ on failure: GetUnfinishedBatch turns a failed read into "no batch",
// GetTestProgress passes the error on.
utils::Result<std::vector<db::MarketTestLog>> BatchRows() {
  return db::Run([](db::Conn& c) { return db::ListMarketTestLogs(c, kBatch); });
}

}  // namespace

Json ToJson(const MarketTestLogDTO& d) {
  utils::JsonWriter w;
  w.Put("id", d.id)
      .Put("batchId", d.batch_id)
      .Put("remoteId", d.remote_id)
      .Put("localId", d.local_id)
      .Put("type", d.type)
      .Put("title", d.title)
      .Put("status", d.status)
      .Put("runId", d.run_id)
      .Put("errorMessage", d.error_message)
      .Put("startTime", d.start_time)
      .Put("endTime", d.end_time)
      .Put("createdAt", d.created_at);
  return w.Take();
}

Json ToJson(const BatchInfo& b) {
  utils::JsonWriter w;
  w.Put("batchId", b.batch_id)
      .Put("total", b.total)
      .Put("success", b.success)
      .Put("failed", b.failed)
      .Put("pending", b.pending)
      .Put("createdAt", b.created_at);
  // The key is left out, not written as null, while there is no completion time.
  if (b.completed_at) w.Put("completedAt", *b.completed_at);
  return w.Take();
}

MarketTestService::MarketTestService(TaskRemoteService* remote, engine::TaskRunner* tasks,
                                     const WorkflowShareService* share, engine::WorkflowEngine* engine,
                                     store::DBService* db)
    : MarketTestService(remote, tasks, share, engine, db, Options{}) {}

MarketTestService::MarketTestService(TaskRemoteService* remote, engine::TaskRunner* tasks,
                                     const WorkflowShareService* share, engine::WorkflowEngine* engine,
                                     store::DBService* db, Options options)
    : task_remote_service_(remote),
      task_service_(tasks),
      workflow_share_service_(share),
      workflow_engine_(engine),
      db_service_(db),
      options_(options) {
  // Syncs, the processor, delayed stop resets and late workflow clean-ups share this pool, and
  // several of them sleep for long. More than one must be able to run at once: a reset queued
  // behind the processor it has to retire would come too late.
  utils::WorkerPool::Limits limits;
  limits.max_active = 4;
  limits.max_threads = 8;
  limits.max_queued = 64;
  utils::WorkerPool::Options o;
  o.thread_name = "markettest";
  workers_ = std::make_unique<utils::WorkerPool>(limits, o);
}

// Marks the service closed and retires the current generation before the pool shuts down, so a
// napping processor leaves its wait and its later AsOwner writes are skipped.
MarketTestService::~MarketTestService() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    ++generation_;
  }
  wake_cv_.notify_all();
  workers_->Shutdown();
}

// The caller holds mu_. This leaves processor_alive_ and generation_ alone, so a caller that ends
// or retires a processor must set those itself under the same lock.
void MarketTestService::Idle() {
  is_running_ = false;
  stop_requested_ = false;
  current_batch_.clear();
}

// Tells whether this generation may still start new work. Unlike AsOwner it also turns false on a
// stop: a stopped processor starts nothing more, yet must still write how its row ended.
bool MarketTestService::Current(uint64_t generation) {
  std::lock_guard lock(mu_);
  return !closing_ && generation == generation_ && !stop_requested_;
}

// Sleeps up to `d` and returns false if the processor was stopped, retired or closed, true
// otherwise. With `or_work`, a wake for new rows also ends the sleep early, with true.
bool MarketTestService::Nap(uint64_t generation, std::chrono::milliseconds d, bool or_work) {
  std::unique_lock lock(mu_);
  const auto gone = [&] { return closing_ || generation != generation_ || stop_requested_; };
  // The condition is tested before sleeping, so a stop or wake flagged just before this call is
  // not lost, and a time already past returns at once.
  wake_cv_.wait_for(lock, d, [&] { return gone() || (or_work && wake_); });
  // Acknowledges the stop for this generation. The delayed reset in StopBatchTest reads it and
  // leaves an answering processor to finish by itself.
  if (gone() && !closing_ && generation == generation_ && stop_requested_) stop_seen_ = generation;
  return !gone();
}

// Runs `write` with mu_ held, so a forced reset cannot fall between the ownership check and the
// write and have its row overwritten afterwards. `write` must not lock mu_ itself.
void MarketTestService::AsOwner(uint64_t generation, const std::function<void()>& write) {
  std::lock_guard lock(mu_);
  if (!closing_ && generation == generation_) write();
}

bool MarketTestService::IsRunning() {
  std::lock_guard lock(mu_);
  return is_running_;
}

std::string MarketTestService::GetCurrentBatchID() {
  std::lock_guard lock(mu_);
  return current_batch_;
}

// Returns before the sync is done, so a failed sync reaches only the log. With `force` every row
// the market still lists is tested again; otherwise finished rows keep their result. Calling it
// during a run adds another sync, not another processor.
utils::Result<void> MarketTestService::StartBatchTest(bool force) {
  {
    std::lock_guard lock(mu_);
    is_running_ = true;
    // A start while stopping takes the test up again: the stop is dropped,
    // so the sync below is not cut short and the delayed reset lets be.
    stop_requested_ = false;
    current_batch_ = kBatch;
    // Counted before the job is queued: a processor that runs out of rows meanwhile sees a sync on
    // its way and waits instead of ending.
    ++syncs_in_flight_;
  }
  utils::Logf("[MarketTestService] 启动测试 (Force=%v)", force);
  bool queued = workers_->Submit([this, force] {
    utils::Logf("[MarketTestService] 开始同步市场数据...");
    if (auto r = SyncMarketItems(force); r)
      utils::Logf("[MarketTestService] 同步完成");
    else
      utils::Logf("[MarketTestService] 同步失败: %v", r.error());
    // Reached after a failed sync too, so rows stored before the failure, or left from earlier,
    // are still tested.
    std::lock_guard lock(mu_);
    --syncs_in_flight_;
    AfterSync();
  });
  // A refused job will not lower the count itself; left raised, it would keep the processor from
  // ever going idle.
  if (!queued) {
    std::lock_guard lock(mu_);
    --syncs_in_flight_;
    AfterSync();
  }
  return {};
}

// The caller holds mu_ and has already taken its own sync off the count. Either brings up or wakes
// the processor, or completes a stop that no processor is there to complete.
void MarketTestService::AfterSync() {
  // One processor at a time: a running one takes up the new rows.
  if (is_running_ && !stop_requested_) {
    EnsureProcessorRunning();
    return;
  }
  // A stop that came during the sync has nothing left to stop.
  if (is_running_ && stop_requested_ && !processor_alive_ && syncs_in_flight_ == 0) Idle();
}

// Takes up the rows an earlier run left unfinished, without asking the market for new ones.
utils::Result<void> MarketTestService::ResumeBatchTest() {
  {
    std::lock_guard lock(mu_);
    // During a run the requeue is skipped, since it could make the row being tested claimable a
    // second time.
    if (is_running_) return {};
    is_running_ = true;
    current_batch_ = kBatch;
  }
  (void)db::Run([](db::Conn& c) -> utils::Result<void> {
    db::RequeueUnfinishedMarketTests(c, kBatch, utils::Time::Now());
    return {};
  });
  std::lock_guard lock(mu_);
  // mu_ was free during the database call, so a stop may have arrived; the state is read again
  // before a processor is brought up.
  if (is_running_ && !stop_requested_) EnsureProcessorRunning();
  return {};
}

// mu_ stays held over the database write, so the processor cannot decide to end between the row
// turning pending and the wake. While a stop is under way the row is requeued but nothing is
// started for it.
utils::Result<void> MarketTestService::RetryBatchItem(const std::string& remote_id) {
  std::lock_guard lock(mu_);
  auto updated = db::Run([&](db::Conn& c) -> utils::Result<void> {
    db::RequeueMarketTest(c, kBatch, remote_id, utils::Time::Now());
    return {};
  });
  if (!updated) return utils::Fail(utils::Format("操作失败: %v", updated.error()));
  if (!is_running_) {
    is_running_ = true;
    stop_requested_ = false;
    current_batch_ = kBatch;
    EnsureProcessorRunning();
  } else if (!stop_requested_) {
    // A processor about to end would miss the row made pending here.
    EnsureProcessorRunning();
  }
  return {};
}

// Asks for the stop and returns without waiting. Normally the processor notices, fails its row and
// goes idle; if it has not acknowledged the stop within stop_reset, the job queued here resets the
// state in its place.
utils::Result<void> MarketTestService::StopBatchTest() {
  {
    std::lock_guard lock(mu_);
    if (!is_running_) return {};
    stop_requested_ = true;
    // Clears the acknowledgement of an earlier stop, which the same generation may have given
    // before a start revived it; otherwise it would pass for an answer to this one.
    stop_seen_ = 0;
  }
  wake_cv_.notify_all();
  utils::Logf("[MarketTestService] 请求停止测试");
  workers_->Submit([this] {
    if (!workers_->SleepFor(options_.stop_reset)) return;
    std::lock_guard lock(mu_);
    // During the wait the processor may have gone idle, or a new start may have dropped the stop;
    // neither leaves anything to reset.
    if (!(is_running_ && stop_requested_)) return;
    // A processor that saw the stop is ending its row; it goes idle itself.
    if (processor_alive_ && stop_seen_ == generation_) return;
    utils::Logf("[MarketTestService] 强制重置运行状态");
    // The retired processor writes nothing more: its row ends here.
    (void)db::Run([](db::Conn& c) -> utils::Result<void> {
      db::FailUnfinishedMarketTests(c, kBatch, kStoppedText, utils::Time::Now());
      return {};
    });
    Idle();
    // The processor that missed the stop is retired; a later start brings
    // a new one, and the old one claims nothing more.
    ++generation_;
    // Must be cleared here, because a retired processor returns without touching it. Left set,
    // EnsureProcessorRunning would only signal a processor that no longer serves the batch.
    processor_alive_ = false;
  });
  return {};
}

// Sums up the batch whatever its state, also when no row is pending any more. No rows and a failed
// read both give an empty result, not an error.
utils::Result<std::optional<BatchInfo>> MarketTestService::GetUnfinishedBatch() {
  auto rows = BatchRows();
  if (!rows || rows->empty()) return std::optional<BatchInfo>{};
  BatchInfo info;
  info.batch_id = kBatch;
  info.total = static_cast<int64_t>(rows->size());
  info.created_at = rows->front().created_at;
  for (const auto& r : *rows) {
    const std::optional<MarketTestStatus> st = model::ParseMarketTestStatus(r.status);
    // An unknown status counts in the total only, and a row under way counts as pending. Five rows
    // of success, success, failed, running and an unknown word give total 5, success 2, failed 1,
    // pending 1.
    if (!st) continue;
    if (*st == MarketTestStatus::kSuccess)
      ++info.success;
    else if (*st == MarketTestStatus::kFailed)
      ++info.failed;
    else
      ++info.pending;
  }
  return std::optional<BatchInfo>(info);
}

// The paging arguments are ignored: there is one batch at most, so the list and its total are 0 or
// 1.
utils::Result<std::pair<std::vector<BatchInfo>, int64_t>> MarketTestService::GetTestHistory(int64_t, int64_t) {
  auto batch = GetUnfinishedBatch();
  std::pair<std::vector<BatchInfo>, int64_t> out{{}, 0};
  if (batch && *batch) {
    out.first.push_back(**batch);
    out.second = 1;
  }
  return out;
}

utils::Result<std::vector<MarketTestLogDTO>> MarketTestService::GetTestProgress() {
  auto rows = BatchRows();
  if (!rows) return utils::Fail(utils::Format("查询测试记录失败: %v", rows.error()));
  std::vector<MarketTestLogDTO> out;
  for (const auto& r : *rows) out.push_back(ToDTO(r));
  return out;
}

// Walks the approved items page by page, adding a pending row for each new one and refreshing
// known rows. Rows of items the market no longer lists stay, and a row that fails to be stored
// does not end the sync.
utils::Result<void> MarketTestService::SyncMarketItems(bool force) {
  for (int64_t page = 1;; ++page) {
    SearchMarketResponse reply;
    if (task_remote_service_) reply = task_remote_service_->SearchMarket("", 0, page, kPageSize, "", "approved");
    // An empty page ends the sync as a success; so does a missing remote service, which leaves the
    // reply empty.
    if (reply.items.empty()) return {};
    {
      std::lock_guard lock(mu_);
      // Checked once per page, after the reply has come, since the request may take long. Rows of
      // earlier pages stay stored.
      if (stop_requested_ || closing_) return utils::Fail("同步被停止");
    }
    for (const auto& item : reply.items) {
      (void)db::Run([&](db::Conn& c) -> utils::Result<void> {
        auto row = db::FindMarketTestLog(c, kBatch, item.id);
        if (!row) {
          db::MarketTestLog fresh;
          fresh.batch_id = kBatch;
          fresh.remote_id = item.id;
          fresh.type = item.type;
          fresh.title = item.title;
          fresh.status = model::Format(MarketTestStatus::kPending);
          return db::Insert(c, fresh);
        }
        bool changed = false;
        // A forced row loses its old result, run id and times. Without force, only a row recorded
        // as under way goes back to pending, so that it can be claimed again.
        if (force) {
          row->status = model::Format(MarketTestStatus::kPending);
          row->error_message.clear();
          row->run_id.clear();
          row->start_time.reset();
          row->end_time.reset();
          changed = true;
        } else if (const auto st = model::ParseMarketTestStatus(row->status); st && model::IsUnderWay(*st)) {
          row->status = model::Format(MarketTestStatus::kPending);
          changed = true;
        }
        if (row->title != item.title) {
          row->title = item.title;
          changed = true;
        }
        if (!changed) return {};
        return db::Update(c, *row);
      });
    }
    // With page 3 holding 40 items, seen is 2 * 100 + 40 = 240. A total of 240 ends the sync and
    // 250 asks for page 4; with no total, 40 is under the page size and ends it, while a full page
    // of 100 asks on.
    const auto seen = (page - 1) * kPageSize + static_cast<int64_t>(reply.items.size());
    if (reply.total > 0 ? seen >= reply.total : static_cast<int64_t>(reply.items.size()) < kPageSize) return {};
  }
}

// The caller holds mu_. Keeps to one live processor: an existing one is woken, and only without
// one is a new generation started.
void MarketTestService::EnsureProcessorRunning() {
  if (closing_) return;
  if (processor_alive_) {
    wake_ = true;
    wake_cv_.notify_all();
    return;
  }
  processor_alive_ = true;
  // The new number makes a retired processor fail its ownership checks, even if it is still
  // waiting inside a call.
  const uint64_t generation = ++generation_;
  // If the pool refuses, the claim to a live processor is taken back and the service goes idle;
  // pending rows wait for a later start, resume or retry.
  if (!workers_->Submit([this, generation] { RunBatchProcessor(generation); })) {
    processor_alive_ = false;
    Idle();
  }
}

// The processor's loop: check ownership and stop, claim a pending row, test it to its end, repeat.
// With nothing to claim it either goes idle or naps until work, a stop or the idle wait ends the
// nap.
void MarketTestService::RunBatchProcessor(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // The batch may have been reset while this job was still queued.
    if (!is_running_ || generation != generation_) return;
  }
  utils::Logf("[Processor] 启动执行循环");
  bool stopped = false;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || generation != generation_) {
        // Retired by a forced reset: the state belongs to its successor.
        utils::Logf("[Processor] 退出执行循环");
        return;
      }
      if (stop_requested_) {
        stop_seen_ = generation;
        stopped = true;
        break;
      }
    }
    db::MarketTestLog claimed;
    // The row is claimed within one transaction. A failed claim is treated like an empty one: the
    // loop goes on to the count and, unless that ends it, naps and tries again.
    auto got = db::Transaction([&](db::Conn& c) -> utils::Result<bool> {
      VELK_ASSIGN_OR_RETURN(auto row, db::ClaimPendingMarketTest(c, kBatch, utils::Time::Now()));
      if (!row) return false;
      claimed = std::move(*row);
      return true;
    });
    if (got && *got) {
      ProcessTestItem(generation, kBatch, claimed.remote_id, claimed.type, claimed.title);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Cleared before the count, not after: a wake that comes later may stand for a row the count
      // missed, and the check below must still see it.
      wake_ = false;
    }
    auto pending =
        db::Run([](db::Conn& c) -> utils::Result<int64_t> { return db::CountPendingMarketTests(c, kBatch); });
    // Called without mu_, in the gap between the count and the decision, where a start or retry
    // can still slip in.
    if (options_.before_idle) options_.before_idle();
    {
      // Deciding to end and going idle are one step: a start, retry or sync
      // since the count either wakes this processor or, once it is idle,
      // starts a new one; neither leaves rows pending with no processor.
      std::lock_guard lock(mu_);
      // A failed count is not taken for zero, and a count of zero does not end the loop while a
      // sync is in flight, as it may yet add rows.
      if (pending && *pending == 0 && syncs_in_flight_ == 0 && !wake_ && !stop_requested_) {
        utils::Logf("[Processor] 无剩余待办任务，停止");
        utils::Logf("[Processor] 退出执行循环");
        if (!closing_ && generation == generation_) {
          processor_alive_ = false;
          Idle();
        }
        return;
      }
    }
    // False for a mere stop falls through to the top of the loop, where the stop is acknowledged;
    // only a retired or closing processor leaves here.
    if (!Nap(generation, options_.idle_wait, true)) {
      std::lock_guard lock(mu_);
      if (closing_ || generation != generation_) {
        utils::Logf("[Processor] 退出执行循环");
        return;
      }
    }
  }
  std::unique_lock lock(mu_);
  // A start came after the stop this processor saw: it stays the one.
  if (stopped && is_running_ && !stop_requested_ && !closing_ && generation == generation_) {
    // The call below locks mu_ again, so it is released first. The generation and processor_alive_
    // stay as they are, as this is still the same processor.
    lock.unlock();
    return RunBatchProcessor(generation);
  }
  utils::Logf("[Processor] 退出执行循环");
  // A reset after the stop has already set the state, perhaps for a successor, so it is left
  // alone.
  if (generation != generation_) return;
  processor_alive_ = false;
  Idle();
}

// Takes one claimed row to its final status. A task is run directly; a workflow is first copied
// into a temporary local one, which is deleted after its run. Status and run id are written
// through AsOwner, so a retired processor changes nothing.
void MarketTestService::ProcessTestItem(uint64_t generation, const std::string& batch_id, const std::string& remote_id,
                                        const std::string& type, const std::string& title) {
  utils::Logf("[MarketTestService] 开始测试: %s (%s)", title, type);
  // A processor retired while it waited on a dispatch or a download finds
  // its row ended by the reset, and leaves it so.
  auto status = [&](MarketTestStatus st, const std::string& local, const std::string& message) {
    AsOwner(generation, [&] { UpdateTestStatus(batch_id, remote_id, st, local, message); });
  };
  auto run_id = [&](const std::string& id) { AsOwner(generation, [&] { UpdateTestRunID(batch_id, remote_id, id); }); };
  auto begin = [&](MarketTestStatus st) {
    AsOwner(generation, [&] {
      (void)db::Run([&](db::Conn& c) -> utils::Result<void> {
        db::BeginMarketTest(c, batch_id, remote_id, st, utils::Time::Now());
        return {};
      });
    });
  };
  if (type == "task") {
    begin(MarketTestStatus::kRunning);
    // A stop that came while the row was claimed starts nothing.
    if (!Current(generation)) {
      status(MarketTestStatus::kFailed, "", kStoppedText);
      return;
    }
    if (!task_service_) {
      status(MarketTestStatus::kFailed, "", "运行失败: RemoteService not available");
      return;
    }
    // Asked again once the cloud has sent the task: it may take long.
    auto run = task_service_->RunMarketTaskIfWanted(remote_id, [&] { return Current(generation); });
    if (!run) {
      // A canceled start is recorded as stopped by the user, not as a failure of the item.
      if (run.error().Is(utils::ErrorKind::kCanceled))
        status(MarketTestStatus::kFailed, "", kStoppedText);
      else
        status(MarketTestStatus::kFailed, "", utils::Format("运行失败: %v", run.error()));
      return;
    }
    // Stored before polling, so the row names its run while that is still going.
    run_id(*run);
    Outcome o = PollTaskExecution(generation, *run);
    // The row's end is written first, while this processor surely owns it;
    // a row failed by a stop or the time limit must not leave its run going.
    status(o.status, "", o.message);
    // `live` marks an outcome reached by a stop or the time limit, without having seen the run
    // end.
    if (o.live) {
      if (auto r = task_service_->StopTask(remote_id, *run); !r)
        utils::Logf("[MarketTestService] 停止任务失败 %s: %v", remote_id, r.error());
    }
    return;
  }
  if (type == "workflow") {
    begin(MarketTestStatus::kDownloading);
    auto local = DownloadWorkflow(remote_id, "");
    if (!local) {
      status(MarketTestStatus::kFailed, "", utils::Format("下载失败: %v", local.error()));
      return;
    }
    // A stop or a reset during the download starts no run.
    if (!Current(generation)) {
      status(MarketTestStatus::kFailed, *local, kStoppedText);
      CleanupWorkflow(*local);
      return;
    }
    status(MarketTestStatus::kRunning, *local, "");
    auto run = RunWorkflow(*local);
    if (!run) {
      status(MarketTestStatus::kFailed, *local, utils::Format("运行失败: %v", run.error()));
      CleanupWorkflow(*local);
      return;
    }
    run_id(*run);
    Outcome o = PollWorkflowExecution(generation, *run);
    status(o.status, *local, o.message);
    // The temporary workflow goes only once its run has ended.
    if (o.live && !StopWorkflowRun(*run)) return CleanupAfterRun(*local, *run);
    // Reached when the run ended by itself or was confirmed to have ended after the stop.
    CleanupWorkflow(*local);
  }
  // Another type stays "downloading" until a start or a resume resets it.
}

// Creates an empty local workflow, rewrites the shared document for its id and saves it there,
// returning that id. Each failure after the creation deletes the local workflow again, so the
// caller has something to clean up only on success.
utils::Result<std::string> MarketTestService::DownloadWorkflow(const std::string& remote_id,
                                                               const std::string& share_key) {
  if (!workflow_share_service_) return utils::Fail("获取共享工作流失败: workflow share service not initialized");
  auto shared = workflow_share_service_->GetSharedWorkflow(remote_id, share_key);
  if (!shared) return utils::Fail(utils::Format("获取共享工作流失败: %v", shared.error()));
  const Json* wf = shared->is_object() && shared->contains("workflow") ? &(*shared)["workflow"] : nullptr;
  if (!wf || !wf->is_object()) return utils::Fail("无效的工作流数据格式");
  const std::string name = SharedWorkflowName(*wf, "");
  if (!db_service_) return utils::Fail("创建本地工作流失败: dbService not initialized");
  // Comes before the document is built, because LocalWorkflowDocument needs the new id.
  auto local = db_service_->CreateWorkflow(name);
  if (!local) return utils::Fail(utils::Format("创建本地工作流失败: %v", local.error()));

  auto doc = LocalWorkflowDocument(*wf, *local, remote_id, name);
  if (!doc) {
    CleanupWorkflow(*local);
    return utils::Fail(utils::Format("保存本地工作流失败: %v", doc.error()));
  }
  std::string text;
  // An exception from serialising becomes a failed result, so it ends this one test and does not
  // escape from the processor.
  try {
    text = doc->dump();
  } catch (const std::exception& e) {
    CleanupWorkflow(*local);
    return utils::Fail(utils::Format("序列化工作流数据失败: %v", e.what()));
  }
  if (auto saved = db_service_->SaveWorkflow(text); !saved) {
    // The empty workflow made above would otherwise stay behind.
    CleanupWorkflow(*local);
    return utils::Fail(utils::Format("保存本地工作流失败: %v", saved.error()));
  }
  return *local;
}

utils::Result<std::string> MarketTestService::RunWorkflow(const std::string& local_id) {
  if (!workflow_engine_) return utils::Fail("工作流引擎未初始化");
  auto run = workflow_engine_->RunWorkflow(local_id, engine::RunOptions{});
  if (!run) return utils::Fail(run.error());
  return run->run_id;
}

// Naps one tick, asks `ended`, and repeats while it answers nothing. A stop or the time limit ends
// the poll with `live` set, which tells the caller to stop the run itself.
MarketTestService::Outcome MarketTestService::PollUntilEnd(uint64_t generation, std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds tick,
                                                           const std::function<std::optional<Outcome>()>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // When less than a tick is left, only the rest is slept and the run counts as timed out. With
    // a limit of 10 s and a tick of 3 s, it asks at about 3, 6 and 9 s and gives up at 10 s; a
    // stop in that last second is still recorded as a stop.
    if (std::chrono::steady_clock::now() + tick > deadline) {
      if (!Nap(generation,
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        return {MarketTestStatus::kFailed, kStoppedText, true};
      return {MarketTestStatus::kFailed, "执行超时", true};
    }
    if (!Nap(generation, tick)) return {MarketTestStatus::kFailed, kStoppedText, true};
    if (auto o = ended()) return *o;
  }
}

MarketTestService::Outcome MarketTestService::PollTaskExecution(uint64_t generation, const std::string& run_id) {
  return PollUntilEnd(generation, options_.task_limit, options_.task_tick, [&]() -> std::optional<Outcome> {
    // The run id alone names the row.
    auto status = logger::ReadTaskRunStatus(held_ends_, "", run_id);
    // A status that cannot be read, or is not there yet, is no end: the poll goes on until the
    // time limit.
    if (!status || !*status) return std::nullopt;
    const model::RecordedStatus& st = **status;
    if (st == model::RunStatus::kCompleted) return Outcome{MarketTestStatus::kSuccess, ""};
    if (st == model::RunStatus::kTerminated) return Outcome{MarketTestStatus::kFailed, "执行被终止"};
    if (model::IsFailed(st)) {
      // The run's newest error log says more than the status; the general text stands in when it
      // is empty or cannot be read.
      auto log =
          db::Run([&](db::Conn& c) -> utils::Result<std::string> { return db::NewestTaskErrorContent(c, run_id); });
      return Outcome{MarketTestStatus::kFailed, log && !log->empty() ? *log : "执行失败"};
    }
    return std::nullopt;
  });
}

MarketTestService::Outcome MarketTestService::PollWorkflowExecution(uint64_t generation, const std::string& run_id) {
  return PollUntilEnd(generation, options_.workflow_limit, options_.workflow_tick, [&]() -> std::optional<Outcome> {
    auto row = logger::ReadWorkflowRun(held_ends_, run_id);
    // As for tasks, a failed or empty read only means asking again at the next tick.
    if (!row || !*row) return std::nullopt;
    const model::RecordedStatus& st = (*row)->status;
    const std::string& error = (*row)->error;
    // A run that went on past a failed task to its end keeps "completed"
    // and names the failure: a test of it has not passed.
    if (model::IsSucceeded(st))
      return error.empty() ? Outcome{MarketTestStatus::kSuccess, ""} : Outcome{MarketTestStatus::kFailed, error};
    if (st == model::RunStatus::kTerminated) return Outcome{MarketTestStatus::kFailed, "执行被终止"};
    if (model::IsFailed(st)) return Outcome{MarketTestStatus::kFailed, error};
    return std::nullopt;
  });
}

// A failed read or a missing row counts as not ended, so the temporary workflow is not deleted on
// a guess.
bool MarketTestService::RunEnded(const std::string& run_id) {
  auto row = logger::ReadWorkflowRun(held_ends_, run_id);
  return row && *row && model::IsFinished((*row)->status);
}

// Asks the engine to stop the run and waits up to stop_reset for its recorded end. True means the
// workflow may be deleted, which includes having no engine; false leaves the deletion to
// CleanupAfterRun.
bool MarketTestService::StopWorkflowRun(const std::string& run_id) {
  if (!workflow_engine_) return true;
  workflow_engine_->StopWorkflowRun(run_id);
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_reset;
  while (true) {
    // Comes before the deadline check, so the run is looked at once more after the last sleep.
    if (RunEnded(run_id)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      utils::Logf("[MarketTestService] 警告: 工作流运行 %s 未及时停止", run_id);
      return false;
    }
    // Sleeps on the pool, because Nap returns at once while a stop is pending. The step is the
    // shorter of the tick and 100 ms: a tick of 2 s gives 100 ms, one of 20 ms stays 20 ms.
    if (!workers_->SleepFor(std::min(options_.workflow_tick, std::chrono::milliseconds(100)))) return false;
  }
}

// Moves the wait for a slow run into a job of its own, so the processor can go on or end. If the
// run has not ended within another workflow_limit, the temporary workflow is kept.
void MarketTestService::CleanupAfterRun(const std::string& local_id, const std::string& run_id) {
  // The ids are captured by value, since the job outlives the strings of its caller.
  const bool queued = workers_->Submit([this, local_id, run_id] {
    const auto deadline = std::chrono::steady_clock::now() + options_.workflow_limit;
    while (!RunEnded(run_id)) {
      if (std::chrono::steady_clock::now() >= deadline ||
          !workers_->SleepFor(std::min(options_.workflow_tick, std::chrono::milliseconds(1000)))) {
        utils::Logf("[MarketTestService] 警告: 工作流运行 %s 未结束, 保留临时工作流 %s", run_id, local_id);
        return;
      }
    }
    CleanupWorkflow(local_id);
  });
  if (!queued) utils::Logf("[MarketTestService] 警告: 工作流运行 %s 未结束, 保留临时工作流 %s", run_id, local_id);
}

// Runs inside AsOwner, so mu_ is held. The outcome of the write is dropped: a database failure
// does not end the processor.
void MarketTestService::UpdateTestStatus(const std::string& batch_id, const std::string& remote_id,
                                         MarketTestStatus status, const std::string& local_id,
                                         const std::string& message) {
  (void)db::Run([&](db::Conn& c) -> utils::Result<void> {
    db::SetMarketTestStatus(c, batch_id, remote_id, status, local_id, message, utils::Time::Now());
    return {};
  });
}

void MarketTestService::UpdateTestRunID(const std::string& batch_id, const std::string& remote_id,
                                        const std::string& run_id) {
  (void)db::Run([&](db::Conn& c) -> utils::Result<void> {
    db::SetMarketTestRunID(c, batch_id, remote_id, run_id, utils::Time::Now());
    return {};
  });
}

// A failed deletion is only logged and does not change the recorded result of the test. An empty
// id means that nothing was created.
void MarketTestService::CleanupWorkflow(const std::string& local_id) {
  if (local_id.empty()) return;
  auto r = db_service_ ? db_service_->DeleteWorkflow(local_id)
                       : utils::Result<void>(utils::Fail("dbService not initialized"));
  if (r)
    utils::Logf("[MarketTestService] 已清理临时工作流: %s", local_id);
  else
    utils::Logf("[MarketTestService] 警告: 清理临时工作流失败 %s: %v", local_id, r.error());
}

}  // namespace cloud
