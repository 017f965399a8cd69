// What the router tells the debug coordinator, which keeps the run status
// that an AI agent debugging a task waits on. The coordinator fills a
// signal's empty source, sequence number, time and type itself.
#pragma once

#include <functional>
#include <string>

#include "core/model/debug_signal.h"
#include "utils/error.h"

namespace browser {

struct DebugTaskStatus {
  model::RecordedStatus status;
  std::string step_id;
  std::string error;
};

class DebugCoordinatorPort {
 public:
  virtual ~DebugCoordinatorPort() = default;
  virtual void NotifyStart(const std::string& task_id, const std::string& run_id) = 0;
  // Never waits: a signal its session can't take at once goes to the files.
  virtual void Notify(const std::string& task_id, model::DebugSignal signal) = 0;
  // A step report of a run: NotifyStart of its run (when it has one), then
  // Notify; a coordinator may do both in one pass.
  virtual void NotifyStep(const std::string& task_id, model::DebugSignal signal) {
    if (!signal.run_id.empty()) NotifyStart(task_id, signal.run_id);
    Notify(task_id, std::move(signal));
  }
  // NotifyStep, but the signal's file work may be left to the returned job
  // (null when none is left), which the caller runs later on a worker of
  // its choice. A job writes all of the task's file work prepared so far,
  // in the order of the signals, as any later write of the task does.
  virtual std::function<void()> NotifyStepDeferred(const std::string& task_id, model::DebugSignal signal) {
    NotifyStep(task_id, std::move(signal));
    return nullptr;
  }
  // Safe without a session.
  virtual void UnregisterTaskSession(const std::string& task_id) = 0;
  // Fails when the coordinator knows nothing of the task.
  virtual utils::Result<DebugTaskStatus> GetTaskStatus(const std::string& task_id) = 0;
};

}  // namespace browser
