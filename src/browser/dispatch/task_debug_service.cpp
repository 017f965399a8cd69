/*
 * Builds the two debugging messages as JSON objects, hands each to the hub and passes a failed
 * send back to the caller; without a hub both methods fail first.
 */
#include "browser/dispatch/task_debug_service.h"

#include "core/i18n/i18n.h"

namespace browser {

utils::Result<void> TaskDebugService::UpdateBreakpoints(const std::string& task_id,
                                                        const std::optional<std::vector<std::string>>& breakpoints) {
  if (!ws_manager_) return utils::Fail(i18n::T("WSManagerNotInitialized"));
  utils::Json msg = utils::Json::object();
  // A missing list becomes JSON null, while an empty list stays an empty array.
  msg["breakpoints"] = breakpoints ? utils::Json(*breakpoints) : utils::Json();
  msg["taskId"] = task_id;
  msg["type"] = "UPDATE_BREAKPOINTS";
  VELK_TRY(ws_manager_->SendToAnyPluginClient(msg));
  return {};
}

utils::Result<void> TaskDebugService::StepTask(const std::string& task_id) {
  if (!ws_manager_) return utils::Fail(i18n::T("WSManagerNotInitialized"));
  VELK_TRY(ws_manager_->SendToAnyPluginClient({{"taskId", task_id}, {"type", "STEP_TASK"}}));
  return {};
}

}  // namespace browser
