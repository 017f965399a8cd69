/*
 * Builds the tool table of the task group and handles the calls that start a run and poll its
 * outcome. Rows binds each tool description to a handler, and RegisterTools hands that table to
 * the registrar. A run call returns an ID without waiting for the end; the agent passes it back
 * with the task ID, and the polling handler reads the recorded status and, for a finished run, the
 * newest matching log entry. Failed and unfinished runs are ordinary answers with a status field,
 * while errors are kept for bad arguments and failed lookups.
 */
#include "mcp/tools/task_tools.h"

#include <cctype>
#include <optional>

#include "core/db/database.h"
#include "core/db/repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "mcp/tools/mcp_management_tools.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"
#include "utils/text.h"

namespace mcp {

// The handlers bind to a copy of this object made during the call, so fields set on the original
// afterwards do not reach them. The services in that copy are raw pointers: they are not owned and
// must outlive the rows. Set up the fields, held_ends and market included, before calling this.
std::vector<ToolRow> TaskTools::Rows() const {
  const char* task_id_desc = "The unique identifier of the task. Type: string";
  constexpr const char* kNoRemote = "TaskRemoteService is not initialized";
  // The group object lives as long as the server; handlers hold a copy.
  auto self = std::make_shared<const TaskTools>(*this);
  // The management rows must go in first and the task rows after them, since registration follows
  // the order of this vector.
  std::vector<ToolRow> rows;
  // The group object here is a temporary that is gone after this statement. That works because its
  // handlers keep a copy of its fields. Without an MCP service these tools are left out
  // altogether, unlike the market tools, which stay listed and answer with an error when their
  // handler is missing.
  if (mcp_service) rows = MCPManagementTools{logger, mcp_service, db_service}.Rows();
  std::vector<ToolRow> own = {
      {{"task_run",
        "Run an RPA task flow silently by its ID. This will trigger the task execution in the background without "
        "opening the configuration dialog. The task will be sent to any available connected browser plugin. Returns "
        "run_id for result polling.",
        {{"task_id", "string", "The unique identifier of the task to run. Type: string", true},
         {"input_data", "string",
          "Optional JSON object containing initial input variables for the task flow. These values will override the "
          "default configSchema values.",
          false}}},
       BindTool(self, &TaskTools::HandleRunTask)},
      {{"task_run_result",
        "Poll task run result by task_id and run_id. Returns a JSON string containing 'status' (pending, success, "
        "failed), 'message', and 'result' (if success) or 'error' (if failed).",
        {{"task_id", "string", task_id_desc, true},
         {"run_id", "string", "The run_id returned by task_run. Type: string", true}}},
       BindTool(self, &TaskTools::HandleRunTaskResult)},
      {{"task_get",
        "Retrieve the complete JSON data of an RPA task workflow. The returned JSON contains all task fields: taskId "
        "(unique task identifier), title (task title), description (task description), schemaVersion (schema "
        "version), cronExpression (cron schedule expression), configSchema (configuration variable schema "
        "definition), steps (workflow nodes array, each node represents an automation operation step), targetUrl "
        "(target page URL), etc.",
        {{"task_id", "string",
          "The unique identifier of the task (corresponds to the taskId field in JSON). Type: string", true}}},
       BindTool(self, &TaskTools::HandleGetTask)},
      {{"task_save",
        "Save the complete RPA task workflow JSON data to the database. Updates if the task already exists, creates "
        "a new task otherwise. Sensitive data is automatically encrypted for storage.",
        {{"task_json", "string",
          "Complete task workflow JSON string, must contain the taskId field. Type: string (JSON format)", true}}},
       BindTool(self, &TaskTools::HandleSaveTask)},
      {{"task_local_search",
        "Search RPA task workflows by keyword in local database. Searches in task title and description. Returns a "
        "list of matching tasks, each containing taskId, title, description, updatedAt fields, sorted by update "
        "time in descending order.",
        {{"keyword", "string",
          "Keyword to search for in title or description. Returns all tasks if empty. Type: string (optional)",
          false}}},
       BindTool(self, &TaskTools::HandleSearchTasks)},
      {{"task_update_step",
        "Update a node (step) in an RPA task workflow by locating it via node ID and completely replacing it with "
        "new data. A node is an automation operation step in the task workflow (such as click, input, wait, etc.). "
        "This operation triggers real-time node display update in the frontend flow editor.",
        {{"task_id", "string", task_id_desc, true},
         {"target_step_id", "string", "The unique ID of the node (step) to update. Type: string", true},
         {"step_data", "string",
          "Complete node data for replacement. Type: string (JSON object format), must contain all required node "
          "fields such as id, action, locator, etc.",
          true}}},
       BindTool(self, &TaskTools::HandleUpdateTaskStep)},
      {{"task_insert_steps",
        "Insert one or more new nodes (steps) into an RPA task workflow. Nodes can be inserted before or after a "
        "reference node, or appended to the end of the workflow if no reference node is specified. A node is an "
        "automation operation step in the task workflow. This operation triggers real-time addition and display of "
        "new nodes in the frontend flow editor.",
        {{"task_id", "string", task_id_desc, true},
         {"reference_step_id", "string",
          "The ID of the reference node, new nodes will be inserted relative to this node. Type: string (optional), "
          "if empty, nodes will be appended to the end of the workflow",
          false},
         {"insert_position", "string",
          "Insertion position relative to the reference node. Type: string, allowed values: 'before' (insert before "
          "reference node) or 'after' (insert after reference node), default: 'after'",
          false},
         {"step_data_list", "string",
          "List of node data to insert. Type: string (JSON array format), each element in the array is a complete "
          "node object containing fields such as id, action, locator, etc.",
          true}}},
       BindTool(self, &TaskTools::HandleInsertTaskSteps)},
      {{"task_delete_steps",
        "Delete one or more nodes (steps) from an RPA task workflow. Batch deletion based on a list of node IDs. "
        "This operation triggers real-time removal of deleted nodes in the frontend flow editor.",
        {{"task_id", "string", task_id_desc, true},
         {"step_id_list", "string",
          "List of node IDs to delete. Type: string (JSON array format), array elements are string-type node IDs",
          true}}},
       BindTool(self, &TaskTools::HandleDeleteTaskSteps)},
      {{"task_create",
        "Create a new RPA task with the given name. Returns the generated unique task ID (24-character hex string).",
        {{"name", "string", "The name/title of the new task.", true}}},
       BindTool(self, &TaskTools::HandleCreateTask)},
      {{"task_market_search",
        "Search for tasks in the market. Returns a list of published tasks with metadata.",
        {{"keyword", "string", "Keyword to search for in title or description. Returns all tasks if empty.", false},
         {"category_id", "number", "Category ID to filter by. 0 or empty means all categories.", false},
         {"page", "number", "Page number for pagination. Default is 1.", false},
         {"page_size", "number", "Number of items per page. Default is 20.", false}}},
       OrUnavailable(market.search, kNoRemote)},
      {{"task_market_get",
        "Download a task from the market. Returns complete task data including steps, config schema, and metadata. "
        "The task will be saved locally if not already exists.",
        {{"task_id", "string", "The unique identifier of the task to download.", true},
         {"share_key", "string", "Optional share key for accessing private tasks.", false}}},
       OrUnavailable(market.get, kNoRemote)},
      {{"task_market_run",
        "Run a market task directly by remote task ID without importing it into local task list. Returns run_id for "
        "result polling.",
        {{"task_id", "string", "The remote task ID in market.", true},
         {"input_data", "string", "Optional JSON object containing initial input variables for the task flow.",
          false}}},
       OrUnavailable(market.run, kNoRemote)},
      {{"task_share",
        "Share a local task to the server for public or private distribution. Returns share_key for private "
        "sharing.",
        {{"task_id", "string", "The ID of the local task to share.", true},
         {"status", "string",
          "Sharing type: 'public' (share to market, requires review) or 'private' (generate share link).", true},
         {"config", "string", "Optional JSON object containing configSchema array for task input variables.", false}}},
       OrUnavailable(market.share, kNoRemote)},
  };
  // own is not used again, so its rows are moved rather than copied, descriptions and handlers
  // included.
  rows.insert(rows.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return rows;
}

// Works on the rows as they stand at this moment; a later change to the fields needs a new
// registration to take effect.
void TaskTools::RegisterTools(ToolRegistrar& registrar) const { AddTools(registrar, Rows()); }

// ---- run tools ----

utils::Result<CallToolResult> TaskTools::HandleRunTask(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  // input_data may be an object or text holding one. Missing, null and empty text all give JSON
  // null, which means no input and is not an error; text such as "[1]" is refused because it is
  // not an object.
  auto input = ParseOptionalJSONObject(req.arguments, "input_data");
  if (!input) return Err(utils::Format("Invalid input_data JSON: %v", input.error()));
  // Logs only whether input was given, not the values, which may hold the user's own data.
  logger->Logf("[TaskTools] run_task: running task %s silently, inputData=%v", task_id, !input->is_null());
  // The runner may be absent, yet the tool is still listed. Since this check follows the argument
  // checks, a bad argument is reported first; the pointer must not be used above this line.
  if (!task_service) return Err("TaskService is not initialized");
  // Starts the run and comes back with its ID. Success here says that the run was triggered, not
  // how it ends; that is what the polling handler is for.
  auto run_id = task_service->RunTaskWithState(task_id, *input, {});
  if (!run_id) {
    logger->Logf("[TaskTools] run_task failed: %v", run_id.error());
    return Err(utils::Format("Failed to run task: %v", run_id.error()));
  }
  logger->Logf("[TaskTools] run_task: task %s triggered successfully, runID=%s", task_id, *run_id);
  // An empty run ID leaves nothing to poll with, so the answer leaves out the hint about
  // task_run_result.
  if (run_id->empty()) return Ok(utils::Format("Task %s triggered successfully", task_id));
  return Ok(utils::Format(
      "Task triggered successfully. task_id=%s, run_id=%s. Please call task_run_result with task_id and run_id to "
      "poll for final result.",
      task_id, *run_id));
}

// Both IDs are needed, as the status and the log entries are looked up by the pair. One call does
// one lookup and returns at once; repeating it is up to the agent.
utils::Result<CallToolResult> TaskTools::HandleRunTaskResult(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  std::string run_id = RequiredString(req.arguments, "run_id");
  if (run_id.empty()) return Err("run_id is required and must be a non-empty string");
  // The lookups below are free functions that use the process-wide database rather than
  // db_service, so a usable db_service does not replace this check.
  if (!db::Handle()) return Err("database is not initialized");

  // Shared by two cases: no recorded status for the IDs, and a status that is neither a failure
  // nor a success. The agent cannot tell an unknown run ID from a run still under way, which is
  // why the message names both.
  const utils::Json pending = {{"message", "Task is still running or not found. Please wait."},
                               {"status", model::Format(model::RunStatus::kPending)}};
  // Two layers to unwrap: the outer result says whether the query worked, the inner optional
  // whether a status was found. Only the first is an error.
  auto status = logger::ReadTaskRunStatus(held_ends, task_id, run_id);
  if (!status) {
    logger->Logf("[TaskTools] task_run_result query execution failed: %v", status.error());
    return Err(utils::Format("Failed to query task execution: %v", status.error()));
  }
  if (!*status) return Ok(utils::DumpJson(pending));
  const model::RecordedStatus& stored = **status;
  // Matches the stored word without regard to case and is empty for a word the model does not
  // know. Such a word fails both tests below and ends as pending.
  const std::optional<model::RunStatus> known = stored.KnownAnyCase();

  // A failed run is still a successful tool call: the answer is Ok with status failed, so the
  // agent can read the reason. Err is returned here only if the log query fails.
  if (known && model::IsFailed(*known)) {
    auto log = db::NewestTaskErrorLog(task_id, run_id);
    if (!log) {
      logger->Logf("[TaskTools] task_run_result query run error failed: %v", log.error());
      return Err(utils::Format("Failed to query run error: %v", log.error()));
    }
    // Quotes the status word as stored, while the status field of the answer uses the model's
    // fixed word for failure. Callers should compare the field, not this text.
    std::string text =
        utils::Format("Task execution failed. status=%s, task_id=%s, run_id=%s", stored.Word(), task_id, run_id);
    // A failed run may have no error log; the text then ends after the run ID.
    if (*log) {
      // Both parts are trimmed first so that blanks count as empty. Content "click failed" with
      // details "no element" adds ", error=click failed, details=no element"; with blank details
      // it adds ", error=click failed"; with both blank it adds nothing.
      std::string content = utils::Trim((*log)->content), details = utils::Trim((*log)->details);
      if (!details.empty())
        text += utils::Format(", error=%s, details=%s", content, details);
      else if (!content.empty())
        text += utils::Format(", error=%s", content);
    }
    return Ok(utils::DumpJson(utils::Json{
        {"error", text}, {"message", "Task execution failed"}, {"status", model::Format(model::RunStatus::kFailed)}}));
  }
  // The result of a successful run is read from its newest finisher log. As with a failed run, a
  // missing log is allowed and only a failed query is an error.
  if (known && model::IsSucceeded(*known)) {
    auto log = db::NewestFinisherLog(task_id, run_id);
    if (!log) {
      logger->Logf("[TaskTools] task_run_result query finish result failed: %v", log.error());
      return Err(utils::Format("Failed to query finish result: %v", log.error()));
    }
    // Stays empty if there is no finisher log, which leads to the answer without a result.
    std::string result;
    if (*log) {
      // Details take precedence and content is the fallback. Details of "  " and content "42" give
      // "42", because trimming comes before the empty test.
      result = utils::Trim((*log)->details);
      if (result.empty()) result = utils::Trim((*log)->content);
    }
    // The result key is left out here rather than sent empty, so callers must expect success
    // without it. The message says that no string was returned.
    if (result.empty())
      return Ok(utils::DumpJson(utils::Json{{"message", "Task completed successfully (no string result returned)"},
                                            {"status", model::Format(model::RunStatus::kSuccess)}}));
    return Ok(utils::DumpJson(utils::Json{{"message", "Task completed successfully"},
                                          {"result", result},
                                          {"status", model::Format(model::RunStatus::kSuccess)}}));
  }
  // Reached by a recorded status that is neither failed nor succeeded. The answer is the same as
  // for a missing record, so the agent keeps polling.
  return Ok(utils::DumpJson(pending));
}

}  // namespace mcp
