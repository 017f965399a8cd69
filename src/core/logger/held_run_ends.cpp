/*
 * Holds run ends that the database could not take and stores them later. Hold puts an end into a
 * map keyed by kind and run id, Keep copies the map to a reserved file so that it can outlive a
 * quit, and a worker retries through StoreHeld. mu_ guards the map, worker_mu_ the worker's flags
 * and store_mu_ a whole store pass; database and file writes happen outside mu_. Sequence numbers
 * tell a replaced end from the one a pass read, and version numbers tell Keep whether the file is
 * behind.
 */
#include "core/logger/held_run_ends.h"

#include <algorithm>

#include "core/db/task_log_repository.h"
#include "core/db/workflow_log_repository.h"
#include "core/store/saved_run_service.h"
#include "utils/full_disk.h"
#include "utils/json_fields.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace logger {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

// Older versions wrote the first six keys only, each end a task run's.
constexpr utils::JsonFields kHeldEndFields{"held run end",
                                           Omit("kind", &HeldEnd::kind),
                                           Put("runId", &HeldEnd::run_id),
                                           Put("status", &HeldEnd::status),
                                           Put("error", &HeldEnd::error),
                                           Put("sentences", &HeldEnd::sentences),
                                           Omit("at", &HeldEnd::at),
                                           Omit("lastNodeId", &HeldEnd::last_node_id),
                                           Omit("output", &HeldEnd::output),
                                           Omit("rootRunId", &HeldEnd::root_run_id),
                                           Omit("nodeId", &HeldEnd::node_id),
                                           Omit("taskId", &HeldEnd::task_id),
                                           Omit("started", &HeldEnd::started)};
static_assert(kHeldEndFields.CoversEveryField(), "a field of HeldEnd has no key in the held-ends file");

bool EndsFailed(const model::RecordedStatus& s) {
  return s == model::RunStatus::kFailed || s == model::RunStatus::kError;
}

// The view may point into end, so it is valid only as long as end is.
std::string_view HeldKindOf(const HeldEnd& end) { return end.kind.empty() ? kTaskEnd : std::string_view(end.kind); }

}  // namespace

std::string FormatHeldEnds(const std::vector<HeldEnd>& ends, size_t capacity, size_t* left_out) {
  std::string text = "[";
  size_t out = 0;
  for (const HeldEnd& end : ends) {
    // Works on a copy, so the error is shortened only in the file, not in memory.
    HeldEnd kept = end;
    kept.error = std::string(utils::CutUTF8(end.error, kHeldErrorBytes));
    // Task ends are written without a kind, as older files have them; HeldKindOf puts it back on
    // reading.
    if (kept.kind == kTaskEnd) kept.kind.clear();
    const std::string item = utils::DumpJson(kHeldEndFields.Write(kept));
    // The 2 covers a comma and the closing bracket. With a capacity of 100 and 60 bytes so far, an
    // item of 38 fits and one of 39 is left out. The loop goes on, since a later, shorter item may
    // still fit.
    if (text.size() + item.size() + 2 > capacity) {
      ++out;
      continue;
    }
    if (text.size() > 1) text += ',';
    text += item;
  }
  text += ']';
  if (left_out) *left_out = out;
  // No items gives an empty text, which ParseHeldEnds reads as no ends.
  return text == "[]" ? std::string() : text;
}

Result<std::vector<HeldEnd>> ParseHeldEnds(std::string_view text) {
  std::vector<HeldEnd> ends;
  if (text.empty()) return ends;
  auto parsed = utils::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return utils::Fail("the held run ends are not a list");
  for (const Json& item : *parsed) {
    HeldEnd end;
    // An unreadable item or one without a run id is skipped alone; the rest of the list is still
    // used.
    if (!kHeldEndFields.Read(item, end) || end.run_id.empty()) continue;
    end.kind = std::string(HeldKindOf(end));
    if (end.kind != kTaskEnd && end.kind != kWorkflowEnd && end.kind != kNodeEnd) continue;
    ends.push_back(std::move(end));
  }
  return ends;
}

db::WorkflowNodeExecution HeldNodeRow(const HeldEnd& end) {
  db::WorkflowNodeExecution row;
  row.run_id = end.run_id;
  row.workflow_run_id = end.root_run_id;
  row.node_id = end.node_id;
  row.task_id = end.task_id;
  row.status = end.status;
  row.start_time = end.started;
  // A zero time means that the node has not ended, so the row gets no end time.
  if (!end.at.IsZero()) row.end_time = end.at;
  row.output_data = end.output;
  row.error = end.error;
  row.error_sentences = model::EncodeSentences(end.sentences);
  return row;
}

// Takes over the ends left in the file, tries to store them at once and then starts the retry
// worker. If the file can't be opened, ends are held in memory only.
HeldRunEnds::HeldRunEnds(std::shared_ptr<db::Database> db, std::filesystem::path file, Options options)
    : db_(std::move(db)), file_(std::move(file)), options_(options) {
  if (!file_.empty()) {
    if (auto reserve = utils::ReservedFile::Open(file_, kHeldEndsBytes); !reserve) {
      reserve_problem_ = reserve.error().What();
      utils::Logf("Run ends refused by a full disk will not outlive a quit: %v", reserve.error());
    } else {
      auto text = reserve->Read();
      reserve_ = std::move(*reserve);
      auto ends = text ? ParseHeldEnds(*text) : Result<std::vector<HeldEnd>>(std::unexpected(text.error()));
      if (!ends) {
        utils::Logf("%s can't be read; the run ends it held are lost: %v", file_.string(), ends.error());
      } else if (!ends->empty()) {
        std::lock_guard lock(mu_);
        for (auto& end : *ends) {
          Key key{end.kind, end.run_id};
          // version_ isn't raised here, because the file already holds these ends.
          held_[std::move(key)] = Slot{std::move(end), ++next_seq_};
        }
        count_ = held_.size();
        utils::Logf("%d run end(s) the last quit held for want of disk space are being stored", held_.size());
      }
    }
  }
  // Without a database there is nothing to retry; Hold still keeps ends in memory and in the file.
  if (!db_) return;
  StoreHeld();
  if (auto worker = utils::StartThread("held-run-ends", [this] { RetryLoop(); }))
    worker_ = std::move(*worker);
  else
    utils::Logf("Held run ends are stored only when a write goes through: %v", worker.error());
}

HeldRunEnds::~HeldRunEnds() {
  {
    std::lock_guard lock(worker_mu_);
    // Set under the lock so that the worker can't test the flag, miss the change and then sleep
    // through the notification.
    stop_ = true;
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // One last try after the worker has ended. What fails again stays in the file for the next
  // start, if it was written there.
  if (db_) StoreHeld();
}

void HeldRunEnds::Hold(HeldEnd end) {
  end.kind = std::string(HeldKindOf(end));
  {
    std::lock_guard lock(mu_);
    Key key{end.kind, end.run_id};
    // Replaces an end already held for the same kind and run. The new sequence number keeps a
    // store pass under way from erasing it as done.
    held_[std::move(key)] = Slot{std::move(end), ++next_seq_};
    ++version_;
    count_ = held_.size();
  }
  // Called after mu_ is released, since Keep takes that lock itself.
  Keep();
  // Wakes the worker to start its pace; the disk has only just refused.
  { std::lock_guard lock(worker_mu_); }
  // The empty lock above keeps this from falling between the worker's test and its sleep, where it
  // would be lost.
  worker_cv_.notify_all();
}

void HeldRunEnds::StoreSoon() {
  if (Empty()) return;
  {
    std::lock_guard lock(worker_mu_);
    // Lets the worker skip the rest of its pause between tries.
    poked_ = true;
  }
  worker_cv_.notify_all();
}

std::optional<HeldEnd> HeldRunEnds::Find(std::string_view kind, const std::string& run_id) const {
  if (Empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = held_.find(Key{std::string(kind), run_id});
  if (it == held_.end()) return std::nullopt;
  return it->second.end;
}

std::map<std::string, HeldEnd> HeldRunEnds::Held(std::string_view kind) const {
  std::map<std::string, HeldEnd> out;
  if (Empty()) return out;
  std::lock_guard lock(mu_);
  for (const auto& [key, slot] : held_)
    if (key.first == kind) out.emplace(key.second, slot.end);
  return out;
}

void HeldRunEnds::RetryLoop() {
  std::unique_lock lock(worker_mu_);
  for (;;) {
    // Sleeps without a time limit while nothing is held.
    worker_cv_.wait(lock, [&] { return stop_ || poked_ || !Empty(); });
    if (!stop_ && !poked_) worker_cv_.wait_for(lock, options_.retry_every, [&] { return stop_ || poked_; });
    if (stop_) return;
    // Cleared before the pass, so a StoreSoon during it causes another pass.
    poked_ = false;
    // Released during the database work, so that Hold and StoreSoon don't wait for it.
    lock.unlock();
    StoreHeld();
    lock.lock();
  }
}

void HeldRunEnds::StoreHeld() {
  if (Empty() || !db_) return;
  // One pass at a time, so two threads never store the same held end side by side.
  std::lock_guard pass(store_mu_);
  std::vector<std::pair<Key, Slot>> ends;
  {
    std::lock_guard lock(mu_);
    // Works on a copy, which leaves mu_ free for Hold and Find during the transactions.
    ends.assign(held_.begin(), held_.end());
  }
  std::vector<std::pair<Key, uint64_t>> done;
  for (const auto& [key, slot] : ends) {
    // Each end has its own transaction, so one that fails doesn't undo those stored before it.
    auto r = db_->Transaction([&](db::Conn& c) { return Store(c, slot.end); });
    if (r) {
      done.emplace_back(key, slot.seq);
      continue;
    }
    if (utils::IsDiskFull(r.error())) break;  // the rest would fare no better
    // Kept for the next try (a closed or locked database passes), and said
    // once.
    if (!slot.told) {
      utils::Logf("The held end of %s run %s is not stored yet: %v", key.first, key.second, r.error());
      std::lock_guard lock(mu_);
      // Marks only the end that was tried; a newer one under the same key gets its own log line.
      if (auto it = held_.find(key); it != held_.end() && it->second.seq == slot.seq) it->second.told = true;
    }
  }
  if (done.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, seq] : done) {
      // An end that came meanwhile is newer and still to be stored.
      auto it = held_.find(key);
      // If the pass read sequence 5 and Hold has since put in 8, the entry stays for the next
      // pass.
      if (it != held_.end() && it->second.seq == seq) held_.erase(it);
    }
    // Makes Keep rewrite the file without the stored ends, which the next start would otherwise
    // store again.
    ++version_;
    count_ = held_.size();
  }
  Keep();
}

Result<void> HeldRunEnds::Store(db::Conn& c, const HeldEnd& end) {
  if (end.kind == kWorkflowEnd) {
    // An empty output is passed as nullopt, so it doesn't wipe the one already stored.
    db::WorkflowRunEnd row{end.run_id,
                           end.status,
                           store::SavedRunLogStatus(end.status, end.error),
                           end.at,
                           end.error,
                           model::EncodeSentences(end.sentences),
                           end.last_node_id,
                           end.output.empty() ? std::nullopt : std::optional<std::string>(end.output)};
    db::EndWorkflowRun(c, row);
    return {};
  }
  if (end.kind == kNodeEnd) {
    // Without a start time only the end can be written. With one, the whole row is passed, so a
    // node run whose start was never stored still gets its row.
    if (end.started.IsZero()) {
      db::EndWorkflowNodeExecution(c, {end.run_id, end.status, end.at, end.error, model::EncodeSentences(end.sentences),
                                       end.output.empty() ? std::nullopt : std::optional<std::string>(end.output)});
      return {};
    }
    db::WorkflowNodeExecution row = HeldNodeRow(end);
    return db::StoreWorkflowNodeExecution(c, row);
  }
  // Only a failed task run passes on its error and the step that failed; other ends pass both
  // empty.
  const bool failed = EndsFailed(end.status);
  const std::string step_id = failed ? db::LastFailedStepID(c, end.run_id) : std::string();
  db::EndTaskExecution(c, end.run_id, end.status, end.at,
                       failed ? model::RunError{end.error, end.sentences} : model::RunError{}, step_id);
  return {};
}

// Brings the file up to date with held_. One thread writes at a time and repeats until no change
// is left: if it writes version 7 while Hold makes version 8, it finds the difference and writes
// again.
void HeldRunEnds::Keep() {
  {
    std::lock_guard lock(mu_);
    // The thread writing now writes this change too, after its own: a run
    // end never waits behind another's write.
    if (!reserve_ || writing_) return;
    writing_ = true;
  }
  for (;;) {
    std::vector<HeldEnd> ends;
    uint64_t version = 0;
    {
      std::lock_guard lock(mu_);
      if (version_ == written_version_) {
        // Cleared under the lock that compared the versions, so a change is either seen here or
        // finds no writer and is written by its own thread.
        writing_ = false;
        return;
      }
      version = version_;
      // Runs' own ends before their nodes', the newest first, as many as
      // the room holds.
      std::vector<const Slot*> order;
      for (const auto& [key, slot] : held_) order.push_back(&slot);
      std::sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) {
        const bool a_node = a->end.kind == kNodeEnd, b_node = b->end.kind == kNodeEnd;
        // For one node end and one other, b_node is true exactly when a is the other, which puts a
        // first.
        return a_node != b_node ? b_node : a->seq > b->seq;
      });
      ends.reserve(order.size());
      // Copied while mu_ is held, because the pointers may dangle once another thread erases from
      // held_.
      for (const Slot* slot : order) ends.push_back(slot->end);
    }
    size_t left_out = 0;
    const std::string text = FormatHeldEnds(ends, reserve_->capacity(), &left_out);
    if (auto r = reserve_->Write(text); !r) utils::Logf("Run ends held for a full disk: %v", r.error());
    if (left_out > 0 && !told_overflow_)
      utils::Logf("%d run end(s) held for a full disk do not fit %s and would not outlive a quit", left_out,
                  file_.string());
    // The overflow is logged once and again only after everything has fitted in between.
    told_overflow_ = left_out > 0;
    std::lock_guard lock(mu_);
    // Set even after a failed write, so a refusing disk doesn't keep this loop spinning; the next
    // change writes again.
    written_version_ = version;
  }
}

}  // namespace logger
