#include "browser/task/task_service.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "core/i18n/i18n.h"
#include "core/model/jsonpath.h"
#include "core/validator/validator.h"
#include "utils/file_stamp.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace browser {
namespace {

using utils::Json;
using utils::Result;

constexpr int kDefaultPageSize = 20;

// Run ids belong to the document's top level: they are written there directly and kept out of
// initialState.
bool IsTopLevelRunKey(const std::string& key) { return key == "runId" || key == "rootRunId"; }

// Sets every state entry at its key path in the document. An object given
// for a path that already holds an object is merged into it one level deep.
void MergeStateByPath(Json& doc, const Json& state) {
  for (const auto& [key, value] : state.items()) {
    // Written as a plain member, without going through the path setter.
    if (IsTopLevelRunKey(key)) {
      doc[key] = value;
      continue;
    }
    Json to_write = value;
    // One level deep means that a nested object is replaced whole. With {"x":1,"y":{"p":1}} stored
    // at "a", the state {"a":{"y":{"q":2}}} gives {"x":1,"y":{"q":2}}: x survives, p does not.
    if (value.is_object()) {
      if (auto found = model::GetValueByPath(doc, key); found && found->is_object()) {
        to_write = std::move(*found);
        for (const auto& [k, v] : value.items()) to_write[k] = v;
      }
    }
    // A path that cannot be set is logged and skipped, and the remaining entries are still
    // written. RunWithState has already refused keys that are not valid paths.
    if (auto set = model::SetValueByPath(doc, key, std::move(to_write)); !set)
      utils::Logf("[TaskService] ⚠️ Failed to set initialState path '%s': %v", key, set.error());
  }
}

// The plain (non-object) state entries, under their keys as given.
void FillInitialState(Json& doc, const Json& state) {
  // Indexing creates the member when it is missing; the next line turns anything that is not an
  // object into an empty one, so the loop can write by key.
  Json& initial = doc["initialState"];
  if (!initial.is_object()) initial = Json::object();
  for (const auto& [key, value] : state.items()) {
    // Object values have already been merged at their path. For the state
    // {"a.b":5,"c":{"d":1},"runId":"r"} just "a.b" is added here, and the dot stays part of the
    // key instead of opening a nested object.
    if (value.is_object() || IsTopLevelRunKey(key) || key == "initialState" || key == "config_schema") continue;
    initial[key] = value;
  }
}

// Refreshes each schema variable's default from the value now at its key
// path. A missing, empty or unreadable schema changes nothing.
void RefreshSchemaDefaults(Json& doc) {
  // Works on the document after the caller's state was merged, which is how a value given for one
  // run becomes that run's default.
  auto schema = model::ParseConfigSchema(doc);
  if (!schema || schema->empty()) return;
  Json list = Json::array();
  for (auto& variable : *schema) {
    // A variable without a key path, or whose path leads to nothing or to null, keeps the default
    // it had, and it still goes into the rebuilt list.
    if (!variable.key_path.empty()) {
      if (auto value = model::GetValueByPath(doc, variable.key_path); value && !value->is_null())
        variable.default_value = std::move(*value);
    }
    list.push_back(model::ToJson(variable));
  }
  // The whole schema is replaced by the re-serialized list, so each variable appears in the form
  // ToJson gives it.
  doc["config_schema"] = std::move(list);
}

// The hook runs on a thread of its own so that it never delays the stop.
void StartStopHook(const TaskService::StopHook& hook, std::string task_id) {
  if (!hook) return;
  // The hook and the id are captured by value because the thread may still be running after the
  // caller has returned.
  auto started = utils::StartDetached("stop-hook", [hook, task_id] {
    // A failing hook is logged with its task id here; the stop has gone its own way by then and
    // does not learn of it.
    try {
      hook(task_id);
    } catch (const std::exception& e) {
      utils::Logf("[TaskService] stop hook for %s failed: %s", task_id, e.what());
    }
  });
  // A thread that could not be started costs the hook call, not the stop: the callers go on either
  // way.
  if (!started) utils::Logf("[TaskService] stop hook for %s not run: %v", task_id, started.error());
}

int PageOrFirst(int page) { return page <= 0 ? 1 : page; }
// There is no upper bound: a size of 5000 is passed on as 5000.
int SizeOrDefault(int size) { return size <= 0 ? kDefaultPageSize : size; }

utils::Error NoLogger() { return utils::Error("TaskLogger not initialized"); }

}  // namespace

// Nothing passed in is owned. The store and the client service are held by reference and the other
// three by pointer, so all of them must outlive the service.
TaskService::TaskService(PluginHub* ws_manager, store::DBService& db_service, logger::TaskLoggerInterface* task_logger,
                         TaskRemote* remote, TaskClientService& client_service)
    : ws_manager_(ws_manager),
      db_service_(db_service),
      task_logger_(task_logger),
      remote_service_(remote),
      client_service_(client_service) {}

// The hook is stored without a lock and the stop calls read it without one, so set it before other
// threads can stop tasks.
void TaskService::SetOnStopTask(StopHook hook) { on_stop_task_ = std::move(hook); }
// Returns a JSON object on success whichever source is asked, which the later steps rely on when
// they index it by key.
Result<Json> TaskService::LoadDocument(const RunRequest& request) {
  if (request.source == TaskSource::kMarket) {
    if (!remote_service_) return utils::Fail("RemoteService not available");
    VELK_ASSIGN_OR_RETURN(ApprovedTaskDetail detail, remote_service_->FetchTaskDetail(request.task_id));
    // The task data is the base and the detail's own fields are laid over it. Data that is not an
    // object is dropped, and the document is then built from those fields alone.
    Json doc = detail.task_data.is_object() ? detail.task_data : Json::object();
    doc["taskId"] = detail.task_id;
    doc["remoteTaskId"] = detail.remote_task_id;
    // Unlike the two ids, these fields overwrite just when the detail has them, so an empty title
    // leaves the one inside the task data in place.
    if (!detail.title.empty()) doc["title"] = detail.title;
    if (!detail.plugin_name.empty()) doc["pluginName"] = detail.plugin_name;
    if (!detail.config_schema.is_null()) doc["config_schema"] = detail.config_schema;
    return doc;
  }

  auto task = db_service_.GetTask(request.task_id);
  if (!task) return utils::Fail(utils::Error::WithCause(i18n::T("CannotReadTask", task.error()), task.error()));
  // Through JSON text, so the document reads as any other map of values.
  auto doc = utils::ParseJsonAny(utils::DumpJson(model::ToJson(*task)));
  // Two failures share this branch: text that did not parse, which has its own error, and a value
  // that parsed but is no object, which needs one made up.
  if (!doc || !doc->is_object()) {
    utils::Error cause = doc ? utils::Error("not an object") : doc.error();
    return utils::Fail(utils::Error(i18n::T("ParseTaskDataFailed", cause)));
  }
  return std::move(*doc);
}

// As an example, take a schema variable at "a.b" with default 1 and the state {"a.b":5}. The merge
// sets b inside a to 5, initialState gains "a.b":5, the refresh turns the default into 5, and the
// start parameters carry that 5 to the dispatch.
DispatchResult TaskService::RunWithState(const RunRequest& request) {
  if (request.state.is_object()) {
    // All keys are checked before the document is loaded, so one bad key ends the request without
    // a store or remote lookup. The merge itself would merely log it.
    for (const auto& [key, value] : request.state.items())
      if (auto ok = model::CheckKeyPath(key); !ok)
        return {"", utils::Fail(utils::Errorf("initialState: %w", ok.error()))};
  }
  auto loaded = LoadDocument(request);
  if (!loaded) return {"", std::unexpected(loaded.error())};
  Json doc = std::move(*loaded);

  // The two arms yield a temporary, so state is bound to a copy that lives until the function
  // returns.
  const Json& state = request.state.is_object() ? request.state : Json::object();
  // The order matters: the refresh reads its values from the document, so it must follow the steps
  // that write the caller's state there.
  MergeStateByPath(doc, state);
  FillInitialState(doc, state);
  RefreshSchemaDefaults(doc);

  if (request.video == VideoRecording::kOn) AddVideoSettings(doc, request.task_id);

  // Copied after the refresh so that it holds this run's defaults; null when the document has no
  // schema.
  Json start_params = doc.contains("config_schema") ? doc["config_schema"] : Json();
  // Set after the merge, so a plugin named in the request wins over one in the document or in the
  // state.
  if (!request.plugin_name.empty()) doc["pluginName"] = request.plugin_name;

  // Asked after all preparation, because a remote fetch can take long enough for the caller to
  // change its mind. A refusal leaves nothing to undo, as the document has not been sent.
  if (request.wanted && !request.wanted())
    return {"", utils::Fail("the run was no longer wanted", utils::ErrorKind::kCanceled)};
  return client_service_.SendTaskData(doc, request.mode, start_params);
}

// For callers that do not need to know which client took the run: the name is received and
// dropped.
Result<std::string> TaskService::RunTaskWithState(std::string_view task_id, const Json& state,
                                                  const engine::TaskRunOptions& options) {
  std::string client_name;
  return RunTaskWithStateAndClient(task_id, state, options, client_name);
}

// Translates the engine's options into a RunRequest. client_name is written on success and left as
// it was on failure.
Result<std::string> TaskService::RunTaskWithStateAndClient(std::string_view task_id, const Json& state,
                                                           const engine::TaskRunOptions& options,
                                                           std::string& client_name) {
  RunRequest request{
      .task_id = std::string(task_id),
      .state = state,
      .mode = options.debug ? RunMode::kDebug : RunMode::kNormal,
      .source = options.market ? TaskSource::kMarket : TaskSource::kLocal,
      .video = options.record_video ? VideoRecording::kOn : VideoRecording::kOff,
      .plugin_name = options.plugin_name,
  };
  DispatchResult result = RunWithState(request);
  // A failed status wins even when the dispatch had already given a run id: the caller gets the
  // error and not the id.
  if (!result.status) return std::unexpected(result.status.error());
  client_name = result.client_name;
  return result.run_id;
}

// Runs with the RunRequest defaults: no state, normal mode, no video and no chosen plugin. When
// wanted answers false, the kCanceled error reaches the caller like any other failure.
Result<std::string> TaskService::RunMarketTaskIfWanted(std::string_view task_id, const std::function<bool()>& wanted) {
  DispatchResult result =
      RunWithState(RunRequest{.task_id = std::string(task_id), .source = TaskSource::kMarket, .wanted = wanted});
  if (!result.status) return std::unexpected(result.status.error());
  return result.run_id;
}

Result<Json> TaskService::GetTaskConfig(std::string_view task_id) {
  auto task = db_service_.GetTask(task_id);
  // A task found in the local store settles the answer, even if its schema is empty; the remote
  // service is asked when the local lookup fails.
  if (task) return task->config_schema;
  if (remote_service_) {
    if (auto detail = remote_service_->FetchTaskDetail(task_id)) {
      // The schema held by the detail itself comes before the one inside its task data, the same
      // preference LoadDocument applies.
      if (!detail->config_schema.is_null()) return detail->config_schema;
      if (detail->task_data.is_object() && detail->task_data.contains("config_schema"))
        return detail->task_data["config_schema"];
    }
  }
  // Reports why the local lookup failed; an error from the remote lookup is not passed on.
  return utils::Fail(utils::Errorf("failed to get task config: %v", task.error()));
}

Result<void> TaskService::StopTask(const std::string& task_id) {
  StartStopHook(on_stop_task_, task_id);
  return client_service_.StopTask(task_id);
}

Result<void> TaskService::StopTask(std::string_view task_id, std::string_view run_id) {
  // Without a run id this becomes a stop of the whole task. That overload starts the hook itself,
  // so returning here keeps the hook from running twice.
  if (run_id.empty()) return StopTask(std::string(task_id));
  // Started before the hub is checked, so the hook runs even when the stop then fails for want of
  // a hub.
  StartStopHook(on_stop_task_, std::string(task_id));
  if (!ws_manager_) return utils::Fail(i18n::T("WSManagerNotInitialized"));
  // The run id lets an extension that runs the task twice stop only this run.
  return ws_manager_->BroadcastToPluginClients(
      Json{{"runId", std::string(run_id)}, {"taskId", std::string(task_id)}, {"type", "STOP_TASK"}},
      BroadcastMode::kForceClose);
}

Result<void> TaskService::SendTaskDataToPlugin(Json& task_data, RunMode mode, VideoRecording video) {
  return client_service_.SendTaskDataToPlugin(task_data, mode, video);
}
Result<void> TaskService::StartRecording(const std::string& task_id, const std::string& plugin_name) {
  return client_service_.StartRecording(task_id, plugin_name);
}
Result<void> TaskService::StopRecording(const std::string& task_id, const std::string& plugin_name) {
  return client_service_.StopRecording(task_id, plugin_name);
}
Result<void> TaskService::ResumeTask(const std::string& task_id) { return client_service_.ResumeTask(task_id); }
Result<void> TaskService::TerminateTask(const std::string& client_id, const std::string& task_id) {
  return client_service_.TerminateTask(client_id, task_id);
}
Result<void> TaskService::DeleteQueuedTask(const std::string& client_id, const std::string& task_id) {
  return client_service_.DeleteQueuedTask(client_id, task_id);
}
int TaskService::GetPluginConnectionCount() const { return ws_manager_ ? ws_manager_->GetClientCount() : 0; }
std::vector<ClientInfo> TaskService::GetConnectedClients() const {
  return ws_manager_ ? ws_manager_->GetClients() : std::vector<ClientInfo>{};
}

// Three stages, each reached when the one before passes: the text parses as a task, the validator
// has no messages, and the store accepts it. Validator messages are reported together rather than
// one at a time.
Result<void> TaskService::CheckTask(std::string_view json) {
  auto task = model::ParseTaskDefinition(json);
  if (!task) return utils::Fail(utils::Errorf("invalid json format: %v", task.error()));
  if (auto messages = validator::ValidateTask(*task); !messages.empty())
    return utils::Fail(utils::Errorf("task validation failed: %v", messages));
  return db_service_.CheckTask(json);
}

Result<void> TaskService::SaveTask(std::string_view json) {
  // Checked before the lock is taken, so a slow check does not hold up other saves.
  VELK_TRY(CheckTask(json));
  {
    std::lock_guard lock(save_mu_);
    VELK_TRY(db_service_.SaveTask(json));
  }
  // Called outside the locked block: save_mu_ is not recursive, and a hook that saved a task from
  // here would otherwise block on it.
  AnnounceSave(json);
  return {};
}

// Two editors load version v1. The first saves with base v1 and the stored document becomes v2;
// the second also names v1, which no longer matches v2, and gets kTaskChanged instead of
// overwriting the first one's work.
Result<std::string> TaskService::SaveTaskOver(std::string_view json, std::string_view base_version) {
  VELK_TRY(CheckTask(json));
  // CheckTask keeps its parsed task to itself, so the text is parsed again for the task id that
  // the version lookup needs.
  auto task = model::ParseTaskDefinition(json);
  if (!task) return utils::Fail(utils::Errorf("invalid json format: %v", task.error()));
  std::string version;
  {
    std::lock_guard lock(save_mu_);
    // A task deleted meanwhile has no newer version: the save brings it back.
    if (auto stored = db_service_.GetTask(task->task_id); stored && TaskVersion(*stored) != base_version)
      return utils::Fail(std::string(kTaskChanged), utils::ErrorKind::kExist);
    VELK_TRY(db_service_.SaveTask(json));
    // The version is taken from the document as read back, since the next comparison hashes the
    // stored form and not the text sent in. Reading it under the same lock keeps another save made
    // here from slipping in between.
    VELK_ASSIGN_OR_RETURN(auto saved, db_service_.GetTask(task->task_id));
    version = TaskVersion(saved);
  }
  AnnounceSave(json);
  return version;
}

std::string TaskService::TaskTitle(std::string_view task_id) {
  auto task = db_service_.GetTask(task_id);
  return task ? task->title : "";
}

// Hashes the task's serialized model, so two texts that parse to the same task share a version.
std::string TaskService::TaskVersion(const model::TaskDefinition& task) {
  // Sixteen hex digits and the terminating zero. Small hashes are padded: 255 becomes
  // 00000000000000ff.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(utils::FileStamp::Hash(utils::DumpJson(model::ToJson(task)))));
  return hex;
}

// Runs on the saving caller's thread. The text is parsed just to find the task id; text that is
// not an object ends the call without a hook, and the save stands.
void TaskService::AnnounceSave(std::string_view json) {
  if (!on_saved_) return;
  auto doc = utils::ParseJson(json);
  if (!doc || !doc->is_object()) return;
  on_saved_(doc->value("taskId", ""), json);
}

Result<void> TaskService::DeleteTask(std::string_view task_id) {
  // Asked before the store is touched, so a refused delete changes nothing.
  if (remote_service_ && remote_service_->CheckTaskPublished(task_id))
    return utils::Fail(i18n::T("CannotDeletePublishedTask"));
  return db_service_.DeleteTask(task_id);
}

Result<std::string> TaskService::GetTaskType(std::string_view task_id) {
  VELK_ASSIGN_OR_RETURN(model::TaskDefinition task, db_service_.GetTask(task_id));
  return task.type.empty() ? std::string("task") : task.type;
}

// The calls from here to UpdateTaskConfigSchema go straight to the store and do not run the saved
// hook; SaveTask and SaveTaskOver are what announce a change.
Result<model::TaskDefinition> TaskService::CreateTask(std::string_view title) { return db_service_.CreateTask(title); }
Result<model::TaskDefinition> TaskService::GetTask(std::string_view task_id) { return db_service_.GetTask(task_id); }
Result<void> TaskService::AppendTaskList(std::string& out) { return db_service_.AppendTaskList(out); }
Result<std::vector<db::Task>> TaskService::SearchTasks(std::string_view text) { return db_service_.SearchTasks(text); }
Result<bool> TaskService::CheckRemoteTaskExists(std::string_view remote_id) {
  return db_service_.CheckRemoteTaskExists(remote_id);
}
Result<void> TaskService::UpdateTaskCategory(std::string_view task_id, std::optional<int64_t> category_id) {
  return db_service_.UpdateTaskCategory(task_id, category_id);
}
Result<void> TaskService::UpdateTaskConfigSchema(std::string_view task_id, const Json& schema) {
  return db_service_.UpdateTaskConfigSchema(task_id, schema);
}

Result<logger::Page<db::TaskExecution>> TaskService::GetTaskExecutions(const std::string& task_id,
                                                                       const std::string& type,
                                                                       const std::string& status, int page,
                                                                       int page_size) {
  if (!task_logger_) return utils::Fail(NoLogger());
  // The logger receives corrected paging values: page 0 with size -5 arrives as page 1 with size
  // 20.
  return task_logger_->GetTaskExecutions(task_id, type, status, PageOrFirst(page), SizeOrDefault(page_size));
}

Result<logger::Page<db::TaskLog>> TaskService::GetTaskLogs(const std::string& run_id, int page, int page_size) {
  if (!task_logger_) return utils::Fail(NoLogger());
  return task_logger_->GetTaskLogs(run_id, PageOrFirst(page), SizeOrDefault(page_size));
}

// Continues from a log id instead of a page number, so after_log_id is passed on unchanged and no
// page size applies.
Result<logger::Page<db::TaskLog>> TaskService::GetTaskLogsSince(const std::string& run_id, int64_t after_log_id) {
  if (!task_logger_) return utils::Fail(NoLogger());
  return task_logger_->GetTaskLogsSince(run_id, after_log_id);
}

Result<logger::TaskStats> TaskService::GetTodayStatistics() {
  if (!task_logger_) return utils::Fail(NoLogger());
  return task_logger_->GetTodayStatistics();
}

// The return type has no room for an error, so a missing logger looks the same as having no
// queues.
std::map<std::string, logger::ClientQueueData> TaskService::GetClientQueues() {
  return task_logger_ ? task_logger_->GetClientQueues() : std::map<std::string, logger::ClientQueueData>{};
}

}  // namespace browser
