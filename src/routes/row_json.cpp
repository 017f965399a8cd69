/*
 * Writes task rows from the database as JSON objects. Two constant tables pair a JSON key with a
 * pointer to the record member that fills it, and the RowJson overloads choose the table by record
 * type. RowsJson in the header relies on that same overload choice for each element of a list, so
 * a further row type needs both a table and an overload.
 */
#include "routes/row_json.h"

#include "utils/json_fields.h"

namespace routes {

namespace {

using namespace utils::field;
using db::TaskExecution;
using db::TaskLog;

// The keys are what readers of the JSON depend on, while the member pointers only say where a
// value comes from: a record whose id is 7 gives "ID": 7. Renaming a member changes the second
// argument alone. A column added to TaskExecution stays out of the JSON until it gets a Put here.
constexpr utils::JsonFields kExecutionRowFields{"TaskExecution",
                                                Put("ID", &TaskExecution::id),
                                                Put("RunID", &TaskExecution::run_id),
                                                Put("Type", &TaskExecution::type),
                                                Put("TaskID", &TaskExecution::task_id),
                                                Put("ClientID", &TaskExecution::client_id),
                                                Put("ConfigSchema", &TaskExecution::config_schema),
                                                Put("Status", &TaskExecution::status),
                                                Put("StartTime", &TaskExecution::start_time),
                                                Put("EndTime", &TaskExecution::end_time),
                                                Put("CreatedAt", &TaskExecution::created_at),
                                                Put("UpdatedAt", &TaskExecution::updated_at),
                                                Put("DeletedAt", &TaskExecution::deleted_at),
                                                Put("Error", &TaskExecution::error),
                                                Put("ErrorStepID", &TaskExecution::error_step_id),
                                                Put("ErrorSentences", &TaskExecution::error_sentences)};
// "ID" is the log row's own id and "TaskExecutionID" comes from a separate member, so the two must
// not be exchanged.
constexpr utils::JsonFields kLogRowFields{"TaskLog",
                                          Put("ID", &TaskLog::id),
                                          Put("TaskExecutionID", &TaskLog::task_execution_id),
                                          Put("RunID", &TaskLog::run_id),
                                          Put("TaskID", &TaskLog::task_id),
                                          Put("ClientID", &TaskLog::client_id),
                                          Put("ParentStepID", &TaskLog::parent_step_id),
                                          Put("StepID", &TaskLog::step_id),
                                          Put("Level", &TaskLog::level),
                                          Put("Content", &TaskLog::content),
                                          Put("Details", &TaskLog::details),
                                          Put("Timestamp", &TaskLog::timestamp),
                                          Put("CreatedAt", &TaskLog::created_at)};

}  // namespace

utils::Json RowJson(const db::TaskExecution& e) { return kExecutionRowFields.Write(e); }

utils::Json RowJson(const db::TaskLog& l) { return kLogRowFields.Write(l); }

}  // namespace routes
