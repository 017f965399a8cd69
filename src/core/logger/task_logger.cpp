#include "core/logger/task_logger.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "core/db/task_log_repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "core/model/variable_config.h"
#include "utils/flow_budget.h"
#include "utils/format.h"
#include "utils/full_disk.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace logger {

using utils::Json;
using utils::JsonReader;
using utils::Result;
using utils::Time;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInterrupted = "interrupted: client restarted";
constexpr int kLogsSinceLimit = 1000;
constexpr int kRecentLimit = 5;
// Rows that no client is charged for wait when this many rows or bytes are
// queued, so a stalled disk slows their producers down instead of growing
// memory. A client's rows are bounded by its own budget instead: they never
// wait here, so one client's large rows hold up no other client's worker.
constexpr size_t kMaxQueuedRows = 4096;
constexpr size_t kMaxQueuedBytes = 64u << 20;

size_t RowBytes(const db::TaskLog& row) {
  return sizeof row + row.run_id.size() + row.task_id.size() + row.client_id.size() + row.parent_step_id.size() +
         row.step_id.size() + row.level.size() + row.content.size() + row.details.size();
}
// A commit costs far more than a row, so under steady reports the writer
// gives the queue a moment to fill before it stores a small batch. Under a
// flood the rows that came during the last commit make a large batch on
// their own: waiting then would only hold their clients' shares longer.
constexpr size_t kBatchRows = 512;
constexpr size_t kFloodRows = 64;
constexpr std::chrono::milliseconds kBatchWait{5};

// Today's 00:00 in the local zone (which may differ from now's offset on a
// day the clocks change).
Time LocalMidnight(const Time& now) {
  time_t s = static_cast<time_t>(now.UnixSeconds());
  struct tm tm {};
  localtime_r(&s, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return Time::FromUnix(static_cast<int64_t>(mktime(&tm)), 0, 0).Local();
}

std::string ActiveKey(const std::string& client_id, const std::string& task_id) {
  return utils::Format("%s:%s", client_id, task_id);
}

// A value of any type as a generic encoder writes it: numbers as floats,
// map keys sorted.
Json AnyValue(Json v) {
  utils::NumbersToFloat(v);
  return utils::SortedKeys(v);
}

}  // namespace

TaskLogger::TaskLogger(std::shared_ptr<db::Database> db, eventbus::EventBus* bus, Options options)
    : db_(std::move(db)),
      bus_(bus ? bus : &eventbus::GetInstance()),
      options_(options),
      held_ends_(options_.held_ends ? options_.held_ends : std::make_shared<HeldRunEnds>(db_, "")) {
  if (db_) {
    // Without the writer each queued row is stored by its caller.
    if (auto writer = utils::StartThread("task-log-write", [this] { WriterLoop(); }))
      writer_ = std::move(*writer);
    else
      utils::Logf("TaskLogger: log rows are stored one by one: %v", writer.error());
  }
  if (auto stats = utils::StartThread("task-stats", [this] { StatisticsLoop(); }))
    stats_thread_ = std::move(*stats);
  else
    utils::Logf("TaskLogger: queue statistics will not be published: %v", stats.error());
}

std::unique_ptr<TaskLogger> NewTaskLogger(std::shared_ptr<db::Database> db, std::shared_ptr<HeldRunEnds> held_ends) {
  TaskLogger::Options options;
  options.held_ends = std::move(held_ends);
  return std::make_unique<TaskLogger>(std::move(db), nullptr, options);
}

TaskLogger::~TaskLogger() {
  {
    std::lock_guard lock(reconcile_mu_);
    stopping_ = true;
  }
  reconcile_cv_.notify_all();
  if (reconcile_thread_.joinable()) reconcile_thread_.join();
  {
    std::lock_guard lock(queue_mu_);
    writer_stop_ = true;
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();  // stores what is still queued
  {
    std::lock_guard lock(stats_mu_);
    stats_stop_ = true;
  }
  stats_cv_.notify_all();
  if (stats_thread_.joinable()) stats_thread_.join();  // publishes what was asked for
}

template <class F>
auto TaskLogger::Run(F&& f) -> std::invoke_result_t<F, db::Conn&> {
  if (!db_) return std::unexpected(db::ErrNotInitialized());
  return db_->Run(std::forward<F>(f));
}

std::string TaskLogger::GenerateRunID() { return utils::MustUUID(); }

// ---- run records ----

utils::Result<void> TaskLogger::EnsureExecution(const std::string& run_id, const std::string& task_id,
                                                const std::string& client_id, const std::string& config_schema) {
  Time now = Time::Now();
  // An existing row is left alone.
  auto r = Run([&](db::Conn& c) -> Result<void> {
    db::EnsurePendingTaskExecution(c, run_id, task_id, client_id, config_schema, now);
    return {};
  });
  if (r) StoreWorked();
  return r;
}

utils::Result<void> TaskLogger::LogTaskStartParams(const std::string& run_id, const std::string& task_id,
                                                   const std::string& config_schema) {
  auto r = EnsureExecution(run_id, task_id, "", config_schema);
  if (!r && LostToFullDisk(r.error())) return utils::Fail(utils::RunNotRecorded(r.error()));
  return r;
}

// ---- a full disk ----

// Told through the program's one line about a full disk; the logger keeps
// count for the line that says space is back.
bool TaskLogger::LostToFullDisk(const utils::Error& e) {
  if (!utils::IsDiskFull(e)) return false;
  {
    std::lock_guard lock(full_mu_);
    ++lost_writes_;
    disk_full_ = true;
    told_full_ = true;
  }
  utils::TellDiskFull("run records", e);
  return true;
}

void TaskLogger::StoreWorked() {
  if (!disk_full_.load(std::memory_order_relaxed)) return;
  uint64_t lost = 0;
  bool tell = false;
  {
    std::lock_guard lock(full_mu_);
    if (!disk_full_.exchange(false)) return;
    // A nearly full disk takes some writes and refuses others: said once
    // a minute at most, like the full disk itself.
    const auto now = std::chrono::steady_clock::now();
    tell = told_full_ && (back_told_ == std::chrono::steady_clock::time_point{} || now - back_told_ >= 1min);
    if (tell) {
      told_full_ = false;
      back_told_ = now;
      lost = lost_writes_;
      lost_writes_ = 0;
    }
  }
  if (tell) utils::Logf("TaskLogger: disk space is back: run records are stored again (%d writes were lost)", lost);
  held_ends_->StoreSoon();
}

utils::Result<std::string> TaskLogger::StartExecution(const std::string& run_id, const std::string& task_id,
                                                      const std::string& client_id, const std::string& type,
                                                      const std::string& config_schema) {
  std::string id = run_id.empty() ? GenerateRunID() : run_id;
  std::string kind = type.empty() ? "task" : type;
  Time now = Time::Now();
  auto upsert = Run([&](db::Conn& c) -> Result<void> {
    // An ended run that reports "running" again is revived.
    db::UpsertRunningTaskExecution(c, id, kind, task_id, client_id, config_schema, now);
    return {};
  });
  if (!upsert) {
    if (!LostToFullDisk(upsert.error())) utils::Logf("TaskLogger: Failed to upsert execution: %v", upsert.error());
    return std::unexpected(upsert.error());
  }
  StoreWorked();
  {
    std::lock_guard lock(active_mu_);
    active_run_ids_[ActiveKey(client_id, task_id)] = id;
  }
  auto row = Run([&](db::Conn& c) { return db::FindLiveTaskExecution(c, id); });
  if (row) {
    std::lock_guard lock(cache_mu_);
    exec_info_cache_[id] = ExecCacheEntry{row->id, row->task_id, row->client_id};
  }
  return id;
}

utils::Result<void> TaskLogger::EndExecution(const std::string& run_id, model::RunStatus status) {
  return EndExecution(run_id, status, model::RunError{});
}

utils::Result<void> TaskLogger::EndExecution(const std::string& run_id, model::RunStatus status,
                                             const model::RunError& error) {
  std::string client_id, task_id;
  bool cached = false;
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = exec_info_cache_.find(run_id); it != exec_info_cache_.end()) {
      client_id = it->second.client_id;
      task_id = it->second.task_id;
      cached = true;
    }
  }
  if (!cached) {
    auto row = Run([&](db::Conn& c) { return db::FindLiveTaskExecution(c, run_id); });
    if (row) {
      client_id = row->client_id;
      task_id = row->task_id;
    }
  }
  Time now = Time::Now();
  const model::RecordedStatus ending = status;
  const bool failed = status == model::RunStatus::kFailed || status == model::RunStatus::kError;
  auto ended = Run([&](db::Conn& c) -> Result<void> {
    // The step reports are written before the end (Flush), so the last
    // failed step of a failed run is known here.
    std::string step_id = failed ? db::LastFailedStepID(c, run_id) : std::string();
    db::EndTaskExecution(c, run_id, ending, now, failed ? error : model::RunError{}, step_id);
    return {};
  });
  if (!ended) {
    if (!LostToFullDisk(ended.error())) return ended;
    // Ended all the same: the row reads so, and is written once space is
    // back, so no run stays "running" for want of a disk block.
    HeldEnd held;
    held.kind = kTaskEnd;
    held.run_id = run_id;
    held.status = ending;
    held.error = error.text;
    held.sentences = error.sentences;
    held.at = now;
    held_ends_->Hold(std::move(held));
  } else {
    StoreWorked();
  }
  if (!client_id.empty() && !task_id.empty()) {
    // An older run ending must not forget a newer run of the same task.
    std::lock_guard lock(active_mu_);
    auto it = active_run_ids_.find(ActiveKey(client_id, task_id));
    if (it != active_run_ids_.end() && it->second == run_id) active_run_ids_.erase(it);
  }
  std::lock_guard lock(cache_mu_);
  exec_info_cache_.erase(run_id);
  return {};
}

utils::Result<TaskLogger::ExecCacheEntry> TaskLogger::Identity(const std::string& run_id) {
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = exec_info_cache_.find(run_id); it != exec_info_cache_.end()) return it->second;
  }
  VELK_ASSIGN_OR_RETURN(db::TaskExecution row, Run([&](db::Conn& c) { return db::FindLiveTaskExecution(c, run_id); }));
  ExecCacheEntry entry{row.id, row.task_id, row.client_id};
  // Lines logged after a run ended (the finisher's) must not pin an entry
  // that no end report will ever remove.
  if (!model::EndsTaskExecution(row.status)) {
    std::lock_guard lock(cache_mu_);
    exec_info_cache_[run_id] = entry;
  }
  return entry;
}

utils::Result<void> TaskLogger::Log(const std::string& run_id, const std::string& level, const std::string& step_id,
                                    const std::string& parent_step_id, const std::string& content,
                                    const Json& details) {
  VELK_ASSIGN_OR_RETURN(db::TaskLog row, BuildRow(run_id, level, step_id, parent_step_id, content, details));
  // After the rows of earlier reports, so the run's rows stay in order.
  Flush();
  return Run([&](db::Conn& c) { return db::Insert(c, row); });
}

void TaskLogger::LogQueued(const std::string& run_id, const std::string& level, const std::string& step_id,
                           const std::string& parent_step_id, const std::string& content, const Json& details) {
  auto row = BuildRow(run_id, level, step_id, parent_step_id, content, details);
  if (!row) return;  // like Log: no run, nothing written
  if (!writer_.joinable()) {
    if (auto r = Run([&](db::Conn& c) { return db::Insert(c, *row); }); !r) {
      if (!LostToFullDisk(r.error()))
        utils::Logf("TaskLogger: Failed to write log of run %s: %v", row->run_id, r.error());
    } else {
      StoreWorked();
    }
    return;
  }
  // Held until the row is stored.
  auto charge = utils::FlowBudget::Current();
  const size_t bytes = RowBytes(*row);
  std::unique_lock lock(queue_mu_);
  if (!charge)
    drained_cv_.wait(lock, [&] {
      return writer_stop_ || queued_bytes_ == 0 ||
             (queue_.size() < kMaxQueuedRows && queued_bytes_ + bytes <= kMaxQueuedBytes);
    });
  queue_.push_back(std::move(*row));
  queue_charges_.push_back(std::move(charge));
  queued_bytes_ += bytes;
  ++rows_queued_;
  if (queue_.size() == 1 || queue_.size() == kBatchRows) queue_cv_.notify_one();
}

void TaskLogger::WriterLoop() {
  std::vector<db::TaskLog> batch;
  std::vector<utils::FlowBudget::Ticket> charges;
  size_t batch_bytes = 0;
  for (;;) {
    // The clients' shares come back once their rows are stored.
    charges.clear();
    {
      std::unique_lock lock(queue_mu_);
      rows_stored_ += batch.size();
      queued_bytes_ -= batch_bytes;
      batch.clear();
      drained_cv_.notify_all();
      queue_cv_.wait(lock, [&] { return writer_stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      if (queue_.size() < kFloodRows)
        queue_cv_.wait_for(lock, kBatchWait,
                           [&] { return writer_stop_ || flush_waiters_ > 0 || queue_.size() >= kBatchRows; });
      batch.swap(queue_);
      charges.swap(queue_charges_);
      batch_bytes = 0;
      for (const auto& row : batch) batch_bytes += RowBytes(row);
    }
    // Rows that came in while the last batch was written go in together.
    auto all = db_->Transaction([&](db::Conn& c) -> Result<void> {
      for (auto& row : batch) VELK_TRY(db::Insert(c, row));
      return {};
    });
    if (all) {
      StoreWorked();
      continue;
    }
    // A full disk refuses every row alike: told once, not per row.
    if (LostToFullDisk(all.error())) {
      std::lock_guard lock(full_mu_);
      lost_writes_ += batch.size() - 1;
      continue;
    }
    // One bad row must not take the others with it.
    for (auto& row : batch) {
      row.id = 0;
      if (auto r = Run([&](db::Conn& c) { return db::Insert(c, row); }); !r)
        utils::Logf("TaskLogger: Failed to write log of run %s: %v", row.run_id, r.error());
    }
  }
}

void TaskLogger::Flush() {
  std::unique_lock lock(queue_mu_);
  const uint64_t ticket = rows_queued_;
  ++flush_waiters_;  // the writer stores at once instead of waiting for a fuller batch
  queue_cv_.notify_one();
  drained_cv_.wait(lock, [&] { return rows_stored_ >= ticket || !writer_.joinable(); });
  --flush_waiters_;
}

utils::Result<db::TaskLog> TaskLogger::BuildRow(const std::string& run_id, const std::string& level,
                                                const std::string& step_id, const std::string& parent_step_id,
                                                const std::string& content, const Json& details) {
  VELK_ASSIGN_OR_RETURN(ExecCacheEntry ident, Identity(run_id));
  db::TaskLog row;
  row.task_execution_id = ident.id;
  row.run_id = run_id;
  row.task_id = ident.task_id;
  row.client_id = ident.client_id;
  row.parent_step_id = parent_step_id;
  row.step_id = step_id;
  row.level = level;
  row.content = content;
  if (details.is_string())
    row.details = details.get<std::string>();
  else if (!details.is_null())
    row.details = utils::DumpJson(details);
  row.timestamp = Time::Now();
  return row;
}

std::optional<std::string> TaskLogger::GetActiveRunID(const std::string& client_id, const std::string& task_id) {
  std::lock_guard lock(active_mu_);
  auto it = active_run_ids_.find(ActiveKey(client_id, task_id));
  if (it == active_run_ids_.end()) return std::nullopt;
  return it->second;
}

// ---- message intake ----

void TaskLogger::ProcessLog(const std::string& client_id, std::string_view message) {
  ProcessLogNoEmit(client_id, message);
  bus_->Publish("step-update", Json(std::string(message)));
}

void TaskLogger::ProcessLogNoEmit(const std::string& client_id, std::string_view message) {
  auto parsed = utils::ParseJson(message);
  if (parsed) ProcessReport(client_id, message, *parsed);
}

void TaskLogger::ProcessReport(const std::string& client_id, std::string_view, const Json& msg) {
  if (!msg.is_object()) return;
  std::string type, task_id, run_id;
  if (!JsonReader(msg, "message").Field("type", type).Field("taskId", task_id).Field("runId", run_id).Done()) return;

  if (type == "task_status") {
    HandleTaskStatus(client_id, msg, task_id, run_id);
  } else if (type == "task_queue_update" || type == "response") {
    HandleQueueSnapshot(client_id, msg);
  } else if (type == "task_step_start" || type == "task_step_complete") {
    HandleStepReport(msg, type, task_id, run_id);
  } else if (type == "log" || type.empty()) {
    HandleFreeLog(client_id, msg, type, task_id, run_id);
  }
}

void TaskLogger::HandleTaskStatus(const std::string& client_id, const Json& msg, const std::string& task_id,
                                  const std::string& run_id) {
  std::string status;
  model::RunError error;
  if (!JsonReader(msg, "task_status").Field("status", status).Done()) return;
  // A non-text error is no reason to drop the status.
  (void)JsonReader(msg, "task_status").Field("error", error.text).Done();
  if (auto said = msg.find("errorSentences"); said != msg.end()) error.sentences = model::SentencesFromJson(*said);
  // A schema that is not a list of entries counts as none; the status
  // still applies.
  std::optional<std::vector<model::VariableConfig>> schema;
  if (const Json* raw = msg.is_object() && msg.contains("configSchema") ? &msg["configSchema"] : nullptr) {
    std::vector<model::VariableConfig> entries;
    if (raw->is_array() && utils::ReadJson(*raw, entries)) schema = std::move(entries);
  }

  Json schema_json = nullptr;
  std::string schema_text;
  if (schema) {
    schema_json = Json::array();
    for (const auto& v : *schema) schema_json.push_back(model::ToJson(v));
    if (!schema->empty()) schema_text = utils::DumpJson(schema_json);
  }

  const std::optional<model::RunStatus> reported = model::ParseRunStatus(status);
  if (reported == model::RunStatus::kQueued) {
    std::string id = run_id.empty() ? GenerateRunID() : run_id;
    if (auto r = EnsureExecution(id, task_id, client_id, schema_text); !r && !LostToFullDisk(r.error()))
      utils::Logf("TaskLogger: Failed to ensure queued execution: %v", r.error());
  } else if (reported == model::RunStatus::kRunning || reported == model::RunStatus::kStarting) {
    (void)StartExecution(run_id, task_id, client_id, "task", schema_text);
  } else if (reported && model::EndsTaskExecution(*reported)) {
    // Whoever sees the run ended also sees every step it reported.
    Flush();
    (void)EndExecution(run_id, *reported, error);
  }

  if (!run_id.empty()) {
    // Keys in sorted order, as a generic map is written.
    Json details = Json::object();
    details["configSchema"] = schema_json;
    if (!error.text.empty()) details["error"] = error.text;
    if (!error.sentences.empty()) details["errorSentences"] = model::ToJson(error.sentences);
    details["status"] = status;
    details["timestamp"] = utils::NowMillis();
    LogQueued(run_id, "info", "", "", "task_status", details);
  }
  PublishStatistics();
}

void TaskLogger::HandleQueueSnapshot(const std::string& client_id, const Json& msg) {
  QueueData queue;
  if (auto it = msg.find("data"); it != msg.end() && !it->is_null()) {
    if (!ReadJson(*it, queue)) return;
  }
  {
    std::unique_lock lock(mu_);
    client_queues_[client_id] = ClientQueueData{std::move(queue), Time::Now()};
  }
  PublishStatistics();
}

void TaskLogger::HandleStepReport(const Json& msg, const std::string& type, const std::string& task_id,
                                  const std::string& run_id) {
  if (run_id.empty()) {
    utils::Logf("[TaskLogger] Error: Received %s message but runId is missing (TaskID: %s)", type, task_id);
    return;
  }
  if (!Identity(run_id)) {
    utils::Logf(
        "[TaskLogger] Error: RunID %s does not exist in the database, ignoring this message (TaskID: %s, Type: %s)",
        run_id, task_id, type);
    return;
  }
  std::string step_id, status, error, output_var;
  int64_t timestamp = 0;
  Json output_value;
  if (!JsonReader(msg, type)
           .Field("stepId", step_id)
           .Field("status", status)
           .Field("error", error)
           .Field("timestamp", timestamp)
           .Field("outputVar", output_var)
           .Field("outputValue", output_value)
           .Done())
    return;

  std::string level = (!error.empty() || model::Is(status, model::RunStatus::kError)) ? "error" : "info";
  std::string content = error.empty() ? type : error;
  Json details = Json::object();
  if (!output_var.empty()) {
    details["outputValue"] = AnyValue(output_value);
    details["outputVar"] = output_var;
  }
  details["status"] = status;
  details["timestamp"] = timestamp;
  details["type"] = type;
  LogQueued(run_id, level, step_id, "", content, details);
}

void TaskLogger::HandleFreeLog(const std::string& client_id, const Json& msg, const std::string& type,
                               const std::string& task_id, const std::string& run_id) {
  std::string rid = run_id;
  if (rid.empty()) rid = GetActiveRunID(client_id, task_id).value_or("");
  if (rid.empty()) {
    if (!task_id.empty())
      utils::Logf("[TaskLogger] Warning: Received log for TaskID %s from Client %s without active RunID. Ignoring.",
                  task_id, client_id);
    return;
  }
  std::string level, node_id, step_id, parent_node_id, parent_step_id, message;
  Json details;
  if (!JsonReader(msg, "log")
           .Field("level", level)
           .Field("nodeId", node_id)
           .Field("stepId", step_id)
           .Field("parentNodeId", parent_node_id)
           .Field("parentStepId", parent_step_id)
           .Field("message", message)
           .Field("details", details)
           .Done())
    return;
  LogQueued(rid, level.empty() ? "info" : level, step_id.empty() ? node_id : step_id,
            parent_step_id.empty() ? parent_node_id : parent_step_id, message.empty() ? type : message,
            details.is_string() ? details : AnyValue(details));
}

void TaskLogger::ForgetClientQueue(const std::string& client_id) {
  size_t removed;
  {
    std::unique_lock lock(mu_);
    removed = client_queues_.erase(client_id);
  }
  if (removed) PublishStatistics();
}

void TaskLogger::PublishStatistics() {
  {
    std::lock_guard lock(stats_mu_);
    if (stats_wanted_) return;
    stats_wanted_ = true;
  }
  stats_cv_.notify_all();  // shared with WaitStatistics' waiters
}

void TaskLogger::WaitStatistics() {
  std::unique_lock lock(stats_mu_);
  stats_cv_.wait(lock, [&] { return (!stats_wanted_ && !stats_publishing_) || !stats_thread_.joinable(); });
}

// A burst of reports costs one set of queries per interval: the first
// request goes out at once, later ones within the interval wait for its
// end and go out together with the figures of that moment.
void TaskLogger::StatisticsLoop() {
  std::unique_lock lock(stats_mu_);
  for (;;) {
    stats_cv_.wait(lock, [&] { return stats_wanted_ || stats_stop_; });
    if (!stats_wanted_) return;
    const auto due = stats_last_ + options_.stats_interval;
    stats_cv_.wait_until(lock, due, [&] { return stats_stop_; });
    stats_wanted_ = false;
    stats_publishing_ = true;
    lock.unlock();
    PublishStatisticsNow();
    lock.lock();
    stats_last_ = std::chrono::steady_clock::now();
    stats_publishing_ = false;
    stats_cv_.notify_all();
  }
}

void TaskLogger::PublishStatisticsNow() {
  auto stats = GetTodayStatistics();
  if (stats) bus_->Publish("task-statistics-update", Json(utils::DumpJson(ToJson(*stats))));
  Json queues = Json::object();
  for (const auto& [client, data] : GetClientQueues()) queues[client] = ToJson(data);
  bus_->Publish("task:queue_update", Json(utils::DumpJson(queues)));
}

std::map<std::string, ClientQueueData> TaskLogger::GetClientQueues() {
  std::shared_lock lock(mu_);
  return client_queues_;
}

// ---- statistics and queries ----

utils::Result<TaskStats> TaskLogger::GetTodayStatistics() {
  std::shared_lock lock(mu_);
  TaskStats s;
  Time now = Time::Now();
  s.last_updated = now;
  auto count = [&](auto query) -> int64_t {
    auto r = Run([&](db::Conn& c) -> Result<int64_t> { return query(c); });
    return r ? *r : 0;
  };
  s.total_tasks = count(db::CountLiveTasks);
  s.total_workflows = count(db::CountLiveWorkflows);

  Time midnight = LocalMidnight(now);
  auto today = [&](model::RunStatus status) {
    const std::string word(model::Format(status));
    return count([&](db::Conn& c) { return db::CountTaskExecutionsSince(c, word, midnight); });
  };
  s.completed = today(model::RunStatus::kCompleted);
  s.failed = today(model::RunStatus::kFailed);
  s.terminated = today(model::RunStatus::kTerminated);

  for (const auto& [client, data] : client_queues_) {
    s.running_tasks += data.queue.running ? static_cast<int64_t>(data.queue.running->size()) : 0;
    s.queued_tasks += data.queue.queued ? static_cast<int64_t>(data.queue.queued->size()) : 0;
    s.finished_queue += data.queue.finished ? static_cast<int64_t>(data.queue.finished->size()) : 0;
  }

  auto or_id = [](std::string name, const std::string& id) { return name.empty() ? id : name; };
  auto tasks = Run([&](db::Conn& c) -> Result<std::vector<RecentActivity>> {
    VELK_ASSIGN_OR_RETURN(auto rows, db::RecentTaskExecutions(c, kRecentLimit));
    LayHeldEnds(held_ends_.get(), rows);
    std::vector<RecentActivity> out;
    for (const auto& r : rows) {
      out.push_back({r.task_id, or_id(db::LiveTaskTitle(c, r.task_id), r.task_id), r.status, r.start_time, "task"});
    }
    return out;
  });
  if (tasks) s.recent_tasks = std::move(*tasks);
  auto workflows = Run([&](db::Conn& c) -> Result<std::vector<RecentActivity>> {
    VELK_ASSIGN_OR_RETURN(auto rows, db::RecentWorkflowExecutions(c, kRecentLimit));
    LayHeldEnds(held_ends_.get(), rows);
    std::vector<RecentActivity> out;
    for (const auto& r : rows)
      out.push_back({r.workflow_id, or_id(db::LiveWorkflowName(c, r.workflow_id), r.workflow_id), r.status,
                     r.start_time, "workflow"});
    return out;
  });
  if (workflows) s.recent_workflows = std::move(*workflows);
  return s;
}

utils::Result<Page<db::TaskExecution>> TaskLogger::GetTaskExecutions(const std::string& task_id,
                                                                     const std::string& type, const std::string& status,
                                                                     int page, int page_size) {
  const db::TaskExecutionFilter filter{task_id, type, status};
  int64_t limit = page_size;
  int64_t offset = (static_cast<int64_t>(page) - 1) * page_size;
  auto page_rows = Run([&](db::Conn& c) -> Result<Page<db::TaskExecution>> {
    Page<db::TaskExecution> out;
    out.total = db::CountTaskExecutions(c, filter);
    VELK_ASSIGN_OR_RETURN(out.rows, db::ListTaskExecutions(c, filter, limit, offset));
    return out;
  });
  if (page_rows) LayHeldEnds(held_ends_.get(), page_rows->rows);
  return page_rows;
}

utils::Result<Page<db::TaskLog>> TaskLogger::GetTaskLogs(const std::string& run_id, int page, int page_size) {
  Flush();
  int64_t limit = page_size;
  int64_t offset = (static_cast<int64_t>(page) - 1) * page_size;
  return Run([&](db::Conn& c) -> Result<Page<db::TaskLog>> {
    Page<db::TaskLog> out;
    out.total = db::CountTaskLogs(c, run_id);
    VELK_ASSIGN_OR_RETURN(out.rows, db::ListTaskLogs(c, run_id, limit, offset));
    return out;
  });
}

utils::Result<Page<db::TaskLog>> TaskLogger::GetTaskLogsSince(const std::string& run_id, int64_t last_log_id) {
  Flush();
  return Run([&](db::Conn& c) -> Result<Page<db::TaskLog>> {
    Page<db::TaskLog> out;
    out.total = db::CountTaskLogs(c, run_id);
    VELK_ASSIGN_OR_RETURN(out.rows, db::ListTaskLogsAfter(c, run_id, last_log_id, kLogsSinceLimit));
    return out;
  });
}

utils::Result<std::vector<db::TaskExecution>> TaskLogger::ListNonTerminalTaskExecutions() {
  auto rows = Run([&](db::Conn& c) { return db::ListNonTerminalTaskExecutions(c); });
  if (!rows || held_ends_->Empty()) return rows;
  LayHeldEnds(held_ends_.get(), *rows);
  std::erase_if(*rows, [](const db::TaskExecution& r) { return model::EndsTaskExecution(r.status); });
  return rows;
}

// ---- start-up reconciliation ----

namespace {
void ReportReconciled(const Result<int>& r, const char* kind) {
  if (!r)
    utils::Logf("TaskLogger: Failed to reconcile interrupted %s executions: %v", kind, r.error());
  else if (*r > 0)
    utils::Logf("TaskLogger: Marked %d interrupted %s execution(s) as ended", *r, kind);
}
}  // namespace

void TaskLogger::ReconcileInterrupted(std::chrono::nanoseconds delay) {
  if (!db_) return;
  Time now = Time::Now();
  // A run whose end a full disk still holds has ended, as it will read.
  auto held = [&](std::string_view kind) {
    std::vector<std::string> ids;
    for (const auto& [run_id, end] : held_ends_->Held(kind)) ids.push_back(run_id);
    return ids;
  };
  ReportReconciled(Run([&](db::Conn& c) -> Result<int> {
                     return db::FailInterruptedWorkflowExecutions(
                         c, now, model::Said(kInterrupted, model::sentence::kInterrupted), held(kWorkflowEnd));
                   }),
                   "workflow");
  ReportReconciled(Run([&](db::Conn& c) -> Result<int> {
                     return db::FailInterruptedWorkflowNodes(
                         c, now, model::Said(kInterrupted, model::sentence::kInterrupted), held(kNodeEnd));
                   }),
                   "workflow node");

  Time t0 = Time::Now();
  // Ids only grow (AUTOINCREMENT), so the highest one now divides the rows
  // a previous process left from the runs this one dispatches meanwhile,
  // which are not judged: they may just be waiting for an extension.
  auto last = Run([](db::Conn& c) -> Result<int64_t> { return db::MaxTaskExecutionID(c); });
  if (!last) {
    ReportReconciled(std::unexpected(last.error()), "task");
    return;
  }
  const int64_t before = *last;
  if (before == 0) return;
  if (delay <= std::chrono::nanoseconds::zero()) {
    ReconcileTaskRuns(t0, before);
    return;
  }
  std::lock_guard lock(reconcile_mu_);
  if (stopping_ || reconcile_thread_.joinable()) return;  // once per logger
  auto reconcile = utils::StartThread("task-reconcile", [this, delay, t0, before] {
    {
      std::unique_lock wait(reconcile_mu_);
      if (reconcile_cv_.wait_for(wait, delay, [this] { return stopping_; })) return;
    }
    ReconcileTaskRuns(t0, before);
  });
  if (reconcile)
    reconcile_thread_ = std::move(*reconcile);
  else
    ReportReconciled(std::unexpected(reconcile.error()), "task");
}

void TaskLogger::ReconcileTaskRuns(const Time& since, int64_t last_id) {
  Flush();
  Time now = Time::Now();
  const auto held = held_ends_->Held(kTaskEnd);
  ReportReconciled(db_->Transaction([&](db::Conn& c) -> Result<int> {
    int changed = 0;
    for (const auto& [id, run_id] : db::OpenTaskExecutionsUpTo(c, last_id)) {
      // Runs that reported anything since start-up are alive; a run whose
      // end a full disk holds has ended, as it reported.
      if (held.contains(run_id) || db::HasTaskLogAfter(c, run_id, since)) continue;
      changed += db::FailTaskExecution(
          c, id, now, model::Said(std::string(model::kEndedByRestart), model::sentence::kEndedByRestart));
    }
    return changed;
  }),
                   "task");
}

}  // namespace logger
