/*
 * Answers an agent's calls on stored workflows: checks the arguments, asks the workflow store or
 * the debug service, and turns what comes back into text. Rows pairs each tool's description with
 * the handler that serves it, and RegisterTools hands those pairs to the registrar. Running takes
 * two tools: HandleRunWorkflow starts a run and gives out its run id, and HandleRunWorkflowResult
 * takes that id with the workflow id and is called again until "finished" is true. The market and
 * sharing rows have no handler here and take theirs from the market field.
 */
#include "mcp/tools/workflow_tools.h"

#include <optional>

#include "core/db/database.h"
#include "core/db/repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"
#include "utils/text.h"

namespace mcp {

// Binds the handlers to a copy of this object, held by shared pointer, so the rows stay usable
// after the original is gone. A field changed after this call does not reach rows already built.
// The copy shares the raw pointers, so the store, the debug service and the held run ends must
// outlive every row.
std::vector<ToolRow> WorkflowTools::Rows() const {
  // Two texts because the cloud tools lean on two clients: the market search on the remote task
  // service; get, run and share on the share service.
  constexpr const char* kNoRemote = "TaskRemoteService is not initialized";
  constexpr const char* kNoShare = "WorkflowShareService is not initialized";
  auto self = std::make_shared<const WorkflowTools>(*this);
  return {
      {{"workflow_run",
        "Run an RPA workflow silently by its ID. This will trigger the workflow execution in the background without "
        "debug mode. Returns run_id for tracking.",
        {{"workflow_id", "string", "The unique identifier of the workflow to run.", true},
         {"inputs", "string",
          "Optional JSON object containing initial input variables for the workflow. These values will override the "
          "default configSchema values.",
          false}}},
       BindTool(self, &WorkflowTools::HandleRunWorkflow)},
      {{"workflow_get",
        "Retrieve the complete JSON data of an RPA workflow by its ID. Returns workflow metadata, nodes, edges, and "
        "all configuration.",
        {{"workflow_id", "string", "The unique identifier of the workflow (workflowId).", true}}},
       BindTool(self, &WorkflowTools::HandleGetWorkflow)},
      {{"workflow_search",
        "Search RPA workflows by keyword. Searches in workflow name and description. Returns a list of matching "
        "workflows with metadata, sorted by update time in descending order.",
        {{"keyword", "string", "Keyword to search for in name or description. Returns all workflows if empty.",
          false}}},
       BindTool(self, &WorkflowTools::HandleSearchWorkflows)},
      {{"workflow_save",
        "Save or update an RPA workflow. Creates a new workflow if it doesn't exist, updates if it does. The workflow "
        "JSON must contain a workflowId field.",
        {{"workflow_json", "string",
          "Complete workflow JSON string containing workflowId, name, description, nodes (array), edges (array), and "
          "optional cronExpression.",
          true}}},
       BindTool(self, &WorkflowTools::HandleSaveWorkflow)},
      {{"workflow_create",
        "Create a new RPA workflow with the given name. Returns the generated unique workflow ID.",
        {{"name", "string", "The name of the new workflow.", true}}},
       BindTool(self, &WorkflowTools::HandleCreateWorkflow)},
      {{"workflow_delete",
        "Delete an existing RPA workflow by its ID.",
        {{"workflow_id", "string", "The unique identifier of the workflow to delete.", true}}},
       BindTool(self, &WorkflowTools::HandleDeleteWorkflow)},
      {{"workflow_market_search",
        "Search for workflows in the market. Returns a list of published workflows with metadata.",
        {{"keyword", "string", "Keyword to search for in title or description. Returns all workflows if empty.", false},
         {"category_id", "number", "Category ID to filter by. 0 or empty means all categories.", false},
         {"page", "number", "Page number for pagination. Default is 1.", false},
         {"page_size", "number", "Number of items per page. Default is 20.", false}}},
       OrUnavailable(market.search, kNoRemote)},
      {{"workflow_market_get",
        "Download a workflow from the market. Returns complete workflow data including nodes, edges, and private "
        "tasks. Requires authentication.",
        {{"workflow_id", "string", "The unique identifier of the workflow to download.", true},
         {"share_key", "string", "Optional share key for accessing private workflows.", false}}},
       OrUnavailable(market.get, kNoShare)},
      {{"workflow_market_run",
        "Run a market workflow directly by remote workflow ID. It imports to a temporary local workflow, starts "
        "execution, and auto-cleans temporary workflow after completion.",
        {{"workflow_id", "string", "The remote workflow ID in market.", true},
         {"share_key", "string", "Optional share key for accessing private workflows.", false},
         {"inputs", "string", "Optional JSON object containing initial input variables for the workflow.", false}}},
       OrUnavailable(market.run, kNoShare)},
      {{"workflow_run_result",
        "Poll workflow run result by workflow_id and run_id. Returns current execution progress including completed "
        "and running nodes. If the workflow has not finished yet, returns progress info and the caller should retry "
        "after 5 seconds.",
        {{"workflow_id", "string", "The unique identifier of the workflow.", true},
         {"run_id", "string", "The run_id returned by workflow_run.", true}}},
       BindTool(self, &WorkflowTools::HandleRunWorkflowResult)},
      {{"workflow_share",
        "Share a local workflow to the server for public or private distribution. Returns share_key for private "
        "sharing.",
        {{"workflow_id", "string", "The ID of the local workflow to share.", true},
         {"status", "string",
          "Sharing type: 'public' (share to market, requires review) or 'private' (generate share link).", true}}},
       OrUnavailable(market.share, kNoShare)},
  };
}

// Lowers both sides and looks for a plain substring, so "REPORT" is found in "Daily Report" at
// offset 6. An empty part matches any text; the search tool tests for an empty keyword itself
// before it calls this.
bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  return utils::Lower(text).find(utils::Lower(part)) != std::string::npos;
}

// Each call builds a fresh set of rows with its own copy of the object, so registering on two
// registrars shares no bound state beyond what the fields point to.
void WorkflowTools::RegisterTools(ToolRegistrar& registrar) const { AddTools(registrar, Rows()); }

namespace {

// workflow_run's inputs: an object as it is; a non-blank text decoded as
// an object (null meaning none); anything else means none.
utils::Result<utils::Json> RunInputs(const utils::Json& args) {
  auto it = args.find("inputs");
  if (it == args.end()) return utils::Json();
  if (it->is_object()) return *it;
  // A number, a boolean, an array or a JSON null is dropped without an error, and the run starts
  // as if no inputs were given. Only a text that fails to decode stops the call.
  if (!it->is_string()) return utils::Json();
  const auto& text = it->get_ref<const std::string&>();
  // Blank text is no JSON value, so it is taken as "no inputs" before the decoder could turn it
  // down.
  if (IsBlank(text)) return utils::Json();
  return DecodeObjectText(text);
}

// One node's entry in the progress lists. "nodeId" and "status" are present in each entry;
// "taskId" and "error" are left out when empty, so a reader must test for the key and not for an
// empty text.
utils::Json Progress(const db::WorkflowNodeExecution& n) {
  utils::Json j = {{"nodeId", n.node_id}};
  if (!n.task_id.empty()) j["taskId"] = n.task_id;
  j["status"] = n.status;
  if (!n.error.empty()) j["error"] = n.error;
  return j;
}

}  // namespace

// Starts a run and answers with its id, without reading any progress. Arguments and inputs are
// checked before the service is, so a malformed call gets its own error even where no debug
// service is set.
utils::Result<CallToolResult> WorkflowTools::HandleRunWorkflow(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string workflow_id = RequiredString(req.arguments, "workflow_id");
  if (workflow_id.empty()) return Err("workflow_id is required and must be a non-empty string");
  auto inputs = RunInputs(req.arguments);
  if (!inputs) return Err(utils::Format("Invalid inputs JSON: %v", inputs.error()));
  // Logs only whether inputs were given, not their values.
  logger->Logf("[WorkflowTools] workflow_run: running workflow %s, inputs=%v", workflow_id, !inputs->is_null());
  if (!workflow_debug_service) return Err("WorkflowDebugService is not initialized");
  auto run_id = workflow_debug_service->RunWorkflow(workflow_id, *inputs);
  if (!run_id) {
    logger->Logf("[WorkflowTools] workflow_run failed: %v", run_id.error());
    return Err(utils::Format("Failed to run workflow: %v", run_id.error()));
  }
  logger->Logf("[WorkflowTools] workflow_run: workflow %s triggered successfully, runID=%s", workflow_id, *run_id);
  // Both ids are repeated in the message and as fields, since workflow_run_result refuses a call
  // that lacks either one.
  return Ok(utils::DumpJsonIndent(utils::Json{
      {"message", utils::Format("Workflow triggered successfully. workflow_id=%s, run_id=%s. Please call "
                                "workflow_run_result with workflow_id and run_id to poll for progress and final "
                                "result.",
                                workflow_id, *run_id)},
      {"run_id", *run_id},
      {"success", true},
      {"workflow_id", workflow_id},
  }));
}

// Builds one progress report from the run's record and its node records, read afresh on each call.
// The run's own status decides "finished" and which message is given; the node records fill the
// lists and counts, and can add an error to a run that ended well.
utils::Result<CallToolResult> WorkflowTools::HandleRunWorkflowResult(const CallContext&,
                                                                     const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string workflow_id = RequiredString(req.arguments, "workflow_id");
  if (workflow_id.empty()) return Err("workflow_id is required and must be a non-empty string");
  std::string run_id = RequiredString(req.arguments, "run_id");
  if (run_id.empty()) return Err("run_id is required and must be a non-empty string");
  if (!db::Handle()) return Err("database is not initialized");

  // Three outcomes to keep apart: a failed read, a good read that found no run, and a run. Hence
  // the double dereference further down, once for the result and once for the optional.
  auto execution = logger::ReadWorkflowRun(held_ends, run_id);
  if (!execution) {
    logger->Logf("[WorkflowTools] workflow_run_result query execution failed: %v", execution.error());
    return Err(utils::Format("Failed to query workflow execution: %v", execution.error()));
  }
  // A run that belongs to another workflow is answered just like one that is not there. The answer
  // is a normal one with status pending, not an error, so a poll made before the run is recorded
  // can simply be repeated. A mistyped run_id therefore looks the same as a run not yet recorded.
  if (!*execution || (*execution)->workflow_id != workflow_id) {
    return Ok(utils::DumpJsonIndent(utils::Json{
        {"finished", false},
        {"message", "Workflow execution not found yet. Please retry after 5 seconds."},
        {"run_id", run_id},
        {"status", model::Format(model::RunStatus::kPending)},
        {"workflow_id", workflow_id},
    }));
  }
  const db::WorkflowExecution& ex = **execution;

  auto rows = logger::ReadWorkflowNodeRuns(held_ends, run_id);
  // A failed read of the node records does not fail the call: the lists stay empty and total_nodes
  // is 0, while the run's own status is still told.
  std::vector<db::WorkflowNodeExecution> nodes = rows ? std::move(*rows) : std::vector<db::WorkflowNodeExecution>();

  utils::Json completed = utils::Json::array(), running = utils::Json::array(), failed = utils::Json::array();
  // Sorts the nodes into three lists by status, queued ones counting as running. A node whose
  // status fits none of the tests is in no list but still counts in total_nodes: of 5 nodes with 2
  // succeeded, 1 queued, 1 failed and 1 of another status, the lists hold 2, 1 and 1 and the total
  // is 5.
  for (const auto& n : nodes) {
    if (model::IsSucceeded(n.status))
      completed.push_back(Progress(n));
    else if (n.status == model::RunStatus::kRunning || n.status == model::RunStatus::kQueued)
      running.push_back(Progress(n));
    else if (model::IsFailed(n.status))
      failed.push_back(Progress(n));
  }
  // A status with no known value leaves this empty, which makes both flags below false: the run is
  // reported as still running, with its status passed on as stored.
  const std::optional<model::RunStatus> end = ex.status.KnownAnyCase();
  const bool failure = end && model::IsFailed(*end);
  const bool finished = end && model::IsFinished(*end);

  utils::Json answer = {
      {"workflow_id", workflow_id},  {"run_id", run_id}, {"status", ex.status}, {"finished", finished},
      {"total_nodes", nodes.size()},
  };
  // The counts are taken before the lists are moved into the answer; after the moves the lists
  // could no longer be relied on for their sizes.
  const size_t n_completed = completed.size(), n_running = running.size(), n_failed = failed.size();
  answer["completed_nodes"] = std::move(completed);
  answer["running_nodes"] = std::move(running);
  answer["error_nodes"] = std::move(failed);
  // "finished" is tested first, so the failure branch is reached only by a run that is both
  // finished and failed. Failed nodes alone do not end the polling: they are counted in the
  // message while the run goes on.
  if (!finished) {
    answer["message"] = utils::Format(
        "Workflow is still running. %d nodes completed, %d nodes running, %d nodes failed. Please call "
        "workflow_run_result again after 5 seconds.",
        n_completed, n_running, n_failed);
  } else if (failure) {
    answer["error"] = ex.error;
    answer["last_node_id"] = ex.last_node_id;
    answer["message"] = utils::Format("Workflow execution %s. Error: %s", ex.status.Word(), ex.error);
  } else {
    // Stored output that parses as JSON goes in as a value, anything else as a plain string:
    // {"n":1} becomes an object, the bare text done becomes "done". With no stored output the
    // "output" key is left out.
    if (!ex.output_data.empty()) {
      auto parsed = utils::ParseJson(ex.output_data);
      answer["output"] = parsed ? *parsed : utils::Json(ex.output_data);
    }
    if (n_failed == 0) {
      answer["message"] = utils::Format("Workflow execution completed successfully. %d nodes executed.", n_completed);
    } else {
      // The run went on past a failed task to its end: its output stands,
      // and the failure is told beside it.
      answer["error"] = ex.error;
      answer["message"] = utils::Format("Workflow execution completed, but %d of its nodes failed: %s", n_failed,
                                        ex.error.empty() ? std::string("see error_nodes") : ex.error);
    }
  }
  // A name-to-value map: keys in byte order, the stored output's as well.
  return Ok(utils::DumpJsonIndent(utils::SortedKeys(answer)));
}

// Answers with the workflow as compact JSON, unlike the indented answers of the search and run
// tools. Uses db_service without a test, as the search, save, create and delete handlers do, so it
// must be set before any of them is called.
utils::Result<CallToolResult> WorkflowTools::HandleGetWorkflow(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string workflow_id = RequiredString(req.arguments, "workflow_id");
  if (workflow_id.empty()) return Err("workflow_id is required");
  logger->Logf("[WorkflowTools] workflow_get: fetching workflow %s", workflow_id);
  auto wf = db_service->GetWorkflow(workflow_id);
  if (!wf) {
    logger->Logf("[WorkflowTools] workflow_get failed: %v", wf.error());
    return Err(utils::Format("Failed to get workflow: %v", wf.error()));
  }
  return Ok(utils::DumpJson(model::ToJson(*wf)));
}

// Reads all workflows and filters them here, by name or description. Matches keep the order in
// which GetAllWorkflows gave them; nothing is sorted in this handler.
utils::Result<CallToolResult> WorkflowTools::HandleSearchWorkflows(const CallContext&,
                                                                   const CallToolRequest& req) const {
  std::string keyword = StringArg(req.arguments, "keyword").value_or("");
  logger->Logf("[WorkflowTools] workflow_search: keyword=%s", keyword);
  auto all = db_service->GetAllWorkflows();
  if (!all) {
    logger->Logf("[WorkflowTools] workflow_search failed: %v", all.error());
    return Err(utils::Format("Failed to search workflows: %v", all.error()));
  }
  // No keyword answers the whole list (an empty one as []); a keyword that
  // matches nothing answers null.
  utils::Json list = keyword.empty() ? utils::Json::array() : utils::Json();
  size_t total = 0;
  for (const auto& w : *all) {
    if (!keyword.empty() && !ContainsIgnoreCase(w.name, keyword) && !ContainsIgnoreCase(w.description, keyword))
      continue;
    list.push_back(ToJson(w));
    // Counts the matches, not the stored workflows: one hit among three gives a total of 1.
    ++total;
  }
  return Ok(utils::DumpJsonIndent(utils::Json{{"workflows", std::move(list)}, {"total", total}}));
}

// Parses the document only to check its shape and to find the id for the log and the answer. What
// goes to the store is the agent's own text, not a rewritten form of it.
utils::Result<CallToolResult> WorkflowTools::HandleSaveWorkflow(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string text = RequiredString(req.arguments, "workflow_json");
  if (text.empty()) return Err("workflow_json is required");
  auto doc = utils::ParseJson(text);
  if (!doc) return Err(utils::Format("Invalid workflow JSON: %v", doc.error()));
  std::string workflow_id;
  if (doc->is_object()) {
    // A null workflowId is treated as absent and ends in the "must contain" error below; a number
    // or another type gets a type error that names the field.
    if (auto it = doc->find("workflowId"); it != doc->end() && !it->is_null()) {
      if (!it->is_string())
        return Err(utils::Format("Invalid workflow JSON: %v", utils::TypeMismatch("workflowId", *it, "a string")));
      workflow_id = it->get<std::string>();
    }
  } else if (!doc->is_null()) {
    return Err(utils::Format("Invalid workflow JSON: %v", utils::TypeMismatch(*doc, "a workflow object")));
  }
  // Catches four cases at once: a null document, no workflowId, a null one and an empty one.
  // Nothing has been stored by then.
  if (workflow_id.empty()) return Err("workflow_json must contain a workflowId field");
  logger->Logf("[WorkflowTools] workflow_save: saving workflow %s", workflow_id);
  if (auto r = db_service->SaveWorkflow(text); !r) {
    logger->Logf("[WorkflowTools] workflow_save failed: %v", r.error());
    return Err(utils::Format("Failed to save workflow: %v", r.error()));
  }
  return Ok(utils::Format("Workflow %s saved successfully", workflow_id));
}

// Answers with the bare id and no JSON around it, so the text can be passed on as the workflow_id
// of the other tools.
utils::Result<CallToolResult> WorkflowTools::HandleCreateWorkflow(const CallContext&,
                                                                  const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string name = RequiredString(req.arguments, "name");
  if (name.empty()) return Err("name is required");
  logger->Logf("[WorkflowTools] workflow_create: creating workflow %s", name);
  auto id = db_service->CreateWorkflow(name);
  if (!id) {
    logger->Logf("[WorkflowTools] workflow_create failed: %v", id.error());
    return Err(utils::Format("Failed to create workflow: %v", id.error()));
  }
  return Ok(*id);
}

// Does not look the workflow up first, so an id that the store does not know gets whatever
// DeleteWorkflow reports for it. The success text repeats the id as it was given.
utils::Result<CallToolResult> WorkflowTools::HandleDeleteWorkflow(const CallContext&,
                                                                  const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string workflow_id = RequiredString(req.arguments, "workflow_id");
  if (workflow_id.empty()) return Err("workflow_id is required");
  logger->Logf("[WorkflowTools] workflow_delete: deleting workflow %s", workflow_id);
  if (auto r = db_service->DeleteWorkflow(workflow_id); !r) {
    logger->Logf("[WorkflowTools] workflow_delete failed: %v", r.error());
    return Err(utils::Format("Failed to delete workflow: %v", r.error()));
  }
  return Ok(utils::Format("Workflow %s deleted successfully", workflow_id));
}

}  // namespace mcp
