// The service-level entry to stored tasks, categories, settings, MCP servers
// and workflows, held by the routes, the MCP tools and the other services.
// On top of the repository it validates before saving, hands out typed
// documents and list rows, keeps the AI settings encrypted and reaches the
// MCP server registry. It keeps no data of its own; every call goes to the
// database, from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "core/model/task_definition.h"
#include "core/model/workflow_data.h"
#include "core/store/cron_service_interface.h"
#include "core/store/mcp_service_interface.h"
#include "utils/error.h"
#include "utils/json.h"

namespace store {

// One row of the task list.
struct TaskMetadata {
  int64_t id = 0;
  std::string task_id;
  std::string title;
  std::string schema_version;
  std::string description;
  std::string cron_expression;
  utils::Json config_schema;  // the stored schema read as JSON, else null
  std::string remote_task_id;
  std::string share_link;
  std::optional<int64_t> category_id;
  std::string category_name;
  std::string created_at;  // list time: "2025-03-07 14:05:09"
  std::string updated_at;
  int64_t run_count = 0;
};

// One row of the workflow list.
struct WorkflowMetadata {
  int64_t id = 0;
  std::string workflow_id;
  std::string name;
  std::string description;
  std::string cron_expression;
  std::string entry_task_id;
  std::optional<int64_t> category_id;
  std::string category_name;
  std::string created_at;
  std::string updated_at;
  std::string remote_workflow_id;
  std::string share_link;
  int64_t run_count = 0;
};

struct TaskCategory {
  int64_t id = 0;
  std::string name;
};

struct CategoryUsage {
  int64_t tasks = 0;
  int64_t workflows = 0;
};

// An MCP server entry as the UI lists and sends it.
struct MCPServerDTO {
  std::string key;
  std::string name;
  std::string type;
  std::string command;
  std::string url;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  utils::Json tools;  // the server's tool list, null when unknown
  bool enabled = false;
};

// The row as the list answers it, appended to `out` as JSON text: a list of
// ten thousand rows is written without a tree per row. ToJson gives the
// same bytes as a value; one key table writes both.
void AppendJson(std::string& out, const TaskMetadata& m);
utils::Json ToJson(const TaskMetadata& m);
utils::Json ToJson(const WorkflowMetadata& m);
utils::Json ToJson(const TaskCategory& c);
utils::Json ToJson(const MCPServerDTO& d);
// The listing form of an entry; its tools text decoded (null when empty or
// not JSON).
MCPServerDTO ToMCPServerDTO(const std::string& key, const config::MCPConfig& c);
utils::Result<void> ReadJson(const utils::Json& v, MCPServerDTO& out);

class DBService {
 public:
  // Both set once by the composition root before any call.
  void SetCronService(CronServiceInterface* cron) { cron_service_ = cron; }
  void SetMCPService(MCPServiceInterface* mcp) { mcp_service_ = mcp; }

  // Tasks.
  // The checks SaveTask makes before storing: the document, its steps and its cron.
  utils::Result<void> CheckTask(std::string_view json);
  utils::Result<void> SaveTask(std::string_view json);
  utils::Result<model::TaskDefinition> GetTask(std::string_view task_id);
  utils::Result<model::TaskDefinition> CreateTask(std::string_view title);
  utils::Result<std::vector<TaskMetadata>> GetAllTasks();
  // GetAllTasks as a JSON array, each row as AppendJson writes it, appended
  // to `out` row by row: ten thousand tasks are never held as records.
  utils::Result<void> AppendTaskList(std::string& out);
  utils::Result<std::vector<db::Task>> SearchTasks(std::string_view text);
  utils::Result<void> DeleteTask(std::string_view task_id);
  utils::Result<bool> CheckRemoteTaskExists(std::string_view remote_id);
  utils::Result<std::string> GetLocalTaskIDByRemote(std::string_view remote_id);
  utils::Result<void> UpdateTaskCategory(std::string_view task_id, std::optional<int64_t> category_id);
  utils::Result<void> UpdateTaskShareLink(std::string_view task_id, std::string_view link);
  // True when any task row, deleted ones included, has this id.
  utils::Result<bool> UnscopedGetTask(std::string_view task_id);
  // A text value is stored as it is; any other value as its JSON text.
  utils::Result<void> UpdateTaskConfigSchema(std::string_view task_id, const utils::Json& value);

  // Settings.
  utils::Result<void> SetConfig(std::string_view key, std::string_view value, std::string_view description);
  utils::Result<std::string> GetConfig(std::string_view key);
  // Stores the AI providers' settings object encrypted with the local key.
  utils::Result<void> SaveAIConfig(const utils::Json& config);
  // The AI providers' settings, plain: an empty object without a row; the
  // command-line agents are added where the stored object lacks them.
  utils::Result<utils::Json> GetAIConfig();
  utils::Result<void> SaveRecorderAIProvider(std::string_view name);
  // "deepseek" when no value can be read.
  std::string GetRecorderAIProvider();

  // Categories.
  utils::Result<TaskCategory> CreateCategory(std::string_view name);
  utils::Result<std::vector<TaskCategory>> GetCategories();
  utils::Result<void> UpdateCategory(int64_t id, std::string_view name);
  utils::Result<void> UpdateCategoryOrder(const std::vector<int64_t>& ids);
  // Removes the category for good, without looking at its users.
  utils::Result<void> DeleteCategory(int64_t id);
  utils::Result<CategoryUsage> GetCategoryUsageCount(int64_t id);

  // MCP servers, through the registry.
  utils::Result<void> AddMCPServer(std::string_view json);
  utils::Result<void> AddMCPServerData(const MCPServerDTO& server);
  utils::Result<void> UpdateMCPServer(std::string_view json);
  utils::Result<void> DeleteMCPServer(std::string_view key);
  utils::Result<std::vector<MCPServerDTO>> GetAllMCPServers();

  // Workflows.
  utils::Result<void> SaveWorkflow(std::string_view json);
  utils::Result<void> SaveWorkflowData(const model::WorkflowData& workflow);
  utils::Result<model::WorkflowData> GetWorkflow(std::string_view workflow_id);
  utils::Result<std::vector<WorkflowMetadata>> GetAllWorkflows();
  // Stores an empty workflow under a new id and returns the id.
  utils::Result<std::string> CreateWorkflow(std::string_view name);
  // Stores a copy under a new id and returns the id.
  utils::Result<std::string> CopyWorkflow(std::string_view workflow_id);
  utils::Result<void> DeleteWorkflow(std::string_view workflow_id);
  utils::Result<bool> CheckRemoteWorkflowExists(std::string_view remote_id);
  utils::Result<std::string> GetLocalWorkflowIDByRemote(std::string_view remote_id);
  utils::Result<void> UpdateWorkflowCategory(std::string_view workflow_id, std::optional<int64_t> category_id);
  utils::Result<void> UpdateWorkflowShareLink(std::string_view workflow_id, std::string_view link);

 private:
  utils::Result<std::string> NewWorkflowID();

  std::atomic<CronServiceInterface*> cron_service_{nullptr};
  std::atomic<MCPServiceInterface*> mcp_service_{nullptr};
};

}  // namespace store
