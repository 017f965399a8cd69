// What the task service needs of the cloud task client: the published
// record of a market task, and whether a local task has been published.
// The cloud client implements it; until one is given the task service runs
// local tasks only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace browser {

// A published market task as the cloud describes it; a run reads the first
// six fields.
struct ApprovedTaskDetail {
  std::string task_id{};
  std::string remote_task_id{};
  std::string title{};
  std::string plugin_name{};
  utils::Json task_data{};      // the task document; null when the record has none
  utils::Json config_schema{};  // null when the task has none
  int64_t id = 0;
  int64_t user_id = 0;
  std::string schema_version{};
  std::string description{};
  std::string cron_expression{};
  std::string status{};
  std::string created_at{};
  std::string updated_at{};
  utils::Json mcp_servers{};  // null when the task brings none
};

// The record in the cloud's form. A listing carries the list fields alone
// (all but "task_data", "config_schema" and "mcp_servers").
utils::Json ToJson(const ApprovedTaskDetail& d);
utils::Result<void> ReadJson(const utils::Json& v, ApprovedTaskDetail& out);
utils::Json ListedTaskJson(const ApprovedTaskDetail& d);
utils::Result<void> ReadListedTask(const utils::Json& v, ApprovedTaskDetail& out);

class TaskRemote {
 public:
  virtual ~TaskRemote() = default;
  virtual utils::Result<ApprovedTaskDetail> FetchTaskDetail(std::string_view task_id) = 0;
  // True only when the cloud answered and calls the task approved; every
  // other outcome is false.
  virtual bool CheckTaskPublished(std::string_view task_id) = 0;
};

}  // namespace browser
