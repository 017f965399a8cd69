// TaskDebugService sends the two debugging messages of a task run to an
// extension: the breakpoints to stop at, and one step forward.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/ws/plugin_hub.h"
#include "utils/error.h"

namespace browser {

class TaskDebugService {
 public:
  explicit TaskDebugService(PluginHub* ws_manager) : ws_manager_(ws_manager) {}

  // No list sends "breakpoints": null.
  utils::Result<void> UpdateBreakpoints(const std::string& task_id,
                                        const std::optional<std::vector<std::string>>& breakpoints);
  utils::Result<void> StepTask(const std::string& task_id);

 private:
  PluginHub* const ws_manager_;
};

}  // namespace browser
