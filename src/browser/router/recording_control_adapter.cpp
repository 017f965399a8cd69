/*
 * Lets the router stop a recording through the task dispatch, handing on both arguments and the
 * result unchanged.
 */
#include "browser/router/recording_control_adapter.h"

#include "browser/dispatch/task_client_service.h"

namespace browser {

utils::Result<void> DispatchRecordingControl::StopRecording(const std::string& task_id,
                                                            const std::string& plugin_name) {
  return dispatch_.StopRecording(task_id, plugin_name);
}

}  // namespace browser
