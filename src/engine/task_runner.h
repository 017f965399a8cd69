// What the workflow engine needs of the task service: start a task with a
// state, stop a task's runs, and read a task's configuration schema. The
// task service implements it; tests give the engine a fake.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace engine {

// How a task run starts: in debug mode, as a market task, recording video,
// on the named extension client (empty: any).
struct TaskRunOptions {
  bool debug = false;
  bool market = false;
  bool record_video = false;
  std::string plugin_name = {};
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // The task's configuration schema as any JSON value (null when it has none).
  virtual utils::Result<utils::Json> GetTaskConfig(std::string_view task_id) = 0;

  // Starts a run of the task with `state` (a map). The state's "runId"
  // becomes the task run's id, so the run's reports come back under it.
  // Returns the task run's id.
  virtual utils::Result<std::string> RunTaskWithState(std::string_view task_id, const utils::Json& state,
                                                      const TaskRunOptions& options) = 0;
  // The same, also naming in `client_name` the extension client the run
  // went to; runners that don't choose one leave it empty.
  virtual utils::Result<std::string> RunTaskWithStateAndClient(std::string_view task_id, const utils::Json& state,
                                                               const TaskRunOptions& options,
                                                               std::string& client_name) {
    client_name.clear();
    return RunTaskWithState(task_id, state, options);
  }

  // Asks the extensions to stop the run `run_id` of the task. The stop
  // message carries both ids, so other runs of the same task go on.
  virtual utils::Result<void> StopTask(std::string_view task_id, std::string_view run_id) = 0;
};

}  // namespace engine
