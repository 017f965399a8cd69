/*
 * Hands each of the three ways a run can end straight to the workflow engine on the caller's
 * thread, keeping nothing here but the engine reference, which must therefore outlive this object.
 */
#include "browser/router/run_end_listener.h"

#include "engine/workflow_engine.h"

namespace browser {

void EngineRunEnds::OnTaskFinished(const std::string& task_id, const std::string& run_id, utils::Json state,
                                   const std::string& task_error) {
  engine_.OnTaskFinished(task_id, run_id, std::move(state), task_error);
}

void EngineRunEnds::OnTaskTerminated(const std::string& task_id, const std::string& run_id) {
  engine_.OnTaskTerminated(task_id, run_id);
}

void EngineRunEnds::OnTaskLost(const std::string& task_id, const std::string& run_id, const model::RunError& reason) {
  engine_.OnTaskLost(task_id, run_id, reason);
}

}  // namespace browser
