// What the workflow engine needs of the task service: start a task with a
// state, stop a task's runs, and read a task's configuration schema. The
// task service implements it; tests give the engine a fake.
#pragma once

#include <functional>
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

  // The task's name as its user gave it, for sentences about its runs;
  // empty when unknown.
  virtual std::string TaskTitle(std::string_view /*task_id*/) { return ""; }

  // Starts a market task (its document comes from the cloud first) unless
  // `wanted` says no once the cloud has answered, before anything reaches
  // an extension: the cloud may take long, and a caller stopped meanwhile
  // must start nothing. Refused, it fails with ErrorKind::kCanceled. A
  // runner that fetches nothing asks `wanted` just before it starts.
  virtual utils::Result<std::string> RunMarketTaskIfWanted(std::string_view task_id,
                                                           const std::function<bool()>& wanted) {
    if (!wanted()) return utils::Fail("the run was no longer wanted", utils::ErrorKind::kCanceled);
    return RunTaskWithState(task_id, utils::Json(), {.market = true});
  }

  // Asks the extensions to stop the run `run_id` of the task. The stop
  // message carries both ids, so other runs of the same task go on.
  virtual utils::Result<void> StopTask(std::string_view task_id, std::string_view run_id) = 0;
};

}  // namespace engine
