#include "browser/task/task_remote.h"

#include "utils/json_codec.h"

namespace browser {

namespace {

utils::JsonWriter ApprovedTaskListFields(const ApprovedTaskDetail& d) {
  utils::JsonWriter w;
  w.Put("id", d.ID)
      .Put("task_id", d.TaskID)
      .Put("user_id", d.UserID)
      .Put("remote_task_id", d.RemoteTaskID)
      .Put("title", d.Title)
      .Put("schema_version", d.SchemaVersion)
      .Put("description", d.Description)
      .Put("plugin_name", d.PluginName)
      .Put("cron_expression", d.CronExpression)
      .Put("status", d.Status)
      .Put("created_at", d.CreatedAt)
      .Put("updated_at", d.UpdatedAt);
  return w;
}

utils::Result<void> ReadApprovedTaskListFields(utils::JsonReader& r, ApprovedTaskDetail& d) {
  r.Field("id", d.ID)
      .Field("task_id", d.TaskID)
      .Field("user_id", d.UserID)
      .Field("remote_task_id", d.RemoteTaskID)
      .Field("title", d.Title)
      .Field("schema_version", d.SchemaVersion)
      .Field("description", d.Description)
      .Field("plugin_name", d.PluginName)
      .Field("cron_expression", d.CronExpression)
      .Field("status", d.Status)
      .Field("created_at", d.CreatedAt)
      .Field("updated_at", d.UpdatedAt);
  return r.Done();
}

}  // namespace

utils::Json ToJson(const ApprovedTaskDetail& d) {
  utils::JsonWriter w = ApprovedTaskListFields(d);
  w.Put("task_data", d.TaskData.is_object() ? d.TaskData : utils::Json());
  w.OmitAny("config_schema", d.ConfigSchema).OmitAny("mcp_servers", d.MCPServers);
  return w.Take();
}

utils::Result<void> ReadJson(const utils::Json& v, ApprovedTaskDetail& out) {
  utils::JsonReader r(v, "ApprovedTaskDetail");
  VELK_TRY(ReadApprovedTaskListFields(r, out));
  r.Object("task_data", out.TaskData).Field("config_schema", out.ConfigSchema).Field("mcp_servers", out.MCPServers);
  return r.Done();
}

utils::Json ListedTaskJson(const ApprovedTaskDetail& d) { return ApprovedTaskListFields(d).Take(); }

utils::Result<void> ReadListedTask(const utils::Json& v, ApprovedTaskDetail& out) {
  utils::JsonReader r(v, "ApprovedTask");
  return ReadApprovedTaskListFields(r, out);
}

}  // namespace browser
