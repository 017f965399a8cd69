/*
 * Turns service calls into repository calls and shapes what comes back. Saves parse and check the
 * incoming document first and write only when the checks pass; reads turn stored rows into typed
 * documents or list rows, with run counts fetched once per list and joined by id. The AI settings
 * pass through sealing on the way in and opening on the way out. MCP server calls go to a registry
 * instead, whose pointer has to be set beforehand. The constant key tables near the top decide the
 * JSON form of the list rows and server entries.
 */
#include "core/store/db_service.h"

#include <algorithm>
#include <map>
#include <random>

#include "core/db/repository.h"
#include "core/db/task_log_repository.h"
#include "core/secrets/sealed_json.h"
#include "core/validator/cron_validator.h"
#include "core/validator/names.h"
#include "core/validator/validator.h"
#include "utils/format.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace store {

using utils::Json;
using utils::JsonWriter;
using utils::Result;

namespace {

// Keys of the settings rows. The same constant serves the read and the write, and changing its
// text would leave values already stored under the old key unread.
constexpr const char* kAIConfigKey = "ai_config";
constexpr const char* kRecorderProviderKey = "recorder_ai_provider";

utils::Error ErrNoMCPService() { return utils::Error("mcpService not initialized"); }

// The separator goes in front of each part but the first, so {"a", "b"} with "; " gives "a; b",
// and an empty list gives "".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

std::string ListTime(const utils::Time& t) { return t.FormatLayout("%Y-%m-%d %H:%M:%S"); }

// Empty text and text that doesn't parse both become null, so one unreadable stored value doesn't
// fail the listing that contains it.
Json JsonOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = utils::ParseJsonAny(text);
  return j ? *j : Json(nullptr);
}

// An error becomes an empty map, which the list builders read as a count of 0 for each id. Run
// counts are an extra in those lists, not a reason to refuse them.
std::map<std::string, int64_t> ToCountMap(const Result<std::vector<std::pair<std::string, int64_t>>>& counts) {
  std::map<std::string, int64_t> out;
  if (counts) out.insert(counts->begin(), counts->end());
  return out;
}

// 6 characters of A-Z, a-z, 0-9 from the ordinary pseudo-random generator;
// these ids need to be short and distinct, not secret.
std::string GenerateShortID() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded at that thread's first call, so concurrent callers share no
  // state and need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  // Both bounds are inclusive, hence the minus 1: the 62 characters have indexes 0 to 61, and 62
  // would read past the end.
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string id(6, ' ');
  for (auto& ch : id) ch = kChars[pick(gen)];
  return id;
}

// The tools of the DTO are not carried over: the registry records them itself when it connects, so
// a list sent by a client has no effect here.
config::MCPConfig ToMCPConfig(const MCPServerDTO& d) {
  config::MCPConfig c;
  c.name = d.name;
  c.type = d.type;
  c.command = d.command;
  c.url = d.url;
  c.args = d.args;
  c.env = d.env;
  c.enabled = d.enabled;
  return c;
}

// Workflow documents hold the category id unsigned and rows hold it signed. No id stays no id, and
// the cast loses nothing: a value above the signed range turns negative in the row, and
// UnsignedCategory turns it back into the same number.
std::optional<int64_t> SignedCategory(const std::optional<uint64_t>& id) {
  if (!id) return std::nullopt;
  return static_cast<int64_t>(*id);
}

std::optional<uint64_t> UnsignedCategory(const std::optional<int64_t>& id) {
  if (!id) return std::nullopt;
  return static_cast<uint64_t>(*id);
}

}  // namespace

// JSON forms.

namespace {

using namespace utils::field;

constexpr utils::JsonFields kTaskMetadataFields{
    "TaskMetadata",
    Put("id", &TaskMetadata::id),
    Put("taskId", &TaskMetadata::task_id),
    Put("title", &TaskMetadata::title),
    Put("schemaVersion", &TaskMetadata::schema_version),
    Put("description", &TaskMetadata::description),
    Put("cronExpression", &TaskMetadata::cron_expression),
    Put("configSchema", &TaskMetadata::config_schema),
    Put("remoteTaskId", &TaskMetadata::remote_task_id),
    Put("shareLink", &TaskMetadata::share_link),
    Put("categoryId", &TaskMetadata::category_id),
    Put("categoryName", &TaskMetadata::category_name),
    Put("createdAt", &TaskMetadata::created_at),
    Put("updatedAt", &TaskMetadata::updated_at),
    Put("runCount", &TaskMetadata::run_count),
};
static_assert(kTaskMetadataFields.CoversEveryField(), "every field of TaskMetadata has its key");

constexpr utils::JsonFields kWorkflowMetadataFields{
    "WorkflowMetadata",
    Put("id", &WorkflowMetadata::id),
    Put("workflowId", &WorkflowMetadata::workflow_id),
    Put("name", &WorkflowMetadata::name),
    Put("description", &WorkflowMetadata::description),
    Put("cronExpression", &WorkflowMetadata::cron_expression),
    Put("entryTaskId", &WorkflowMetadata::entry_task_id),
    Put("categoryId", &WorkflowMetadata::category_id),
    Put("categoryName", &WorkflowMetadata::category_name),
    Put("createdAt", &WorkflowMetadata::created_at),
    Put("updatedAt", &WorkflowMetadata::updated_at),
    Put("remoteWorkflowId", &WorkflowMetadata::remote_workflow_id),
    Put("shareLink", &WorkflowMetadata::share_link),
    Put("runCount", &WorkflowMetadata::run_count),
};
static_assert(kWorkflowMetadataFields.CoversEveryField(), "every field of WorkflowMetadata has its key");

}  // namespace

void AppendJson(std::string& out, const TaskMetadata& m) { kTaskMetadataFields.Append(out, m); }
Json ToJson(const TaskMetadata& m) { return kTaskMetadataFields.Write(m); }

Json ToJson(const WorkflowMetadata& m) { return kWorkflowMetadataFields.Write(m); }

Json ToJson(const TaskCategory& c) { return JsonWriter().Put("id", c.id).Put("name", c.name).Take(); }

MCPServerDTO ToMCPServerDTO(const std::string& key, const config::MCPConfig& c) {
  MCPServerDTO d;
  d.key = key;
  d.name = c.name;
  d.type = c.type;
  d.command = c.command;
  d.url = c.url;
  d.args = c.args;
  d.env = c.env;
  d.tools = JsonOrNull(c.tools);
  d.enabled = c.enabled;
  return d;
}

namespace {

using namespace utils::field;

constexpr utils::JsonFields kMCPServerDTOFields{
    "MCPServerDTO",
    Put("key", &MCPServerDTO::key),
    Put("name", &MCPServerDTO::name),
    Put("type", &MCPServerDTO::type),
    Put("command", &MCPServerDTO::command),
    Put("url", &MCPServerDTO::url),
    Put("args", &MCPServerDTO::args),
    Put("env", &MCPServerDTO::env),
    Put("tools", &MCPServerDTO::tools),
    Put("enabled", &MCPServerDTO::enabled),
};

}  // namespace

Json ToJson(const MCPServerDTO& d) { return kMCPServerDTOFields.Write(d); }
Result<void> ReadJson(const Json& v, MCPServerDTO& out) { return kMCPServerDTOFields.Read(v, out); }

// Tasks.

Result<void> DBService::CheckTask(std::string_view json) {
  // The text is parsed twice: into the typed task for the step checks, and into plain JSON for the
  // cron expression. A text that fails either parse returns that error before a validator runs.
  VELK_ASSIGN_OR_RETURN(model::TaskDefinition task, model::ParseTaskDefinition(json));
  VELK_ASSIGN_OR_RETURN(Json doc, utils::ParseJson(json));
  std::string cron;
  // A missing cronExpression, or one that isn't a string, is checked as "". Testing the type first
  // matters because get<std::string>() throws on another type.
  if (auto it = doc.find("cronExpression"); it != doc.end() && it->is_string()) cron = it->get<std::string>();
  auto messages = validator::ValidateTask(task);
  // All messages are reported together, so the user can mend several steps at once. The cron
  // expression is looked at only after the steps pass.
  if (!messages.empty()) return utils::Fail(utils::Format("Task validation failed: %s", Join(messages, "; ")));
  return validator::ValidateCronExpression(cron);
}

Result<void> DBService::SaveTask(std::string_view json) {
  VELK_TRY(CheckTask(json));
  // The text as received, so that keys this version doesn't know survive.
  return db::SaveTask(json);
}

Result<model::TaskDefinition> DBService::GetTask(std::string_view task_id) {
  VELK_ASSIGN_OR_RETURN(std::string text, db::GetTask(task_id));
  auto task = model::ParseTaskDefinition(text);
  // The added words tell a stored text that can't be read from a task that can't be fetched, whose
  // error is passed on unchanged.
  if (!task) return std::unexpected(utils::Errorf("failed to parse task data: %v", task.error()));
  return std::move(*task);
}

Result<model::TaskDefinition> DBService::CreateTask(std::string_view title) {
  VELK_ASSIGN_OR_RETURN(std::string id, db::CreateTask(title));
  // Reads the new task back through GetTask, so the caller gets the document as stored, not one
  // put together here.
  return GetTask(id);
}

namespace {
// The list's form of a stored row; `m` may hold the row before's.
void ToMetadata(const db::Task& r, const std::map<std::string, int64_t>& counts, TaskMetadata& m) {
  m.id = r.id;
  auto it = counts.find(r.task_id);
  // The 0 has to be written out, because `m` may still hold the count of the row before. The count
  // query is keyed by the text task_id, not by the numeric id.
  m.run_count = it != counts.end() ? it->second : 0;
  m.task_id = r.task_id;
  m.title = r.title;
  m.schema_version = r.schema_version;
  m.description = r.description;
  m.cron_expression = r.cron_expression;
  m.config_schema = JsonOrNull(r.config_schema);
  m.remote_task_id = r.remote_task_id;
  m.share_link = r.share_link;
  m.category_id = r.category_id;
  // The clear is needed when `m` is reused: after a row in category "Work", a row without a
  // category would otherwise be listed under "Work" too.
  if (r.category)
    m.category_name = r.category->name;
  else
    m.category_name.clear();
  m.created_at = ListTime(r.created_at);
  m.updated_at = ListTime(r.updated_at);
}
}  // namespace

Result<std::vector<TaskMetadata>> DBService::GetAllTasks() {
  // A failed count only leaves every count at 0.
  auto counts = ToCountMap(db::CountTaskExecutionsByTask());
  std::vector<TaskMetadata> out;
  VELK_TRY(db::ForEachTask([&](const db::Task& r) -> Result<void> {
    // The element is added first and filled in place, so no finished record is copied into the
    // list.
    ToMetadata(r, counts, out.emplace_back());
    return {};
  }));
  return out;
}

Result<void> DBService::AppendTaskList(std::string& out) {
  auto counts = ToCountMap(db::CountTaskExecutionsByTask());
  // About what a row takes, so the text seldom grows; room reserved and
  // never written costs no memory.
  constexpr size_t kRowRoom = 512;
  // The count only sizes the buffer, so a failure is taken as 0 and not reported. With 1000 live
  // tasks, room is reserved for 512,002 bytes beyond what `out` holds. The max keeps a negative
  // number from becoming a huge size_t.
  const auto live = db::Run([](db::Conn& c) -> Result<int64_t> { return db::CountLiveTasks(c); });
  out.reserve(out.size() + 2 + kRowRoom * static_cast<size_t>(std::max<int64_t>(live.value_or(0), 0)));
  out += '[';
  // One record serves all rows, so its strings can reuse their memory. This relies on ToMetadata
  // setting each field on each call; a new field of TaskMetadata must be set there, or it shows
  // the previous row's value.
  TaskMetadata m;
  bool first = true;
  // When the walk fails, the error returns with the array still open in `out`, so the appended
  // text is complete JSON only on success.
  VELK_TRY(db::ForEachTask([&](const db::Task& r) -> Result<void> {
    if (!first) out += ',';
    first = false;
    ToMetadata(r, counts, m);
    AppendJson(out, m);
    return {};
  }));
  // Without rows the loop adds nothing and the result is "[]".
  out += ']';
  return {};
}

Result<std::vector<db::Task>> DBService::SearchTasks(std::string_view text) { return db::SearchTasks(text); }
Result<void> DBService::DeleteTask(std::string_view task_id) { return db::DeleteTask(task_id); }
Result<bool> DBService::CheckRemoteTaskExists(std::string_view remote_id) {
  return db::CheckRemoteTaskExists(remote_id);
}
Result<std::string> DBService::GetLocalTaskIDByRemote(std::string_view remote_id) {
  return db::GetLocalTaskIDByRemote(remote_id);
}
Result<void> DBService::UpdateTaskCategory(std::string_view task_id, std::optional<int64_t> category_id) {
  return db::UpdateTaskCategory(task_id, category_id);
}
Result<void> DBService::UpdateTaskShareLink(std::string_view task_id, std::string_view link) {
  return db::UpdateTaskShareLink(task_id, link);
}
Result<bool> DBService::UnscopedGetTask(std::string_view task_id) { return db::CheckTaskExistsUnscoped(task_id); }

Result<void> DBService::UpdateTaskConfigSchema(std::string_view task_id, const Json& value) {
  // Text is taken as a schema already written out. Dumping it would wrap it in quotes, and the
  // task list would then read the column back as a JSON string instead of the object inside it.
  if (value.is_string()) return db::UpdateTaskConfigSchema(task_id, value.get<std::string>());
  return db::UpdateTaskConfigSchema(task_id, utils::DumpJson(value));
}

// Settings.

Result<void> DBService::SetConfig(std::string_view key, std::string_view value, std::string_view description) {
  return db::SetConfig(key, value, description);
}
Result<std::string> DBService::GetConfig(std::string_view key) { return db::GetConfig(key); }

Result<void> DBService::SaveAIConfig(const Json& config) {
  // Sealing comes first, so when it fails the stored settings stay as they were.
  VELK_ASSIGN_OR_RETURN(std::string sealed, secrets::SealJson(config));
  return db::SetConfig(kAIConfigKey, sealed, "AI Configuration");
}

Result<Json> DBService::GetAIConfig() {
  auto value = db::GetConfig(kAIConfigKey);
  // Returns ahead of the agent defaults below, so the caller gets a bare {} here.
  if (!value) return Json::object();
  VELK_ASSIGN_OR_RETURN(Json config, secrets::OpenSealedJson(*value));
  // A row from before encryption holds its keys in clear: seal it now.
  if (auto plain = utils::ParseJson(*value); plain && plain->is_object()) {
    // Saves `config` before the agent defaults are added, so they don't end up in the row. A
    // failure is only logged: the settings are already readable, and the next read finds the plain
    // row and tries again.
    if (auto r = SaveAIConfig(config); !r)
      utils::Logf("[DBService] failed to encrypt the stored AI config: %v", r.error());
  }
  if (config.is_null()) config = Json::object();
  static const std::pair<const char*, const char*> kAgents[] = {
      {"claude_cli", "Claude CLI"}, {"gemini_cli", "Gemini CLI"}, {"qwen_cli", "Qwen CLI"}};
  // Fills in only absent keys, so an entry the user has stored under "claude_cli" keeps its own
  // name and other values. The additions live in the returned object and reach the database only
  // if a caller saves it.
  for (const auto& [key, name] : kAgents)
    if (!config.contains(key)) config[key] = Json{{"name", name}, {"type", "cli"}};
  return config;
}

Result<void> DBService::SaveRecorderAIProvider(std::string_view name) {
  return db::SetConfig(kRecorderProviderKey, name, "Recorder AI Provider");
}

std::string DBService::GetRecorderAIProvider() {
  auto value = db::GetConfig(kRecorderProviderKey);
  // The default covers a failed read only; a name stored as "" comes back as "".
  return value ? *value : "deepseek";
}

// Categories.

Result<TaskCategory> DBService::CreateCategory(std::string_view name) {
  VELK_ASSIGN_OR_RETURN(db::Category c, db::CreateCategory(name));
  return TaskCategory{c.id, c.name};
}

Result<std::vector<TaskCategory>> DBService::GetCategories() {
  VELK_ASSIGN_OR_RETURN(auto rows, db::GetCategories());
  std::vector<TaskCategory> out;
  for (const auto& c : rows) out.push_back({c.id, c.name});
  return out;
}

Result<void> DBService::UpdateCategory(int64_t id, std::string_view name) { return db::UpdateCategory(id, name); }
Result<void> DBService::UpdateCategoryOrder(const std::vector<int64_t>& ids) { return db::UpdateCategoryOrder(ids); }
Result<void> DBService::DeleteCategory(int64_t id) { return db::DeleteCategory(id); }

// Both counts must succeed. If one failed and were left at 0, a category in use could look unused
// to CategoryService::Delete.
Result<CategoryUsage> DBService::GetCategoryUsageCount(int64_t id) {
  CategoryUsage u;
  VELK_ASSIGN_OR_RETURN(u.tasks, db::CountTasksInCategory(id));
  VELK_ASSIGN_OR_RETURN(u.workflows, db::CountWorkflowsInCategory(id));
  return u;
}

// MCP servers.

Result<void> DBService::AddMCPServer(std::string_view json) {
  VELK_ASSIGN_OR_RETURN(MCPServerDTO server, utils::DecodeJson<MCPServerDTO>(json));
  return AddMCPServerData(server);
}

Result<void> DBService::AddMCPServerData(const MCPServerDTO& server) {
  // The atomic pointer is loaded once into a local, so the null check and the call use the same
  // value.
  MCPServiceInterface* mcp = mcp_service_.load();
  if (!mcp) return std::unexpected(ErrNoMCPService());
  return mcp->AddMCPServer(server.key, ToMCPConfig(server));
}

// The registry replaces an entry of the same key, so updating is adding.
Result<void> DBService::UpdateMCPServer(std::string_view json) { return AddMCPServer(json); }

Result<void> DBService::DeleteMCPServer(std::string_view key) {
  MCPServiceInterface* mcp = mcp_service_.load();
  if (!mcp) return std::unexpected(ErrNoMCPService());
  return mcp->DeleteMCPServer(key);
}

Result<std::vector<MCPServerDTO>> DBService::GetAllMCPServers() {
  std::vector<MCPServerDTO> out;
  MCPServiceInterface* mcp = mcp_service_.load();
  // Without a registry the list is empty, not an error, unlike adding and deleting, which can't do
  // their work and say so.
  if (!mcp) return out;
  VELK_ASSIGN_OR_RETURN(auto entries, mcp->GetMCPConfig());
  // The registry's map is ordered by key, so the list comes out sorted by key. Env values and
  // address secrets arrive already masked.
  for (const auto& [key, c] : entries) out.push_back(ToMCPServerDTO(key, c));
  return out;
}

// Workflows.

Result<void> DBService::SaveWorkflow(std::string_view json) {
  auto workflow = model::ParseWorkflowData(json);
  // Only parse errors get this prefix; those of the checks in SaveWorkflowData come through in
  // their own words.
  if (!workflow) return std::unexpected(utils::Errorf("invalid workflow JSON: %v", workflow.error()));
  return SaveWorkflowData(*workflow);
}

Result<void> DBService::SaveWorkflowData(const model::WorkflowData& w) {
  // An empty id would be stored as a row no one can address again.
  if (w.workflow_id.empty()) return utils::Fail("workflowId is required", utils::ErrorKind::kInvalid);
  VELK_TRY(validator::ValidateCronExpression(w.cron_expression));
  // Absent nodes or edges become empty lists once, here, so the graph that is validated is the
  // same one that is stored.
  const model::WorkflowNodes nodes = w.nodes.value_or(model::WorkflowNodes{});
  const model::WorkflowEdges edges = w.edges.value_or(model::WorkflowEdges{});
  auto messages = validator::ValidateWorkflow(nodes, edges, w.entry_task_id);
  // Nothing has been written up to this point, so a refused workflow leaves its stored row
  // untouched.
  if (!messages.empty()) return utils::Fail(utils::Format("Workflow validation failed: %s", Join(messages, "; ")));

  db::Workflow row;
  row.workflow_id = w.workflow_id;
  row.name = w.name;
  row.description = w.description;
  row.remote_workflow_id = w.remote_workflow_id;
  row.share_link = w.share_link;
  row.cron_expression = w.cron_expression;
  row.nodes = nodes;
  row.edges = edges;
  row.entry_task_id = w.entry_task_id;
  row.category_id = SignedCategory(w.category_id);
  auto r = db::SaveWorkflow(row);
  if (!r) utils::Logf("[DBService] SaveWorkflowData db.SaveWorkflow failed: %v", r.error());
  // The log line is an addition; the caller still gets the repository's own error.
  return r;
}

Result<model::WorkflowData> DBService::GetWorkflow(std::string_view workflow_id) {
  auto row = db::GetWorkflow(workflow_id);
  if (!row) {
    utils::Logf("[DBService] GetWorkflow failed for ID %s: %v", workflow_id, row.error());
    return std::unexpected(row.error());
  }
  model::WorkflowData w;
  w.workflow_id = row->workflow_id;
  w.name = row->name;
  w.description = row->description;
  w.remote_workflow_id = row->remote_workflow_id;
  w.share_link = row->share_link;
  w.cron_expression = row->cron_expression;
  // The row is a local that isn't used afterwards, so the graph, its largest part, is moved out
  // instead of copied.
  w.nodes = std::move(row->nodes);
  w.edges = std::move(row->edges);
  w.entry_task_id = row->entry_task_id;
  w.category_id = UnsignedCategory(row->category_id);
  return w;
}

Result<std::vector<WorkflowMetadata>> DBService::GetAllWorkflows() {
  VELK_ASSIGN_OR_RETURN(auto rows, db::GetAllWorkflows());
  auto counts = ToCountMap(db::CountWorkflowExecutionsByWorkflow());
  std::vector<WorkflowMetadata> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // A fresh record for each row, so category_name and run_count keep their defaults when there
    // is nothing to set, with no clearing as in ToMetadata.
    WorkflowMetadata m;
    m.id = r.id;
    m.workflow_id = r.workflow_id;
    m.name = r.name;
    m.description = r.description;
    m.cron_expression = r.cron_expression;
    m.entry_task_id = r.entry_task_id;
    m.category_id = r.category_id;
    if (r.category) m.category_name = r.category->name;
    m.created_at = ListTime(r.created_at);
    m.updated_at = ListTime(r.updated_at);
    m.remote_workflow_id = r.remote_workflow_id;
    m.share_link = r.share_link;
    if (auto it = counts.find(r.workflow_id); it != counts.end()) m.run_count = it->second;
    out.push_back(std::move(m));
  }
  return out;
}

// A drawn id that any row already holds is drawn again: saving under a live
// workflow's id would overwrite that workflow, and a deleted one's id can't
// be stored again.
Result<std::string> DBService::NewWorkflowID() {
  // With 62 characters in 6 places there are about 56.8 billion ids, so even one million rows make
  // a draw hit a taken id about once in 57,000 tries. Three misses in a row point to something
  // other than chance.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string id = GenerateShortID();
    // A failed lookup ends the call at once, because an id whose state is unknown must not be
    // handed out as free.
    VELK_ASSIGN_OR_RETURN(bool taken, db::CheckWorkflowExistsUnscoped(id));
    if (!taken) return id;
  }
  return utils::Fail("failed to generate unique workflow ID after 3 attempts");
}

Result<std::string> DBService::CreateWorkflow(std::string_view name) {
  VELK_ASSIGN_OR_RETURN(std::string id, NewWorkflowID());
  db::Workflow row;
  row.workflow_id = id;
  row.name = std::string(name);
  // Stores straight through the repository, without the checks of SaveWorkflowData: the row has
  // only an id and a name, and no graph to validate yet.
  VELK_TRY(db::SaveWorkflow(row));
  return id;
}

Result<std::string> DBService::CopyWorkflow(std::string_view workflow_id) {
  auto source = db::GetWorkflow(workflow_id);
  if (!source) return std::unexpected(utils::Errorf("failed to get source workflow: %v", source.error()));
  VELK_ASSIGN_OR_RETURN(std::string id, NewWorkflowID());
  // The cron expression, remote id, share link and category are not copied. The copy therefore
  // doesn't start running on the source's schedule, and a lookup by remote id still leads to the
  // source alone.
  db::Workflow copy;
  copy.workflow_id = id;
  copy.name = validator::WithSuffix(source->name, " (Copy)");
  copy.description = source->description;
  copy.nodes = source->nodes;
  copy.edges = source->edges;
  copy.entry_task_id = source->entry_task_id;
  if (auto r = db::SaveWorkflow(copy); !r)
    return std::unexpected(utils::Errorf("failed to save copied workflow: %v", r.error()));
  utils::Logf("DBService: ✓ Copied workflow (source=%s, new=%s)", workflow_id, id);
  return id;
}

Result<void> DBService::DeleteWorkflow(std::string_view workflow_id) { return db::DeleteWorkflow(workflow_id); }
Result<bool> DBService::CheckRemoteWorkflowExists(std::string_view remote_id) {
  return db::CheckRemoteWorkflowExists(remote_id);
}
Result<std::string> DBService::GetLocalWorkflowIDByRemote(std::string_view remote_id) {
  return db::GetLocalWorkflowIDByRemote(remote_id);
}
Result<void> DBService::UpdateWorkflowCategory(std::string_view workflow_id, std::optional<int64_t> category_id) {
  return db::UpdateWorkflowCategory(workflow_id, category_id);
}
Result<void> DBService::UpdateWorkflowShareLink(std::string_view workflow_id, std::string_view link) {
  return db::UpdateWorkflowShareLink(workflow_id, link);
}

}  // namespace store
