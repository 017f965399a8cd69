#include "routes/row_json.h"

namespace routes {

using utils::Json;

namespace {

Json TimeOrNull(const std::optional<utils::Time>& t) { return t ? Json(t->Format()) : Json(nullptr); }

}  // namespace

Json RowJson(const db::TaskExecution& e) {
  Json j = Json::object();
  j["ID"] = e.id;
  j["RunID"] = e.run_id;
  j["Type"] = e.type;
  j["TaskID"] = e.task_id;
  j["ClientID"] = e.client_id;
  j["ConfigSchema"] = e.config_schema;
  j["Status"] = e.status;
  j["StartTime"] = e.start_time.Format();
  j["EndTime"] = TimeOrNull(e.end_time);
  j["CreatedAt"] = e.created_at.Format();
  j["UpdatedAt"] = e.updated_at.Format();
  j["DeletedAt"] = TimeOrNull(e.deleted_at);
  j["Error"] = e.error;
  j["ErrorStepID"] = e.error_step_id;
  return j;
}

Json RowJson(const db::TaskLog& l) {
  Json j = Json::object();
  j["ID"] = l.id;
  j["TaskExecutionID"] = l.task_execution_id;
  j["RunID"] = l.run_id;
  j["TaskID"] = l.task_id;
  j["ClientID"] = l.client_id;
  j["ParentStepID"] = l.parent_step_id;
  j["StepID"] = l.step_id;
  j["Level"] = l.level;
  j["Content"] = l.content;
  j["Details"] = l.details;
  j["Timestamp"] = l.timestamp.Format();
  j["CreatedAt"] = l.created_at.Format();
  return j;
}

}  // namespace routes
