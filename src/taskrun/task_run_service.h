// Saved task runs: a named way of running one task (which task, on which
// browser profile, with which run values, on which schedule). The service
// keeps the rows and their log rows, keeps the scheduler in step with the
// rows' expressions, and starts a saved run on request (the task-run
// routes) or when its schedule fires. Starting one opens the named
// profile's browser first when its extension is not connected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/ws/browser_launcher.h"
#include "browser/ws/plugin_hub.h"
#include "core/db/records.h"
#include "engine/task_runner.h"
#include "scheduler/cron_service.h"
#include "scheduler/task_run_runner.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace taskrun {

struct TaskRunDTO {
  int64_t id = 0;
  std::string title;
  std::string task_id;
  std::string client_name;
  std::string cron;
  std::string run_config;
  int64_t run_count = 0;  // its log rows
  utils::Time created_at;
  utils::Time updated_at;
};

struct TaskRunLogDTO {
  int64_t id = 0;
  int64_t task_run_id = 0;
  std::string run_id;
  std::string client_name;
  utils::Time run_time;
  // The run's status as its execution row has it; empty once that row is gone.
  std::string status;
};

// camelCase keys, times in RFC 3339.
utils::Json ToJson(const TaskRunDTO& d);
utils::Json ToJson(const TaskRunLogDTO& d);

struct TaskRunOptions {
  // How long a run waits for its profile's extension after opening the
  // browser, and how often it looks.
  std::chrono::milliseconds client_wait{20000};
  std::chrono::milliseconds client_poll{1000};
};

class TaskRunService : public scheduler::TaskRunRunner {
 public:
  // `task_service` starts the runs; `hub` tells which extensions are
  // connected (null: none is).
  TaskRunService(engine::TaskRunner* task_service, browser::PluginHub* hub, TaskRunOptions options = {});

  // Both may stay unset.
  void SetCronService(scheduler::CronService* cron) { cron_service_ = cron; }
  void SetBrowserService(browser::BrowserLauncher* browser) { browser_service_ = browser; }

  utils::Result<db::TaskRun> CreateTaskRun(std::string_view title, std::string_view task_id,
                                           std::string_view client_name, std::string_view cron,
                                           std::string_view run_config);
  // Newest creation first.
  utils::Result<std::vector<TaskRunDTO>> GetAllTaskRuns();
  utils::Result<TaskRunDTO> GetTaskRun(int64_t id);
  utils::Result<void> UpdateTaskRun(int64_t id, std::string_view title, std::string_view client_name,
                                    std::string_view cron, std::string_view run_config);
  // Removes its log rows first.
  utils::Result<void> DeleteTaskRun(int64_t id);
  // Blocks while it waits for a profile's extension. Returns the run id.
  utils::Result<std::string> RunTaskRun(int64_t id) override;
  // Latest run first.
  utils::Result<std::vector<TaskRunLogDTO>> GetRunLogs(int64_t id);

 private:
  bool ClientConnected(const std::string& name) const;
  utils::Result<void> EnsureClient(const std::string& name);

  engine::TaskRunner* const task_service_;
  browser::PluginHub* const hub_;
  const TaskRunOptions options_;
  std::atomic<scheduler::CronService*> cron_service_{nullptr};
  std::atomic<browser::BrowserLauncher*> browser_service_{nullptr};
};

}  // namespace taskrun
