// Storage operations on tasks, categories, settings, MCP server rows,
// workflows and saved runs, over the process-wide handle. A task document
// is split on saving: the keys that lists and searches need become columns,
// the rest is stored encrypted with the local key. "Live" rows are those
// without deleted_at; store errors come back unchanged, a missing row as
// the not-found error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "utils/error.h"
#include "utils/json.h"

namespace db {

// Tasks.
utils::Result<void> SaveTask(std::string_view json);
// The document as JSON text (two-space indent, sorted keys): the decrypted
// body with the row's columns put back.
utils::Result<std::string> GetTask(std::string_view task_id);
// Live rows without encrypted_data, each with its live category, newest
// update first.
utils::Result<std::vector<Task>> GetAllTasks();
// GetAllTasks's rows in its order, read one at a time into one record that
// is handed to `each`.
utils::Result<void> ForEachTask(const std::function<utils::Result<void>(const Task&)>& each);
// As GetAllTasks without share_link; a non-empty text keeps rows whose title
// or description is LIKE %text% (its own % and _ act as wildcards).
utils::Result<std::vector<Task>> SearchTasks(std::string_view text);
utils::Result<std::string> CreateTask(std::string_view title);
utils::Result<bool> CheckTaskExistsUnscoped(std::string_view task_id);
utils::Result<bool> CheckRemoteTaskExists(std::string_view remote_id);
utils::Result<std::string> GetLocalTaskIDByRemote(std::string_view remote_id);
utils::Result<void> DeleteTask(std::string_view task_id);
utils::Result<void> UpdateTaskCategory(std::string_view task_id, std::optional<int64_t> category_id);
utils::Result<void> UpdateTaskConfigSchema(std::string_view task_id, std::string_view schema);
utils::Result<void> UpdateTaskShareLink(std::string_view task_id, std::string_view link);

// The config_schema column for a document's schema value (absent: null):
// a string that reads as a list of schema entries is stored normalised, any
// other string unchanged; other values are normalised when they read as a
// list, else stored empty.
std::string NormalizeConfigSchema(const utils::Json& value);

// Settings.
utils::Result<void> SetConfig(std::string_view key, std::string_view value, std::string_view description);
utils::Result<std::string> GetConfig(std::string_view key);

// Categories.
utils::Result<Category> CreateCategory(std::string_view name);
utils::Result<std::vector<Category>> GetCategories();
utils::Result<void> DeleteCategory(int64_t id);
utils::Result<void> UpdateCategory(int64_t id, std::string_view name);
// In one transaction: sort_order of ids[i] becomes i.
utils::Result<void> UpdateCategoryOrder(const std::vector<int64_t>& ids);
// Live tasks and live workflows in the category.
utils::Result<int64_t> CountTasksInCategory(int64_t id);
utils::Result<int64_t> CountWorkflowsInCategory(int64_t id);

// Task executions: keeps the `keep` newest live runs, removing older runs
// (deleted ones too) and their logs in one transaction.
utils::Result<void> CleanupOldTaskExecutions(size_t keep);
// Live executions per task id.
utils::Result<std::vector<std::pair<std::string, int64_t>>> CountTaskExecutionsByTask();
// Executions per workflow id.
utils::Result<std::vector<std::pair<std::string, int64_t>>> CountWorkflowExecutionsByWorkflow();
// The status of a run's first live execution row; nullopt while there is
// none. An empty task id matches a row of any task.
utils::Result<std::optional<model::RecordedStatus>> FindTaskExecutionStatus(std::string_view task_id,
                                                                            std::string_view run_id);
// For a saved task run's start-log rows: run id -> status of the run's live
// execution row of the saved run's task. Runs without one are left out.
utils::Result<std::map<std::string, model::RecordedStatus>> TaskRunLogStatuses(int64_t task_run_id);
// A run's newest log row at level "error", or its newest finisher row (the
// AI's answer, its error or its skip); only content and details are filled.
utils::Result<std::optional<TaskLog>> NewestTaskErrorLog(std::string_view task_id, std::string_view run_id);
utils::Result<std::optional<TaskLog>> NewestFinisherLog(std::string_view task_id, std::string_view run_id);

// MCP server rows. The version grows with every save and delete through
// these functions, so a reader can keep decoded rows until it moves.
utils::Result<void> SaveMCPServer(MCPServer& row);
utils::Result<std::vector<MCPServer>> GetAllMCPServers();
utils::Result<void> DeleteMCPServer(std::string_view key);
uint64_t MCPServersVersion();
// Sets the row's env to `new_env` only while it still holds `old_env`, so
// that rewriting a row in another form never undoes a save made meanwhile.
utils::Result<void> ReplaceMCPServerEnv(std::string_view key, std::string_view old_env, std::string_view new_env);

// Workflows.
utils::Result<void> SaveWorkflow(Workflow& row);
utils::Result<Workflow> GetWorkflow(std::string_view workflow_id);
utils::Result<std::vector<Workflow>> GetAllWorkflows();
utils::Result<void> DeleteWorkflow(std::string_view workflow_id);
// Any row, deleted ones included, holds this workflow id.
utils::Result<bool> CheckWorkflowExistsUnscoped(std::string_view workflow_id);
utils::Result<bool> CheckRemoteWorkflowExists(std::string_view remote_id);
utils::Result<std::string> GetLocalWorkflowIDByRemote(std::string_view remote_id);
utils::Result<void> UpdateWorkflowCategory(std::string_view workflow_id, std::optional<int64_t> category_id);
utils::Result<void> UpdateWorkflowShareLink(std::string_view workflow_id, std::string_view link);

// Saved runs with a schedule.
utils::Result<std::vector<TaskRun>> GetTaskRunsWithCron();
utils::Result<std::vector<WorkflowRun>> GetWorkflowRunsWithCron();

}  // namespace db
