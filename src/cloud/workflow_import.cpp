/*
 * Brings a shared workflow into the local store in one pass that can be undone. An earlier local
 * copy is looked up first, then the package is fetched, its private tasks are saved, and the
 * workflow comes last, since its nodes refer to those tasks. The saved map carries the task ids
 * from the task step to the node rewriting. ImportRun collects what to undo along the way, and its
 * destructor rolls back unless Succeeded was called, which covers each early return.
 */
#include "cloud/workflow_import.h"

#include <map>
#include <set>
#include <vector>

#include "cloud/workflow_share_service.h"
#include "core/db/database.h"
#include "core/db/repository.h"
#include "core/store/db_service.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/json_codec.h"
#include "utils/log.h"

namespace cloud {

using utils::Json;
using utils::Result;

namespace {

// A member of another type counts as absent: a numeric task_id reads as "" and is refused later.
std::string TextOr(const Json& obj, const char* key, std::string fallback = "") {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A list member as JSON text, else the text member beside it, else "".
std::string ListText(const Json& workflow, const char* list_key, const char* text_key) {
  if (auto it = workflow.find(list_key); it != workflow.end() && it->is_array()) return utils::DumpJson(*it);
  return TextOr(workflow, text_key);
}

// What one import changed, so that a failure can put it back.
class ImportRun {
 public:
  explicit ImportRun(store::DBService& db) : db_(db) {}
  ~ImportRun() {
    if (!done_) Rollback();
  }
  void Succeeded() { done_ = true; }

  // Stays empty when an earlier copy is overwritten, so rollback then deletes no workflow.
  std::string created_workflow;
  std::vector<std::string> new_tasks;
  // Tasks that existed before, with the stored documents they had.
  std::vector<std::pair<std::string, std::string>> overwritten;

 private:
  // Failures here are only logged and the work goes on, because a destructor has no caller to
  // report to and the remaining items still need undoing.
  void Rollback() {
    utils::Log("[Import Rollback] Import failed, cleaning up resources...");
    if (!created_workflow.empty()) {
      if (auto r = db_.DeleteWorkflow(created_workflow); !r)
        utils::Logf("[Import Rollback] Failed to delete workflow %s: %v", created_workflow, r.error());
      else
        utils::Logf("[Import Rollback] Deleted workflow %s", created_workflow);
    }
    for (const auto& id : new_tasks) {
      if (auto r = db_.DeleteTask(id); !r)
        utils::Logf("[Import Rollback] Failed to delete task %s: %v", id, r.error());
      else
        utils::Logf("[Import Rollback] Deleted task %s", id);
    }
    for (const auto& [id, text] : overwritten) {
      // The stored text goes back as it was, past the validators that
      // accepted it once.
      auto r = db::SaveTask(text);
      if (r) {
        auto doc = utils::ParseJson(text);
        std::string link = doc ? TextOr(*doc, "shareLink") : "";
        if (!link.empty()) r = db::UpdateTaskShareLink(id, link);
      }
      if (!r)
        utils::Logf("[Import Rollback] Failed to restore task %s: %v", id, r.error());
      else
        utils::Logf("[Import Rollback] Restored task %s", id);
    }
  }

  store::DBService& db_;
  bool done_ = false;
};

// The local copy of a workflow imported before, to be overwritten; empty
// when there is none.
Result<std::string> ExistingLocalCopy(store::DBService& db, const std::string& workflow_id) {
  std::string existing_id;
  // Without a remote id there is nothing to match, so the import creates a new workflow.
  if (!workflow_id.empty()) {
    auto exists = db.CheckRemoteWorkflowExists(workflow_id);
    if (!exists) return utils::Fail("Failed to check if workflow exists: " + exists.error().What());
    if (*exists) {
      auto id = db.GetLocalWorkflowIDByRemote(workflow_id);
      if (!id) return utils::Fail("Failed to get local workflow ID: " + id.error().What());
      existing_id = *id;
      utils::Logf("[Import] Workflow already exists locally (localID=%s, remoteID=%s), will sync and overwrite.",
                  existing_id, workflow_id);
    }
  }
  return existing_id;
}

// Saves one private task of the package under its own id, noting in `run`
// what to undo; a task seen before in the package is skipped.
Result<void> ImportPrivateTask(store::DBService& db, ImportRun& run, Json& element,
                               std::map<std::string, std::string>& saved) {
  const std::string task_id = TextOr(element, "task_id");
  utils::Logf("[Import] Processing private task: %s", task_id);
  if (task_id.empty()) return utils::Fail("Invalid shared workflow data: missing task_id for private task");
  // The id names the task's folders on this machine.
  if (!utils::IsPlainPathElement(task_id))
    return utils::Fail(utils::Format("Invalid shared workflow data: invalid task_id %q for private task", task_id));
  // The first element wins. Without this check a repeated new task would be found in the store and
  // noted as overwritten too, and rollback, which deletes first and restores afterwards, would
  // bring it back.
  if (saved.contains(task_id)) {
    utils::Logf("[Import] Private task %s duplicate in payload, skipping.", task_id);
    return {};
  }
  bool is_new = false;
  // Only a clear not-found makes the task new. Taking another read error for that would have
  // rollback delete a task that was there before.
  if (auto old = db.GetTask(task_id); old) {
    utils::Logf("[Import] Private task %s already exists, updating it.", task_id);
  } else if (db::IsNotFound(old.error())) {
    is_new = true;
  } else {
    return utils::Fail("Failed to read local task: " + old.error().What());
  }
  auto data_it = element.find("task_data");
  if (data_it == element.end() || !data_it->is_object())
    return utils::Fail(
        utils::Format("Invalid shared workflow data: missing or invalid task_data for task %s", task_id));
  // Noted before the save, so that a save that fails partway is undone as well.
  if (is_new) {
    run.new_tasks.push_back(task_id);
  } else {
    auto before = db::GetTask(task_id);
    if (!before) return utils::Fail("Failed to read local task: " + before.error().What());
    run.overwritten.emplace_back(task_id, std::move(*before));
  }

  Json& doc = *data_it;
  // The checked id replaces whatever taskId the document carried, so the stored task matches the
  // undo notes and the saved map.
  doc["taskId"] = task_id;
  std::string title = TextOr(element, "title");
  // The title inside task_data is not used: when the element has none, the task becomes "Imported
  // Task". An empty description, by contrast, leaves the document's own.
  doc["title"] = title.empty() ? "Imported Task" : title;
  if (std::string d = TextOr(element, "description"); !d.empty()) doc["description"] = d;
  // cron_expression wins when both spellings are text, even if it is empty; a value of another
  // type falls through to cronExpression.
  for (const char* key : {"cron_expression", "cronExpression"}) {
    if (auto c = element.find(key); c != element.end() && c->is_string()) {
      doc["cronExpression"] = *c;
      break;
    }
  }
  if (auto m = element.find("mcp_servers"); m != element.end() && m->is_string()) doc["mcpServers"] = *m;
  if (auto s = element.find("config_schema"); s != element.end() && !s->is_null()) doc["configSchema"] = *s;
  if (!doc.contains("steps")) doc["steps"] = Json::array();

  const std::string text = utils::DumpJson(doc);
  if (auto r = db.SaveTask(text); !r) {
    utils::Logf("[Import] Failed to save task %s: %v", task_id, r.error());
    return utils::Fail("Failed to save local task: " + r.error().What());
  }
  utils::Logf("[Import] Successfully saved task %s", task_id);
  // A task keeps its shared id, so key and value are equal; the node rewriting still goes through
  // the map.
  saved[task_id] = task_id;
  return {};
}

// Saves the workflow itself, new or over its earlier copy, pointing its
// local nodes at the saved private tasks. Returns the local id.
Result<std::string> SaveImportedWorkflow(store::DBService& db, ImportRun& run, const Json& workflow,
                                         const std::string& workflow_id, const std::string& existing_id,
                                         const std::map<std::string, std::string>& saved) {
  const std::string name = SharedWorkflowName(workflow, "");
  utils::Logf("[Import] Parsed nodesJSON length: %d, edgesJSON length: %d",
              ListText(workflow, "nodes", "nodes_json").size(), ListText(workflow, "edges", "edges_json").size());

  std::string local_id = existing_id;
  if (!local_id.empty()) {
    utils::Logf("[Import] Using existing local workflow ID: %s for sync update", local_id);
  } else {
    auto created = db.CreateWorkflow(name);
    if (!created) return utils::Fail("Failed to create local workflow: " + created.error().What());
    local_id = *created;
    // Noted at once, since building or saving the document can still fail and would leave the new
    // workflow behind.
    run.created_workflow = local_id;
    utils::Logf("[Import] Created new local workflow ID: %s", local_id);
  }

  // The document needs the local id, which is why the workflow is created before it is built.
  VELK_ASSIGN_OR_RETURN(Json doc, LocalWorkflowDocument(workflow, local_id, workflow_id, name));
  for (auto& node : doc["nodes"]) {
    if (!node.is_object() || !node.contains("data") || !node["data"].is_object()) continue;
    Json& data = node["data"];
    // Nodes from other sources, and local nodes whose task was not in the package, keep their ids.
    if (TextOr(data, "source") != "local") continue;
    auto found = saved.find(TextOr(data, "taskId"));
    if (found == saved.end()) continue;
    data["taskId"] = found->second;
    // A node may embed its task, whose id has to follow the node's.
    if (data.contains("task") && data["task"].is_object()) data["task"]["taskId"] = found->second;
  }
  // Read without a check, so LocalWorkflowDocument must leave a string in entryTaskId. An id
  // outside the package stays as it is.
  if (auto found = saved.find(doc["entryTaskId"].get<std::string>()); found != saved.end())
    doc["entryTaskId"] = found->second;
  const std::string text = utils::DumpJson(doc);
  if (auto r = db.SaveWorkflow(text); !r) return utils::Fail("Failed to save local workflow: " + r.error().What());
  return local_id;
}

}  // namespace

Result<std::string> ImportSharedWorkflow(store::DBService& db, const WorkflowShareService& share,
                                         const std::string& workflow_id, const std::string& share_key) {
  // Looked up before the request, so a failing store ends the import without a download.
  VELK_ASSIGN_OR_RETURN(const std::string existing_id, ExistingLocalCopy(db, workflow_id));

  auto package = share.GetSharedWorkflow(workflow_id, share_key);
  if (!package) return utils::Fail("Failed to get shared workflow: " + package.error().What());
  if (!package->is_object() || !package->contains("workflow") || !(*package)["workflow"].is_object())
    return utils::Fail("Invalid workflow data format");
  const Json& workflow = (*package)["workflow"];

  // Declared ahead of the first write; from here on a return before Succeeded rolls back.
  ImportRun run(db);
  std::vector<std::string> keys;
  for (auto it = package->begin(); it != package->end(); ++it) keys.push_back(it.key());
  utils::Logf("[Import] SharedData Keys: %v", keys);
  // A copy in which the tasks are edited, leaving the package as fetched. An absent or non-list
  // member means no private tasks, which is allowed.
  Json private_tasks = package->value("privateTasks", Json());
  if (!private_tasks.is_array()) private_tasks = Json::array();
  utils::Logf("[Import] %d private tasks in the shared workflow", private_tasks.size());

  std::map<std::string, std::string> saved;  // shared id -> local id
  for (auto& element : private_tasks) {
    // An element that is no object is skipped, whereas an object with a bad id or task_data fails
    // the whole import.
    if (!element.is_object()) continue;
    VELK_TRY(ImportPrivateTask(db, run, element, saved));
  }
  VELK_ASSIGN_OR_RETURN(const std::string local_id,
                        SaveImportedWorkflow(db, run, workflow, workflow_id, existing_id, saved));
  // Must come after the last save; any earlier, a failed workflow save would leave the imported
  // tasks in place.
  run.Succeeded();
  return local_id;
}

}  // namespace cloud
