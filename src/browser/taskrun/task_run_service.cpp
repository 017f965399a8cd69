/*
 * Keeps saved task runs in the database, passes their cron text on to the scheduler and starts
 * them on demand. Each database step is a db::Run call of its own, so a method with two steps can
 * finish one and fail the other. Callers get an error when the run's own row or the dispatch
 * fails; trouble with the schedule or the run logs' bookkeeping is only logged. A start goes from
 * the stored row through EnsureClient, which may open a browser and block, to the task runner and
 * then to a new log row. The cron and browser services are loaded at each use and may be null.
 */
#include "browser/taskrun/task_run_service.h"

#include <thread>
#include <utility>

#include "core/db/database.h"
#include "core/db/table.h"
#include "utils/format.h"
#include "utils/log.h"

namespace service {

using utils::Errorf;
using utils::Fail;
using utils::Result;

utils::Json ToJson(const TaskRunDTO& d) {
  return utils::Json{{"id", d.id},
                     {"title", d.title},
                     {"taskId", d.task_id},
                     {"clientName", d.client_name},
                     {"cron", d.cron},
                     {"runConfig", d.run_config},
                     {"runCount", d.run_count},
                     {"createdAt", d.created_at.Format()},
                     {"updatedAt", d.updated_at.Format()}};
}

utils::Json ToJson(const TaskRunLogDTO& d) {
  return utils::Json{{"id", d.id},
                     {"taskRunId", d.task_run_id},
                     {"runId", d.run_id},
                     {"clientName", d.client_name},
                     {"runTime", d.run_time.Format()}};
}

namespace {

// A failed count reads as 0: the list is still worth showing.
int64_t CountRunLogs(int64_t task_run_id) {
  // Two failures fold into 0 here: value_or covers the query, the return below covers db::Run
  // itself.
  auto n = db::Run([&](db::Conn& c) -> Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM task_run_logs WHERE task_run_id = ?", task_run_id).value_or(0);
  });
  return n ? *n : 0;
}

// The braces fill TaskRunDTO by position, so the order must follow its fields. The count is a
// query of its own for each row: listing 20 runs makes 21 db::Run calls.
TaskRunDTO ToDTO(const db::TaskRun& r) {
  return {r.id, r.title, r.task_id, r.client_name, r.cron, r.run_config, CountRunLogs(r.id), r.created_at,
          r.updated_at};
}

// The run values of a saved run: its run config when that is a JSON
// object, else none (null), with a warning for anything unreadable.
utils::Json RunValues(const std::string& run_config) {
  // An empty config and the JSON text null both give null quietly. A list such as [1] also gives
  // null, but with a warning, and {"a":1} is moved out as it is.
  if (run_config.empty()) return nullptr;
  auto parsed = utils::ParseJsonAny(run_config);
  if (!parsed) {
    utils::Logf("[TaskRunService] Warning: failed to parse runConfig: %v", parsed.error());
    return nullptr;
  }
  if (parsed->is_object()) return std::move(*parsed);
  if (!parsed->is_null())
    utils::Logf("[TaskRunService] Warning: failed to parse runConfig: %v",
                utils::Format("cannot read %s as an object of run values", utils::TypeName(*parsed)));
  return nullptr;
}

}  // namespace

// Both pointers may be null: RunTaskRun then refuses to dispatch, and ClientConnected finds nobody
// connected.
TaskRunService::TaskRunService(engine::TaskRunner* task_service, PluginHub* hub, TaskRunOptions options)
    : task_service_(task_service), hub_(hub), options_(options) {}

Result<db::TaskRun> TaskRunService::CreateTaskRun(std::string_view title, std::string_view task_id,
                                                  std::string_view client_name, std::string_view cron,
                                                  std::string_view run_config) {
  db::TaskRun run;
  run.title = title;
  run.task_id = task_id;
  run.client_name = client_name;
  run.cron = cron;
  run.run_config = run_config;
  // The insert must come first: the log line, the schedule and the returned row all use run.id as
  // it stands afterwards.
  auto inserted = db::Run([&](db::Conn& c) { return db::Insert(c, run); });
  if (!inserted) return Fail(Errorf("failed to create task run: %v", inserted.error()));
  utils::Logf("[TaskRunService] Created TaskRun ID=%d for TaskID=%s", run.id, run.task_id);

  // The row is already stored, so a schedule failure is logged and the run is still returned. An
  // error here would tell the caller that nothing had been saved.
  if (CronService* cron_service = cron_service_.load()) {
    if (auto r = cron_service->AddOrUpdateTaskRun(run.id, run.cron); !r)
      utils::Logf("[TaskRunService] Warning: Failed to update cron schedule: %v", r.error());
  }
  return run;
}

Result<std::vector<TaskRunDTO>> TaskRunService::GetAllTaskRuns() {
  // The id breaks ties between runs created at the same time, which keeps the order stable from
  // call to call.
  auto rows = db::Run([](db::Conn& c) { return db::Select<db::TaskRun>(c, "ORDER BY created_at DESC, id DESC"); });
  if (!rows) return Fail(Errorf("failed to get task runs: %v", rows.error()));
  std::vector<TaskRunDTO> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ToDTO(r));
  return out;
}

Result<TaskRunDTO> TaskRunService::GetTaskRun(int64_t id) {
  auto row = db::Run([&](db::Conn& c) { return db::First<db::TaskRun>(c, "WHERE id = ?", id); });
  if (!row) return Fail(Errorf("task run not found: %v", row.error()));
  return ToDTO(*row);
}

Result<void> TaskRunService::UpdateTaskRun(int64_t id, std::string_view title, std::string_view client_name,
                                           std::string_view cron, std::string_view run_config) {
  // The task id is not among the columns set, so a run stays tied to the task it was created for.
  auto changed = db::Run([&](db::Conn& c) -> Result<int> {
    return c.Exec(
        "UPDATE task_runs SET title = ?, client_name = ?, cron = ?, run_config = ?, updated_at = ? WHERE id = ?",
        title, client_name, cron, run_config, utils::Time::Now(), id);
  });
  if (!changed) return Fail(Errorf("failed to update task run: %v", changed.error()));
  // No row matched, so the id is unknown. Returning here also keeps a schedule from being
  // registered for a run that does not exist.
  if (*changed == 0) return Fail("task run not found", utils::ErrorKind::NotExist);
  utils::Logf("[TaskRunService] Updated TaskRun ID=%d", id);

  if (CronService* cron_service = cron_service_.load()) {
    if (auto r = cron_service->AddOrUpdateTaskRun(id, cron); !r)
      utils::Logf("[TaskRunService] Warning: Failed to update cron schedule: %v", r.error());
  }
  return {};
}

Result<void> TaskRunService::DeleteTaskRun(int64_t id) {
  // The logs go first, and a failure there does not stop the run from being deleted. Their row
  // count is not checked, since a run that was never started has none.
  auto logs = db::Run([&](db::Conn& c) -> Result<int> {
    return c.Exec("DELETE FROM task_run_logs WHERE task_run_id = ?", id);
  });
  if (!logs) utils::Logf("[TaskRunService] Warning: failed to delete run logs for TaskRun %d: %v", id, logs.error());

  auto deleted = db::Run([&](db::Conn& c) -> Result<int> { return c.Exec("DELETE FROM task_runs WHERE id = ?", id); });
  if (!deleted) return Fail(Errorf("failed to delete task run: %v", deleted.error()));
  if (*deleted == 0) return Fail("task run not found", utils::ErrorKind::NotExist);
  utils::Logf("[TaskRunService] Deleted TaskRun ID=%d", id);

  // Reached only once the row is gone; a failed delete leaves both the row and its schedule in
  // place.
  if (CronService* cron_service = cron_service_.load()) {
    if (auto r = cron_service->RemoveTaskRun(id); !r)
      utils::Logf("[TaskRunService] Warning: Failed to remove cron schedule: %v", r.error());
  }
  return {};
}

// Blocks the calling thread while EnsureClient waits for a browser to connect. The returned string
// is the task runner's run id, the same one written to the log row.
Result<std::string> TaskRunService::RunTaskRun(int64_t id) {
  auto row = db::Run([&](db::Conn& c) { return db::First<db::TaskRun>(c, "WHERE id = ?", id); });
  if (!row) return Fail(Errorf("task run not found: %v", row.error()));
  const db::TaskRun& run = *row;

  utils::Json state = RunValues(run.run_config);
  // VELK_TRY hands EnsureClient's error straight to the caller. A run without a client name skips
  // the wait, and the runner receives the empty name.
  if (!run.client_name.empty()) VELK_TRY(EnsureClient(run.client_name));

  if (!task_service_) return Fail("failed to run task: task service not initialized");
  auto run_id = task_service_->RunTaskWithState(run.task_id, state, false, false, false, run.client_name);
  if (!run_id) return Fail(Errorf("failed to run task: %v", run_id.error()));

  // Without a named profile the log names the first connected extension,
  // which need not be the one the dispatch chose.
  std::string client = run.client_name;
  if (client.empty() && hub_) {
    auto clients = hub_->GetClients();
    if (!clients.empty()) client = clients.front().Name;
  }
  // Written after the dispatch because it needs the run id. By now the task has started, so a
  // failed insert is only logged; an error could lead the caller to start it twice.
  db::TaskRunLog log;
  log.task_run_id = run.id;
  log.run_id = *run_id;
  log.client_name = client;
  log.run_time = utils::Time::Now();
  if (auto r = db::Run([&](db::Conn& c) { return db::Insert(c, log); }); !r)
    utils::Logf("[TaskRunService] Warning: failed to record run log: %v", r.error());

  utils::Logf("[TaskRunService] Executed TaskRun ID=%d, RunID=%s, Client=%s", run.id, *run_id, client);
  return *run_id;
}

Result<std::vector<TaskRunLogDTO>> TaskRunService::GetRunLogs(int64_t id) {
  auto rows = db::Run([&](db::Conn& c) {
    return db::Select<db::TaskRunLog>(c, "WHERE task_run_id = ? ORDER BY run_time DESC, id DESC", id);
  });
  if (!rows) return Fail(Errorf("failed to get run logs: %v", rows.error()));
  std::vector<TaskRunLogDTO> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back({r.id, r.task_run_id, r.run_id, r.client_name, r.run_time});
  return out;
}

// Compares names exactly, letter case included, against the list the hub returns at this moment.
// The answer can be out of date by the time the caller acts on it.
bool TaskRunService::ClientConnected(const std::string& name) const {
  if (!hub_) return false;
  for (const auto& c : hub_->GetClients())
    if (c.Name == name) return true;
  return false;
}

// Returns at once when the client is connected. Otherwise it fails if there is no browser service,
// if the launch fails or if the wait runs out, the last with ErrorKind::Timeout.
Result<void> TaskRunService::EnsureClient(const std::string& name) {
  if (ClientConnected(name)) return {};
  BrowserLauncher* browser = browser_service_.load();
  if (!browser) return Fail(utils::Format("指定的客户端 '%s' 未连接，且浏览器服务不可用", name));
  utils::Logf("[TaskRunService] 指定的客户端 '%s' 未连接，正在尝试打开浏览器...", name);
  if (auto r = browser->OpenBrowserWithUrl(name, ""); !r)
    return Fail(Errorf("无法打开浏览器 '%s': %v", name, r.error()));

  // A successful launch does not mean the extension has connected, hence the polling. The steady
  // clock keeps changes of the system time out of the wait. Each round sleeps before it looks, so
  // the last look can fall after the deadline: with a wait of 1000 ms and a poll of 300 ms the
  // looks come at about 300, 600, 900 and 1200 ms.
  const auto deadline = std::chrono::steady_clock::now() + options_.client_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(options_.client_poll);
    if (ClientConnected(name)) {
      utils::Logf("[TaskRunService] 客户端 '%s' 已成功连接", name);
      return {};
    }
  }
  return Fail(utils::Format("等待客户端 '%s' 连接超时（%v）", name, options_.client_wait),
              utils::ErrorKind::Timeout);
}

}  // namespace service
