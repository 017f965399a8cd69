#include "browser/task/task_remote.h"

#include "utils/json_fields.h"

namespace browser {

namespace {

using namespace utils::field;
using D = ApprovedTaskDetail;

constexpr utils::JsonFields kListedTaskFields{"ApprovedTask",
                                              Put("id", &D::ID),
                                              Put("task_id", &D::TaskID),
                                              Put("user_id", &D::UserID),
                                              Put("remote_task_id", &D::RemoteTaskID),
                                              Put("title", &D::Title),
                                              Put("schema_version", &D::SchemaVersion),
                                              Put("description", &D::Description),
                                              Put("plugin_name", &D::PluginName),
                                              Put("cron_expression", &D::CronExpression),
                                              Put("status", &D::Status),
                                              Put("created_at", &D::CreatedAt),
                                              Put("updated_at", &D::UpdatedAt)};
constexpr auto kTaskDetailFields =
    kListedTaskFields.With("ApprovedTaskDetail", Object("task_data", &D::TaskData),
                           OmitNull("config_schema", &D::ConfigSchema), OmitNull("mcp_servers", &D::MCPServers));

}  // namespace

utils::Json ToJson(const ApprovedTaskDetail& d) { return kTaskDetailFields.Write(d); }

utils::Result<void> ReadJson(const utils::Json& v, ApprovedTaskDetail& out) { return kTaskDetailFields.Read(v, out); }

utils::Json ListedTaskJson(const ApprovedTaskDetail& d) { return kListedTaskFields.Write(d); }

utils::Result<void> ReadListedTask(const utils::Json& v, ApprovedTaskDetail& out) {
  return kListedTaskFields.Read(v, out);
}

}  // namespace browser
