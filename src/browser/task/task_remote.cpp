/*
 * Turns a market task record into JSON and back by two field tables, one for listings and one for
 * the full detail. Writing and reading use the same table, so the two directions can't drift
 * apart.
 */
#include "browser/task/task_remote.h"

#include "utils/json_fields.h"

namespace browser {

namespace {

using namespace utils::field;
using D = ApprovedTaskDetail;

constexpr utils::JsonFields kListedTaskFields{"ApprovedTask",
                                              Put("id", &D::id),
                                              Put("task_id", &D::task_id),
                                              Put("user_id", &D::user_id),
                                              Put("remote_task_id", &D::remote_task_id),
                                              Put("title", &D::title),
                                              Put("schema_version", &D::schema_version),
                                              Put("description", &D::description),
                                              Put("plugin_name", &D::plugin_name),
                                              Put("cron_expression", &D::cron_expression),
                                              Put("status", &D::status),
                                              Put("created_at", &D::created_at),
                                              Put("updated_at", &D::updated_at)};
// Extends the list table instead of repeating it, so a field added to the list appears in both
// forms; one meant for the detail alone belongs here.
constexpr auto kTaskDetailFields =
    kListedTaskFields.With("ApprovedTaskDetail", Object("task_data", &D::task_data),
                           OmitNull("config_schema", &D::config_schema), OmitNull("mcp_servers", &D::mcp_servers));

}  // namespace

utils::Json ToJson(const ApprovedTaskDetail& d) { return kTaskDetailFields.Write(d); }

utils::Result<void> ReadJson(const utils::Json& v, ApprovedTaskDetail& out) { return kTaskDetailFields.Read(v, out); }

utils::Json ListedTaskJson(const ApprovedTaskDetail& d) { return kListedTaskFields.Write(d); }

// The list table has no entry for task_data, config_schema or mcp_servers, so a record read this
// way doesn't get them from the message, even if it carries them.
utils::Result<void> ReadListedTask(const utils::Json& v, ApprovedTaskDetail& out) {
  return kListedTaskFields.Read(v, out);
}

}  // namespace browser
