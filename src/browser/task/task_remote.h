// What the task service needs of the cloud task client: the published
// record of a market task, and whether a local task has been published.
// The cloud client implements it; until one is given the task service runs
// local tasks only.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace service {

// The fields of a published market task that a run reads.
struct ApprovedTaskDetail {
  std::string TaskID{};
  std::string RemoteTaskID{};
  std::string Title{};
  std::string PluginName{};
  utils::Json TaskData{};      // the task document; null when the record has none
  utils::Json ConfigSchema{};  // null when the task has none
};

class TaskRemote {
 public:
  virtual ~TaskRemote() = default;
  virtual utils::Result<ApprovedTaskDetail> FetchTaskDetail(std::string_view task_id) = 0;
  // True only when the cloud answered and calls the task approved; every
  // other outcome is false.
  virtual bool CheckTaskPublished(std::string_view task_id) = 0;
};

}  // namespace service
