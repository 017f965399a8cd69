// Statements on task runs and their log rows, for the task logger. The
// logger owns a handle of its own, so these run on a connection the caller
// holds (inside Run or Transaction), which also lets it group them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/db/records.h"
#include "core/model/sentence.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

// Inserts a pending execution row unless the run already has one.
void EnsurePendingTaskExecution(Conn& c, const std::string& run_id, const std::string& task_id,
                                const std::string& client_id, const std::string& config_schema, const utils::Time& now);
// Inserts the run as running, or revives its row: the end time and task id
// stay, and an empty schema keeps the stored one.
void UpsertRunningTaskExecution(Conn& c, const std::string& run_id, const std::string& type, const std::string& task_id,
                                const std::string& client_id, const std::string& config_schema, const utils::Time& now);
utils::Result<TaskExecution> FindLiveTaskExecution(Conn& c, const std::string& run_id);
// The step id of the run's newest error row that names a step; empty when none.
std::string LastFailedStepID(Conn& c, const std::string& run_id);
void EndTaskExecution(Conn& c, const std::string& run_id, const model::RecordedStatus& status, const utils::Time& now,
                      const model::RunError& error, const std::string& error_step_id);

// Statistics.
int64_t CountLiveTasks(Conn& c);
int64_t CountLiveWorkflows(Conn& c);
// Live executions with this status that started at or after `since`.
int64_t CountTaskExecutionsSince(Conn& c, const std::string& status, const utils::Time& since);
utils::Result<std::vector<TaskExecution>> RecentTaskExecutions(Conn& c, int64_t limit);
utils::Result<std::vector<WorkflowExecution>> RecentWorkflowExecutions(Conn& c, int64_t limit);
// Empty when there is no live row.
std::string LiveTaskTitle(Conn& c, const std::string& task_id);
std::string LiveWorkflowName(Conn& c, const std::string& workflow_id);

// Live executions; an empty filter matches every row. Newest first.
struct TaskExecutionFilter {
  std::string task_id, type, status;
};
int64_t CountTaskExecutions(Conn& c, const TaskExecutionFilter& f);
utils::Result<std::vector<TaskExecution>> ListTaskExecutions(Conn& c, const TaskExecutionFilter& f, int64_t limit,
                                                             int64_t offset);

int64_t CountTaskLogs(Conn& c, const std::string& run_id);
// In time order.
utils::Result<std::vector<TaskLog>> ListTaskLogs(Conn& c, const std::string& run_id, int64_t limit, int64_t offset);
// In id order, those after `last_id`.
utils::Result<std::vector<TaskLog>> ListTaskLogsAfter(Conn& c, const std::string& run_id, int64_t last_id,
                                                      int64_t limit);

// Live task-type executions that are running, starting or pending.
utils::Result<std::vector<TaskExecution>> ListNonTerminalTaskExecutions(Conn& c);

// Start-up reconciliation: each returns the rows it changed. Runs in
// `except` (those whose end a full disk still holds) are left as they are.
int FailInterruptedWorkflowExecutions(Conn& c, const utils::Time& now, const model::RunError& error,
                                      const std::vector<std::string>& except = {});
int FailInterruptedWorkflowNodes(Conn& c, const utils::Time& now, const model::RunError& error,
                                 const std::vector<std::string>& except = {});
int64_t MaxTaskExecutionID(Conn& c);
// Live non-terminal executions with id <= last_id: (id, run id).
std::vector<std::pair<int64_t, std::string>> OpenTaskExecutionsUpTo(Conn& c, int64_t last_id);
// Whether the run logged anything strictly after `since`.
bool HasTaskLogAfter(Conn& c, const std::string& run_id, const utils::Time& since);
int FailTaskExecution(Conn& c, int64_t id, const utils::Time& now, const model::RunError& error);

}  // namespace db
