// The task dispatch as the router's recording control.
#pragma once

#include "browser/router/extension_ports.h"

namespace service {
class TaskClientService;
}

namespace app {

class DispatchRecordingControl : public RecordingControl {
 public:
  explicit DispatchRecordingControl(service::TaskClientService& dispatch) : dispatch_(dispatch) {}
  utils::Result<void> StopRecording(const std::string& task_id, const std::string& plugin_name) override;

 private:
  service::TaskClientService& dispatch_;
};

}  // namespace app
