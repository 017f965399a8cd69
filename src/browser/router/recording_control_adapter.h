// The task dispatch as the router's recording control.
#pragma once

#include "browser/router/extension_ports.h"

namespace browser {
class TaskClientService;
}  // namespace browser

namespace browser {

class DispatchRecordingControl : public RecordingControl {
 public:
  explicit DispatchRecordingControl(browser::TaskClientService& dispatch) : dispatch_(dispatch) {}
  utils::Result<void> StopRecording(const std::string& task_id, const std::string& plugin_name) override;

 private:
  browser::TaskClientService& dispatch_;
};

}  // namespace browser
