/*
 * Validates, stores, backs up and restores workflow documents. Most calls pass straight to the
 * database service; saving first runs the validator. A backup writes the stored workflow into a
 * folder of its own below the app config directory. A restore reads such a file, makes sure it
 * belongs to the requested workflow, saves it and only then publishes the update event. Both turn
 * the caller's ids into paths, so the ids are checked before a file is touched.
 */
#include "workflow/workflow_service.h"

#include <cctype>
#include <filesystem>

#include "core/config/config.h"
#include "core/eventbus/bus.h"
#include "core/validator/validator.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"

namespace workflow {

namespace fs = std::filesystem;
using utils::Json;
using utils::Result;

namespace {

// The last path element, "/" and "\" both separating and a drive prefix
// ("C:") dropped.
std::string BaseName(std::string_view path) {
  std::string name = utils::LastPathElement(path);
  // The cast matters: passing a negative char to isalpha is undefined behaviour. "C:a.json" has no
  // separator to split at and becomes "a.json" here.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.erase(0, 2);
  return name;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The workflow's backup folder; the id is checked before anything is
// looked at.
Result<fs::path> BackupDir(std::string_view workflow_id) {
  VELK_TRY(utils::CheckPathElement("workflow id", workflow_id));
  auto config_dir = config::GetAppConfigDir();
  if (!config_dir) return utils::Fail(utils::Errorf("failed to get app config dir: %v", config_dir.error()));
  return *config_dir / "work" / "data" / "workflow" / std::string(workflow_id) / "backup";
}

}  // namespace

Result<std::string> BackupFileName(std::string_view backup_id) {
  // Only a truly empty id gets the time stamp; this is decided before trimming, so an id of blanks
  // does not.
  std::string name = backup_id.empty() ? std::to_string(utils::Time::Now().UnixMillis()) : std::string(backup_id);
  name = utils::Trim(name);
  // The extension is cut before the name is checked and put back at the end, so it never appears
  // twice. " a/b.json " is trimmed to "a/b.json", shortened to "a/b", reduced to "b" and returned
  // as "b.json".
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  name = BaseName(name);
  if (!utils::IsPlainPathElement(name)) return utils::Fail("invalid backup id", utils::ErrorKind::kInvalid);
  return name + ".json";
}

WorkflowService::WorkflowService(store::DBService& db_service, EventPublisher publish)
    : db_service_(db_service), publish_(std::move(publish)) {}

void WorkflowService::Publish(std::string_view topic, Json payload) {
  // A publisher given to the constructor replaces the process bus; an event never goes to both.
  if (publish_)
    publish_(topic, std::move(payload));
  else
    eventbus::Publish(topic, std::move(payload));
}

Result<void> WorkflowService::SaveWorkflow(const model::WorkflowData& workflow) {
  // Missing nodes or edges are validated as empty lists, so the validator decides whether that is
  // acceptable. Its messages are all joined into one error, letting the caller see every problem
  // at once.
  auto messages = validator::ValidateWorkflow(workflow.nodes.value_or(model::WorkflowNodes{}),
                                              workflow.edges.value_or(model::WorkflowEdges{}), workflow.entry_task_id);
  if (!messages.empty())
    return utils::Fail(utils::Format("workflow validation failed: %s", Join(messages, "; ")),
                       utils::ErrorKind::kInvalid);
  return db_service_.SaveWorkflowData(workflow);
}

Result<model::WorkflowData> WorkflowService::GetWorkflow(std::string_view workflow_id) {
  return db_service_.GetWorkflow(workflow_id);
}

Result<std::vector<store::WorkflowMetadata>> WorkflowService::GetAllWorkflows() {
  return db_service_.GetAllWorkflows();
}

Result<void> WorkflowService::DeleteWorkflow(std::string_view workflow_id) {
  return db_service_.DeleteWorkflow(workflow_id);
}

Result<std::string> WorkflowService::CreateWorkflow(std::string_view name) { return db_service_.CreateWorkflow(name); }

Result<std::string> WorkflowService::CopyWorkflow(std::string_view workflow_id) {
  return db_service_.CopyWorkflow(workflow_id);
}

Result<void> WorkflowService::UpdateCategory(std::string_view workflow_id, std::optional<int64_t> category_id) {
  return db_service_.UpdateWorkflowCategory(workflow_id, category_id);
}

Result<std::string> WorkflowService::BackupWorkflow(std::string_view workflow_id, std::string_view backup_id) {
  // BackupDir checks the id as well, but only after the database lookup; checking here rejects a
  // bad id before that query.
  VELK_TRY(utils::CheckPathElement("workflow id", workflow_id));
  auto workflow = db_service_.GetWorkflow(workflow_id);
  if (!workflow) return utils::Fail(utils::Errorf("failed to get workflow: %v", workflow.error()));
  VELK_ASSIGN_OR_RETURN(fs::path dir, BackupDir(workflow_id));
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Fail(utils::Errorf("failed to create backup directory: %v", made.error()));
  VELK_ASSIGN_OR_RETURN(std::string filename, BackupFileName(backup_id));

  std::string text = utils::DumpJson(model::ToJson(*workflow));
  if (auto w = utils::WriteFileAtomic(dir / filename, text, 0644); !w)
    return utils::Fail(utils::Errorf("failed to write backup file: %v", w.error()));
  utils::Logf("[WorkflowService] BackupWorkflow success: %s", filename);
  return filename;
}

Result<void> WorkflowService::RestoreWorkflow(std::string_view workflow_id, std::string_view backup_id) {
  VELK_ASSIGN_OR_RETURN(fs::path dir, BackupDir(workflow_id));
  // A path is reduced to its last element, so "x/nightly.json" means "nightly.json" in this
  // workflow's folder. Unlike in BackupFileName, an empty id does not become a time stamp, as a
  // restore has to name an existing backup.
  std::string name = BaseName(utils::Trim(backup_id));
  if (!utils::IsPlainPathElement(name)) return utils::Fail("invalid backup filename", utils::ErrorKind::kInvalid);
  // Only a final ".json" counts as the extension: "nightly" becomes "nightly.json", and "v1.2",
  // whose last dot starts ".2", becomes "v1.2.json".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.substr(dot) != ".json") name += ".json";
  const fs::path file = dir / name;
  // A link in the backup folder must not lead the restore elsewhere.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // existing and is checked. A file that does not exist skips this test and is reported by the
  // read below.
  if (fs::exists(fs::symlink_status(file, ec)) && !utils::IsWithin(dir, file))
    return utils::Fail("invalid backup filename", utils::ErrorKind::kInvalid);

  auto text = utils::ReadFile(file);
  if (!text) return utils::Fail(utils::Errorf("failed to read backup file: %v", text.error()));
  auto doc = utils::ParseJsonAny(*text);
  if (!doc) return utils::Fail(utils::Errorf("invalid backup content: %v", doc.error()));
  if (!doc->is_object()) return utils::Fail(utils::TypeMismatch("invalid backup content", *doc, "a workflow object"));

  // The text is kept as read, so a backup that names its workflow is stored unchanged, without
  // being parsed and written out again.
  std::string stored_text = *text;
  // A workflowId that is absent, not a string or empty counts as naming no workflow. Only a
  // non-empty string is compared with the requested id.
  const Json* id_value = doc->contains("workflowId") ? &(*doc)["workflowId"] : nullptr;
  if (id_value && id_value->is_string() && !id_value->get_ref<const std::string&>().empty()) {
    const std::string& file_id = id_value->get_ref<const std::string&>();
    if (file_id != workflow_id)
      return utils::Fail(utils::Format("backup workflowId mismatch: expected %s, got %s", workflow_id, file_id));
  } else {
    // Content that names no workflow belongs to the one it was restored
    // into; stored as it is it would land under an empty id.
    (*doc)["workflowId"] = std::string(workflow_id);
    stored_text = utils::DumpJson(*doc);
  }

  // The save must succeed before the event goes out, or subscribers would be told of a workflow
  // that was not stored.
  if (auto saved = db_service_.SaveWorkflow(stored_text); !saved)
    return utils::Fail(utils::Errorf("failed to save restored workflow: %v", saved.error()));

  // Both branches above leave a non-empty id in the document, equal to the requested one. The
  // event carries the parsed document together with the exact text that was saved, so the two must
  // describe the same content.
  const Json published_id = (*doc)["workflowId"];
  utils::Logf("[WorkflowService] Publishing MCPWorkflowUpdated event for restored workflow %v", published_id);
  Publish("mcp:workflow_updated",
          Json{{"workflowId", published_id}, {"workflowData", *doc}, {"rawWorkflowJson", stored_text}});
  utils::Logf("[WorkflowService] RestoreWorkflow success: restored from %s", name);
  return {};
}

}  // namespace workflow
