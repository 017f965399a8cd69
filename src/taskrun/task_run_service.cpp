/*
 * Keeps saved task runs in step across the database, the scheduler and the task runner. The row
 * work goes through shared saved-run helpers, which kTaskRuns directs to this service's tables. A
 * change is written to the database first and passed to the scheduler second, and the scheduler's
 * outcome does not alter the result of the call. Starting a run reads the row, gets its client
 * connected, dispatches the task and then records a log row. The scheduler and browser pointers
 * are atomics loaded at each use, so they can be set late or stay null.
 */
#include "taskrun/task_run_service.h"

#include <thread>
#include <utility>

#include "core/db/repository.h"
#include "core/store/saved_runs.h"
#include "utils/format.h"
#include "utils/log.h"

namespace taskrun {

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
                     {"runTime", d.run_time.Format()},
                     {"status", d.status}};
}

namespace {

// Passed to the shared helpers on each call here, so one wrong table or key name affects reads,
// writes and log counts alike.
const store::SavedRunKind kTaskRuns{.table = "task_runs",
                                    .log_table = "task_run_logs",
                                    .log_key = "task_run_id",
                                    .noun = "task run",
                                    .type = "TaskRun",
                                    .owner = "TaskID",
                                    .tag = "[TaskRunService]"};

// Filled by position, so the order must follow the fields of TaskRunDTO; cron and run_config are
// both strings and would swap without a compile error. CountRunLogs is called once per row, so
// listing 50 runs makes 50 such calls.
TaskRunDTO ToDTO(const db::TaskRun& r) {
  return {r.id,         r.title,     r.task_id, r.client_name, r.cron, r.run_config, CountRunLogs(kTaskRuns, r.id),
          r.created_at, r.updated_at};
}

}  // namespace

TaskRunService::TaskRunService(engine::TaskRunner* task_service, browser::PluginHub* hub, TaskRunOptions options)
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
  // Has to come before the scheduling, which uses the run.id that the insert fills in. A failed
  // insert returns here, so no job is made for a row that does not exist.
  VELK_TRY(InsertSavedRun(kTaskRuns, run, run.task_id));
  // Loaded once into a local, so a SetCronService call on another thread cannot change the pointer
  // between the null test and the call. The expression is handed over even when it is empty.
  if (scheduler::CronService* cron_service = cron_service_.load())
    LogScheduleFailure(kTaskRuns, "update", cron_service->AddOrUpdateTaskRun(run.id, run.cron));
  return run;
}

Result<std::vector<TaskRunDTO>> TaskRunService::GetAllTaskRuns() {
  VELK_ASSIGN_OR_RETURN(auto rows, AllSavedRuns<db::TaskRun>(kTaskRuns));
  std::vector<TaskRunDTO> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToDTO(r));
  return out;
}

Result<TaskRunDTO> TaskRunService::GetTaskRun(int64_t id) {
  VELK_ASSIGN_OR_RETURN(auto row, FindSavedRun<db::TaskRun>(kTaskRuns, id));
  return ToDTO(row);
}

Result<void> TaskRunService::UpdateTaskRun(int64_t id, std::string_view title, std::string_view client_name,
                                           std::string_view cron, std::string_view run_config) {
  // There is no task id among the arguments: an update cannot move a saved run to another task.
  VELK_TRY(UpdateSavedRun(kTaskRuns, id, title, client_name, cron, run_config));
  if (scheduler::CronService* cron_service = cron_service_.load())
    LogScheduleFailure(kTaskRuns, "update", cron_service->AddOrUpdateTaskRun(id, cron));
  return {};
}

Result<void> TaskRunService::DeleteTaskRun(int64_t id) {
  VELK_TRY(DeleteSavedRun(kTaskRuns, id));
  // Reached only after the delete succeeded, so a failed delete leaves both the row and its job in
  // place.
  if (scheduler::CronService* cron_service = cron_service_.load())
    LogScheduleFailure(kTaskRuns, "remove", cron_service->RemoveTaskRun(id));
  return {};
}

Result<std::string> TaskRunService::RunTaskRun(int64_t id) {
  // Read at each start, so a firing schedule uses the values as last saved, not those from when
  // the job was added.
  VELK_ASSIGN_OR_RETURN(const db::TaskRun run, FindSavedRun<db::TaskRun>(kTaskRuns, id));

  // A config that yields no object becomes JSON null, and the run goes on without run values
  // instead of failing.
  utils::Json state = RunConfigObject(kTaskRuns, run.run_config, "run values").value_or(nullptr);
  // An empty name skips the wait and leaves the choice of client to the dispatch.
  if (!run.client_name.empty()) VELK_TRY(EnsureClient(run.client_name));

  if (!task_service_) return Fail("failed to run task: task service not initialized");
  // The log names the client the dispatch chose (empty when none did).
  std::string client;
  auto run_id =
      task_service_->RunTaskWithStateAndClient(run.task_id, state, false, false, false, run.client_name, client);
  if (!run_id) return Fail(Errorf("failed to run task: %v", run_id.error()));
  db::TaskRunLog log;
  log.task_run_id = run.id;
  log.run_id = *run_id;
  log.client_name = client;
  log.run_time = utils::Time::Now();
  // The task is already started by now, so a failed insert only warns; an error here would tell
  // the caller that nothing ran.
  if (auto r = db::Run([&](db::Conn& c) { return db::Insert(c, log); }); !r)
    utils::Logf("[TaskRunService] Warning: failed to record run log: %v", r.error());

  utils::Logf("[TaskRunService] Executed TaskRun ID=%d, RunID=%s, Client=%s", run.id, *run_id, client);
  return *run_id;
}

Result<std::vector<TaskRunLogDTO>> TaskRunService::GetRunLogs(int64_t id) {
  VELK_ASSIGN_OR_RETURN(auto rows, SavedRunLogs<db::TaskRunLog>(kTaskRuns, id));
  // The history is still worth showing without its statuses.
  auto statuses = db::TaskRunLogStatuses(id);
  if (!statuses) utils::Logf("[TaskRunService] Warning: failed to read run statuses: %v", statuses.error());
  std::vector<TaskRunLogDTO> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::string status;
    // Looked up by run id. A run without an entry keeps an empty status, as do all rows when the
    // status read failed.
    if (statuses)
      if (auto it = statuses->find(r.run_id); it != statuses->end()) status = it->second;
    out.push_back({r.id, r.task_run_id, r.run_id, r.client_name, r.run_time, std::move(status)});
  }
  return out;
}

// The name must match exactly, case included. Without a hub no client counts as connected, so a
// run that names one goes on to the browser and, if that opens, waits until the timeout.
bool TaskRunService::ClientConnected(const std::string& name) const {
  if (!hub_) return false;
  for (const auto& c : hub_->GetClients())
    if (c.Name == name) return true;
  return false;
}

Result<void> TaskRunService::EnsureClient(const std::string& name) {
  if (ClientConnected(name)) return {};
  browser::BrowserLauncher* browser = browser_service_.load();
  if (!browser) return Fail(utils::Format("指定的客户端 '%s' 未连接，且浏览器服务不可用", name));
  utils::Logf("[TaskRunService] 指定的客户端 '%s' 未连接，正在尝试打开浏览器...", name);
  if (auto r = browser->OpenBrowserWithUrl(name, ""); !r)
    return Fail(Errorf("无法打开浏览器 '%s': %v", name, r.error()));

  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + options_.client_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Sleeps first because the check above has just failed. The last sleep may end past the
    // deadline, and the client is still checked once after it. With the defaults of 20000 and 1000
    // ms that makes about twenty checks; a client_wait of zero makes none.
    std::this_thread::sleep_for(options_.client_poll);
    if (ClientConnected(name)) {
      utils::Logf("[TaskRunService] 客户端 '%s' 已成功连接", name);
      return {};
    }
  }
  // The Timeout kind lets a caller tell a browser that opened but never connected from one that
  // could not be opened.
  return Fail(utils::Format("等待客户端 '%s' 连接超时（%v）", name, options_.client_wait), utils::ErrorKind::Timeout);
}

}  // namespace taskrun
