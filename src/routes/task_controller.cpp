/*
 * Serves the task routes: running, stopping and debugging tasks, their documents, backups, logs
 * and videos, and sharing through the remote service. A JSON body is read into a struct by its
 * Read method, some routes then check or rewrite that struct, and the handler passes the fields to
 * one of four services and turns the result into a response. Both run routes meet in StartTask,
 * which merges the override values into the initial state. The two video routes need no service
 * and work on the data folder.
 */
#include "routes/task_controller.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "browser/dispatch/task_debug_service.h"
#include "browser/task/task_paths.h"
#include "browser/task/task_service.h"
#include "browser/task/task_storage_service.h"
#include "cloud/task_remote_service.h"
#include "core/validator/names.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "routes/paging.h"
#include "routes/row_json.h"
#include "routes/video_files.h"

namespace routes {

using host::Request;
using utils::Json;

namespace {

struct RunTaskRequest {
  static constexpr const char* kName = "RunTaskRequest";
  std::string task_id;
  // Null until Read fills it; StartTask turns anything that isn't an object into an empty one.
  Json initial_state;
  bool debug = false;
  bool is_market = false;
  bool record_video = false;
  std::string plugin_name;
  Json config_override;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", task_id)
        .AnyObject("initialState", initial_state)
        .Field("debug", debug)
        .Field("isMarket", is_market)
        .Field("recordVideo", record_video)
        .Field("pluginName", plugin_name)
        .AnyObject("configOverride", config_override);
  }
};

// Has no isMarket or pluginName: a run started this way gets the defaults of RunArgs, false and an
// empty name.
struct RunTaskWithStateRequest {
  static constexpr const char* kName = "RunTaskWithStateRequest";
  std::string task_id;
  Json initial_state;
  Json config_override;
  bool debug = false;
  bool record_video = false;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", task_id)
        .AnyObject("initialState", initial_state)
        .AnyObject("configOverride", config_override)
        .Field("debug", debug)
        .Field("recordVideo", record_video);
  }
};

// Shared by the routes that need nothing but a task id, from StopTask to GetBackupList and
// GetTask, so a field added here reaches all of them.
struct TaskIDRequest {
  static constexpr const char* kName = "TaskIDRequest";
  std::string task_id;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id); }
};

struct RecordingRequest {
  static constexpr const char* kName = "RecordingRequest";
  std::string task_id;
  std::string plugin_name;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("pluginName", plugin_name); }
};

struct SendTaskDataToPluginRequest {
  static constexpr const char* kName = "SendTaskDataToPluginRequest";
  Json task_data;
  bool debug = false;
  bool record_video = false;
  void Read(utils::JsonReader& r) {
    r.AnyObject("taskData", task_data).Field("debug", debug).Field("recordVideo", record_video);
  }
};

struct UpdateBreakpointsRequest {
  static constexpr const char* kName = "UpdateBreakpointsRequest";
  std::string task_id;
  // Can be unset as well as empty. The handler passes either on as it is, and the debug service
  // settles what each means.
  std::optional<std::vector<std::string>> breakpoints;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("breakpoints", breakpoints); }
};

// Serves both TerminateTask and DeleteQueuedTask, which name a task by the client it belongs to
// and its id.
struct TerminateTaskRequest {
  static constexpr const char* kName = "TerminateTaskRequest";
  std::string client_id;
  std::string task_id;
  void Read(utils::JsonReader& r) { r.Field("clientId", client_id).Field("taskId", task_id); }
};

// Making a backup and restoring one take the same pair of ids.
struct BackupTaskRequest {
  static constexpr const char* kName = "BackupTaskRequest";
  std::string task_id;
  std::string backup_id;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("backupId", backup_id); }
};

struct TaskCreateRequest {
  static constexpr const char* kName = "TaskCreateRequest";
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("name", name); }
};

struct GetTaskLogsRequest {
  static constexpr const char* kName = "GetTaskLogsRequest";
  std::string run_id;
  int64_t page = 0;
  int64_t page_size = 0;
  // The wire names mix camel case with page_size. They are what clients send, so they can't be
  // evened out on this side alone.
  void Read(utils::JsonReader& r) { r.Field("runId", run_id).Field("page", page).Field("page_size", page_size); }
};

struct GetTaskLogsSinceRequest {
  static constexpr const char* kName = "GetTaskLogsSinceRequest";
  std::string run_id;
  int64_t last_log_id = 0;
  void Read(utils::JsonReader& r) { r.Field("runId", run_id).Field("lastLogId", last_log_id); }
};

struct GetTaskExecutionsRequest {
  static constexpr const char* kName = "GetTaskExecutionsRequest";
  std::string task_id;
  std::string type;
  std::string status;
  int64_t page = 0;
  int64_t page_size = 0;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", task_id)
        .Field("type", type)
        .Field("status", status)
        .Field("page", page)
        .Field("page_size", page_size);
  }
};

struct TaskSaveDataRequest {
  static constexpr const char* kName = "TaskSaveDataRequest";
  std::string json_content;
  // The version the editor loaded; a save without one overwrites whatever is stored.
  std::optional<std::string> base_version;
  void Read(utils::JsonReader& r) {
    r.Field("jsonContent", json_content);
    // Has tells a missing baseVersion from one that was sent, which decides how SaveTask saves.
    // Even {"baseVersion": ""} sets the optional, so an empty version still takes the compared
    // save. The emplace must come before the read, as an unset optional has no string to read
    // into.
    if (r.Has("baseVersion")) {
      base_version.emplace();
      r.Field("baseVersion", *base_version);
    }
  }
};

struct TaskCheckRemoteExistsRequest {
  static constexpr const char* kName = "TaskCheckRemoteExistsRequest";
  std::string remote_task_id;
  void Read(utils::JsonReader& r) { r.Field("remoteTaskId", remote_task_id); }
};

struct TaskUpdateCategoryRequest {
  static constexpr const char* kName = "TaskUpdateCategoryRequest";
  std::string task_id;
  // Optional, so that no category can be told from category 0 on the way to the service.
  std::optional<int64_t> category_id;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("categoryId", category_id); }
};

struct TaskUpdateConfigSchemaRequest {
  static constexpr const char* kName = "TaskUpdateConfigSchemaRequest";
  std::string task_id;
  Json config_schema;
  // Read with Any, where the run requests use AnyObject: the schema isn't required to be an object
  // here.
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Any("configSchema", config_schema); }
};

struct GetTaskVideosRequest {
  static constexpr const char* kName = "GetTaskVideosRequest";
  std::string task_id;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id); }
};

struct DeleteTaskVideoRequest {
  static constexpr const char* kName = "DeleteTaskVideoRequest";
  std::string video_path;
  void Read(utils::JsonReader& r) { r.Field("videoPath", video_path); }
};

struct ShareTaskRequest {
  static constexpr const char* kName = "ShareTaskRequest";
  std::string task_id;
  // Parsed into typed entries, unlike the raw JSON that TaskUpdateConfigSchemaRequest carries.
  std::vector<model::VariableConfig> config_schema;
  std::string status;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", task_id).Field("configSchema", config_schema).Field("status", status);
  }
};

struct GetApprovedWorkflowDetailRequest {
  static constexpr const char* kName = "GetApprovedWorkflowDetailRequest";
  std::string workflow_id, share_key;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflow_id).Field("shareKey", share_key); }
};

struct GetApprovedTasksRequest {
  static constexpr const char* kName = "GetApprovedTasksRequest";
  int64_t page = 0, page_size = 0, category_id = 0;
  void Read(utils::JsonReader& r) {
    r.Field("page", page).Field("page_size", page_size).Field("category_id", category_id);
  }
};

// Used by both DownloadTask and FetchRemoteTask, which differ only in the service method they
// call.
struct DownloadTaskRequest {
  static constexpr const char* kName = "DownloadTaskRequest";
  std::string task_id, share_key;
  void Read(utils::JsonReader& r) { r.Field("taskId", task_id).Field("shareKey", share_key); }
};

struct SubmitReportRequest {
  static constexpr const char* kName = "SubmitReportRequest";
  std::string target_id, type, reason;
  // The target is spelled target_id here but targetId in ModeratorReviewRequest, so the two bodies
  // can't stand in for each other.
  void Read(utils::JsonReader& r) { r.Field("target_id", target_id).Field("type", type).Field("reason", reason); }
};

struct ModeratorReviewRequest {
  static constexpr const char* kName = "ModeratorReviewRequest";
  std::string target_id, target_type, action;
  // Starts at 0 and is passed on whatever the action is, so the service can't tell a category left
  // at 0 from one sent as 0.
  int64_t category_id = 0;
  std::string reason;
  void Read(utils::JsonReader& r) {
    r.Field("targetId", target_id)
        .Field("targetType", target_type)
        .Field("action", action)
        .Field("categoryId", category_id)
        .Field("reason", reason);
  }
};

struct DeliverTaskRequest {
  static constexpr const char* kName = "DeliverTaskRequest";
  uint64_t requirement_id = 0;
  std::string task_id;
  std::vector<model::VariableConfig> config_schema;
  void Read(utils::JsonReader& r) {
    r.Field("requirementId", requirement_id).Field("taskId", task_id).Field("configSchema", config_schema);
  }
};

// A decimal query value; anything else counts as 0.
int64_t QueryNumber(const Request& r, std::string_view key) {
  const std::string text = r.Query(key);
  int64_t v = 0;
  // from_chars takes a minus sign but no leading space or plus: "12" gives 12 and "-3" gives -3,
  // while "", " 12" and "+12" fail, as does a number too large for int64_t.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed. "12a" parses as 12 without an error, and only end, which stops at the
  // "a", shows that text is left over.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// The paged log route and the since route both answer this shape, so the UI can read them alike.
Json TaskLogsJson(const logger::Page<db::TaskLog>& r) { return Json{{"logs", RowsJson(r.rows)}, {"total", r.total}}; }

// The document with its title trimmed, or why the title can't be a name. Text
// that isn't a JSON object goes on unchanged, for the service to refuse.
utils::Result<std::string> WithCheckedTitle(const std::string& json) {
  // Numbers keep their text: only the title may change.
  auto doc = utils::ParseJsonKeepNumberText(json);
  // Returning the text is a success, not a failure: the request carries on to the handler with its
  // content untouched.
  if (!doc || !doc->is_object()) return json;
  auto it = doc->find("title");
  // A title that is there but isn't text, such as 5 or null, isn't judged as a name; that document
  // goes on unchanged too.
  if (it != doc->end() && !it->is_string()) return json;
  // A missing title is checked as an empty one, so CheckName decides whether a document without a
  // title may pass.
  const std::string title = it == doc->end() ? "" : it->get<std::string>();
  // A refused name leaves the function here with CheckName's error.
  VELK_ASSIGN_OR_RETURN(std::string name, validator::CheckName("task", title));
  // A title that needed no trimming returns the text exactly as it came. Only a changed one is
  // written back and dumped anew: " Shop " becomes "Shop" and the whole document is serialized
  // again, which may alter its spacing, while "Shop" costs no rewrite.
  if (name == title) return json;
  (*doc)["title"] = name;
  return utils::DumpJson(*doc);
}

// What both run routes start a task with.
struct RunArgs {
  // Members a caller leaves out keep these defaults; RunTaskWithState names neither plugin_name
  // nor market. Designated initializers must follow the order of declaration, so moving a member
  // here breaks the callers.
  std::string task_id{}, plugin_name{};
  Json state{}, override_values{};
  bool debug = false, market = false, video = false;
};

// The run-with-state route answers the bare run id; the plain run route an
// object holding it.
enum class RunIdAnswer { kObject, kBare };

// Takes the arguments by value because it builds the final state inside them; the request they
// were filled from stays as it was.
base::Response StartTask(browser::TaskService& tasks, RunArgs a, RunIdAnswer answer) {
  // Null, a list or a plain value becomes {}, so the merge can write by key and the service gets
  // an object in every case.
  if (!a.state.is_object()) a.state = Json::object();
  // A shallow copy: a map under a key replaces the whole value there.
  if (a.override_values.is_object())
    for (auto it = a.override_values.begin(); it != a.override_values.end(); ++it) a.state[it.key()] = it.value();

  // The service sees one merged state and no longer knows which values were overrides. A state of
  // {"a":1,"m":{"x":1,"y":2}} with an override of {"m":{"x":5}} arrives as {"a":1,"m":{"x":5}}: a
  // is kept, and y is gone with the old m.
  auto run_id = tasks.RunTaskWithState(
      a.task_id, a.state,
      {.debug = a.debug, .market = a.market, .record_video = a.video, .plugin_name = a.plugin_name});
  if (!run_id) return base::Error(run_id.error().What());
  // Clients of the two routes depend on these shapes: a run id "r1" goes out as "r1" for kBare and
  // as {"runId":"r1"} for kObject.
  if (answer == RunIdAnswer::kBare) return base::Ok(*run_id);
  return base::Ok(Json{{"runId", *run_id}});
}

// The fuller of the two run routes: it alone passes on a plugin name and the market flag.
base::Response RunTask(const RunTaskRequest& req, browser::TaskService& tasks) {
  return StartTask(tasks,
                   {.task_id = req.task_id,
                    .plugin_name = req.plugin_name,
                    .state = req.initial_state,
                    .override_values = req.config_override,
                    .debug = req.debug,
                    .market = req.is_market,
                    .video = req.record_video},
                   RunIdAnswer::kObject);
}

// Like the other handlers that end in base::Reply, this one has no data to give: the service's
// result alone makes the answer a success or an error.
base::Response StopTask(const TaskIDRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.StopTask(req.task_id));
}

base::Response ResumeTask(const TaskIDRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.ResumeTask(req.task_id));
}

// The task id comes first and the plugin name second, here and in StopRecording; both are strings,
// so a swap would compile.
base::Response StartRecording(const RecordingRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.StartRecording(req.task_id, req.plugin_name));
}

base::Response StopRecording(const RecordingRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.StopRecording(req.task_id, req.plugin_name));
}

base::Response SendTaskDataToPlugin(const SendTaskDataToPluginRequest& req, browser::TaskService& tasks) {
  // Without a document there is nothing an extension could run.
  if (!req.task_data.is_object()) return base::Error("taskData is required");
  // The request is const, so the service is given a copy that can be changed without touching it.
  Json data = req.task_data;
  // The two flags become values of different types, which keeps them apart in the call below
  // better than two bools would.
  const auto mode = req.debug ? browser::RunMode::kDebug : browser::RunMode::kNormal;
  const auto video = req.record_video ? browser::VideoRecording::kOn : browser::VideoRecording::kOff;
  return base::Reply(tasks.SendTaskDataToPlugin(data, mode, video));
}

base::Response GetTaskConfig(const TaskIDRequest& req, browser::TaskService& tasks) {
  auto schema = tasks.GetTaskConfig(req.task_id);
  if (!schema) return base::Error(schema.error().What());
  // A task without a schema is no error: the answer is a success without data. Testing for null
  // first keeps it from being sorted and sent as a value.
  if (schema->is_null()) return base::Ok();
  // Sorted, so the order of the keys in the answer doesn't hang on how the schema was stored.
  return base::Ok(utils::SortedKeys(*schema));
}

base::Response GetTaskType(const TaskIDRequest& req, browser::TaskService& tasks) {
  auto type = tasks.GetTaskType(req.task_id);
  if (!type) return base::Error(type.error().What());
  return base::Ok(Json{{"type", *type}});
}

// Stepping and breakpoints go to the debug service, not to the task service that starts, stops and
// resumes runs.
base::Response StepTask(const TaskIDRequest& req, browser::TaskDebugService& debugger) {
  return base::Reply(debugger.StepTask(req.task_id));
}

base::Response UpdateTaskBreakpoints(const UpdateBreakpointsRequest& req, browser::TaskDebugService& debugger) {
  return base::Reply(debugger.UpdateBreakpoints(req.task_id, req.breakpoints));
}

base::Response BackupTask(const BackupTaskRequest& req, browser::TaskStorageService& storage) {
  auto name = storage.BackupTask(req.task_id, req.backup_id);
  if (!name) return base::Error(name.error().What());
  // Answers the name the storage service gave the backup, which the client can't know beforehand.
  return base::Ok(Json{{"filename", *name}});
}

base::Response GetBackupList(const TaskIDRequest& req, browser::TaskStorageService& storage) {
  auto items = storage.GetBackupList(req.task_id);
  if (!items) return base::Error(items.error().What());
  if (items->empty()) {
    // A backup folder without backups answers null, a missing one [].
    std::error_code ec;
    // Only the presence of the folder is asked here. If the task's folder can't be worked out, or
    // is_directory fails, the answer is [] as for a missing one; passing ec keeps such a failure
    // from throwing.
    auto dir = browser::TaskDataDir(req.task_id);
    if (dir && std::filesystem::is_directory(*dir / "backup", ec)) return base::Ok(nullptr);
    return base::Ok(Json::array());
  }
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(ToJson(item));
  return base::Ok(out);
}

base::Response RestoreTask(const BackupTaskRequest& req, browser::TaskStorageService& storage) {
  return base::Reply(storage.RestoreTask(req.task_id, req.backup_id));
}

// By the time this runs, CheckCreateTask has replaced req.name with the checked name.
base::Response CreateTask(const TaskCreateRequest& req, browser::TaskService& tasks) {
  auto task = tasks.CreateTask(req.name);
  if (!task) return base::Error(task.error().What());
  return base::Ok(model::ToJson(*task));
}

// Changes the request as well as judging it: the name CheckName returns goes back into req.name,
// which is why a check takes its request by non-const reference.
utils::Result<void> CheckCreateTask(TaskCreateRequest& req) {
  return base::Assign(req.name, validator::CheckName("task", req.name));
}

base::Response DeleteTask(const TaskIDRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.DeleteTask(req.task_id));
}

base::Response TerminateTask(const TerminateTaskRequest& req, browser::TaskService& tasks) {
  // Client id first, then task id, as in DeleteQueuedTask below. Both are strings, so the compiler
  // won't notice them swapped.
  return base::Reply(tasks.TerminateTask(req.client_id, req.task_id));
}

base::Response DeleteQueuedTask(const TerminateTaskRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.DeleteQueuedTask(req.client_id, req.task_id));
}

base::Response GetTaskLogs(const GetTaskLogsRequest& req, browser::TaskService& tasks) {
  // Page and size may arrive as any int64_t, including the 0 they start from, so both go through
  // the clamps before the service sees them.
  auto logs = tasks.GetTaskLogs(req.run_id, ClampPage(req.page), ClampPageSize(req.page_size, 20));
  if (!logs) return base::Error(logs.error().What());
  return base::Ok(TaskLogsJson(*logs));
}

// Asks by the last log id the client holds instead of by page, so there is nothing to clamp; the
// id goes to the service as read.
base::Response GetTaskLogsSince(const GetTaskLogsSinceRequest& req, browser::TaskService& tasks) {
  auto logs = tasks.GetTaskLogsSince(req.run_id, req.last_log_id);
  if (!logs) return base::Error(logs.error().What());
  return base::Ok(TaskLogsJson(*logs));
}

base::Response GetTaskExecutions(const GetTaskExecutionsRequest& req, browser::TaskService& tasks) {
  // The type and status filters aren't checked here: an empty or unknown one goes to the service
  // as it is. Only the paging numbers are clamped, as in GetTaskLogs.
  auto page =
      tasks.GetTaskExecutions(req.task_id, req.type, req.status, ClampPage(req.page), ClampPageSize(req.page_size, 20));
  if (!page) return base::Error(page.error().What());
  return base::Ok(Json{{"executions", RowsJson(page->rows)}, {"total", page->total}});
}

base::Response GetTodayStatistics(browser::TaskService& tasks) {
  auto stats = tasks.GetTodayStatistics();
  if (!stats) return base::Error(stats.error().What());
  return base::Ok(logger::ToJson(*stats));
}

// Leaves market and plugin_name to their defaults and answers the bare run id; otherwise it takes
// the same path as RunTask.
base::Response RunTaskWithState(const RunTaskWithStateRequest& req, browser::TaskService& tasks) {
  return StartTask(tasks,
                   {.task_id = req.task_id,
                    .state = req.initial_state,
                    .override_values = req.config_override,
                    .debug = req.debug,
                    .video = req.record_video},
                   RunIdAnswer::kBare);
}

base::Response SaveTask(const TaskSaveDataRequest& req, browser::TaskService& tasks) {
  // Without a base version the save is unconditional and its answer carries no version.
  if (!req.base_version) return base::Reply(tasks.SaveTask(req.json_content));
  // The new version goes back so that the next save can name it. If GetTask gave "v1", a save over
  // "v1" might answer "v2", and the save after that must send "v2" as its baseVersion.
  auto version = tasks.SaveTaskOver(req.json_content, *req.base_version);
  if (!version) return base::Error(version.error().What());
  return base::Ok(Json{{"version", *version}});
}

// Runs ahead of both SaveTask and ValidateTask and puts the document with its trimmed title back
// into json_content, so the two handlers work on the same text. A title that can't be a name ends
// the request before either is called.
utils::Result<void> CheckTaskTitle(TaskSaveDataRequest& req) {
  return base::Assign(req.json_content, WithCheckedTitle(req.json_content));
}

// Looks at the document alone: a baseVersion sent along is read but not used.
base::Response ValidateTask(const TaskSaveDataRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.CheckTask(req.json_content));
}

base::Response GetTask(const TaskIDRequest& req, browser::TaskService& tasks) {
  auto task = tasks.GetTask(req.task_id);
  if (!task) return base::Error(task.error().What());
  // The document and its version are made from the same task object, so the version matches the
  // content the editor receives.
  Json doc = model::ToJson(*task);
  // What the editor names when it saves, to find a change made meanwhile.
  doc["version"] = browser::TaskService::TaskVersion(*task);
  return base::Ok(std::move(doc));
}

base::Response GetAllTasks(browser::TaskService& tasks) {
  // The service appends the list to this string as finished text, and it is moved into the
  // response without building a Json value. On failure whatever was already appended is dropped
  // and only the error goes out.
  std::string out;
  if (auto r = tasks.AppendTaskList(out); !r) return base::Error(r.error().What());
  return base::OkText(std::move(out));
}

base::Response CheckRemoteTaskExists(const TaskCheckRemoteExistsRequest& req, browser::TaskService& tasks) {
  auto exists = tasks.CheckRemoteTaskExists(req.remote_task_id);
  if (!exists) return base::Error(exists.error().What());
  // A bare true or false. Not being able to find out is an error, so the UI doesn't mistake it for
  // a task that isn't there.
  return base::Ok(*exists);
}

// An unset category is passed on as such, not turned into 0.
base::Response UpdateTaskCategory(const TaskUpdateCategoryRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.UpdateTaskCategory(req.task_id, req.category_id));
}

base::Response UpdateConfigSchema(const TaskUpdateConfigSchemaRequest& req, browser::TaskService& tasks) {
  return base::Reply(tasks.UpdateTaskConfigSchema(req.task_id, req.config_schema));
}

base::Response GetTaskVideos(const GetTaskVideosRequest& req) {
  // Tested in the handler itself, as this route has no check; the id picks the folder that is
  // scanned and goes into each URL.
  if (req.task_id.empty()) return base::Error("taskId is required");
  auto data = DataDir();
  if (!data) return base::Error("获取工作目录失败: " + data.error().What());
  // File extensions match in upper or lower case, so files whose names differ only in that way are
  // all listed.
  auto videos = ScanVideoFiles(VideosDir(*data, req.task_id), ExtensionMatch::kIgnoreCase);
  if (!videos) return base::Error("读取视频目录失败: " + videos.error().What());
  // Newest first by modification time: times of 10, 30 and 20 come out as 30, 20, 10. The stable
  // sort keeps videos of equal time in the order the scan found them. The createdAt sent below is
  // a field of its own and isn't what the order goes by.
  std::stable_sort(videos->begin(), videos->end(),
                   [](const FoundVideo& a, const FoundVideo& b) { return a.mod_time > b.mod_time; });
  Json out = Json::array();
  for (const auto& v : *videos)
    out.push_back(Json{
        {"absolutePath", v.path.string()}, {"httpUrl", VideoURL(req.task_id, v.name)}, {"createdAt", v.created_at}});
  return base::Ok(out);
}

base::Response DeleteTaskVideo(const DeleteTaskVideoRequest& req) {
  if (req.video_path.empty()) return base::Error("videoPath is required");
  auto data = DataDir();
  if (!data) return base::Error("Failed to get working directory: " + data.error().What());
  // The client's path isn't used directly: DeleteDataFile gets it together with the data folder,
  // and its result is the answer.
  return base::Reply(DeleteDataFile(*data, req.video_path));
}

base::Response ShareTaskToServer(const ShareTaskRequest& req, cloud::TaskRemoteService& remote) {
  // The schema sent with the request is what gets shared, along with the status; the key that
  // comes back is handed to the client.
  auto key = remote.ShareTask(req.task_id, req.config_schema, req.status);
  if (!key) return base::Error(key.error().What());
  return base::Ok(Json{{"shareKey", *key}});
}

// Reads the query string and not a JSON body, so it takes the raw request. A number that doesn't
// parse searches as 0 instead of failing. There is no error branch either: what the service
// returns goes to ToJson as it is.
base::Response SearchMarket(const host::Request& r, cloud::TaskRemoteService& remote) {
  return base::Ok(ToJson(remote.SearchMarket(r.Query("keyword"), QueryNumber(r, "category_id"), QueryNumber(r, "page"),
                                             QueryNumber(r, "page_size"), r.Query("type"), r.Query("status"))));
}

base::Response GetApprovedWorkflowDetail(const GetApprovedWorkflowDetailRequest& req,
                                         cloud::TaskRemoteService& remote) {
  auto detail = remote.GetApprovedWorkflowDetail(req.workflow_id, req.share_key);
  if (!detail) return base::Error(detail.error().What());
  return base::Ok(ToJson(*detail));
}

base::Response GetApprovedTasks(const GetApprovedTasksRequest& req, cloud::TaskRemoteService& remote) {
  // Page, size and category go to the remote service as read, without the clamps the log routes
  // use.
  auto tasks = remote.GetApprovedTasks(req.page, req.page_size, req.category_id);
  if (!tasks) return base::Error(tasks.error().What());
  return base::Ok(ToJson(*tasks));
}

// As with SearchMarket, the service's return is turned into JSON without a test for failure.
base::Response GetCategories(cloud::TaskRemoteService& remote) { return base::Ok(ToJson(remote.GetCategories())); }

base::Response DownloadTask(const DownloadTaskRequest& req, cloud::TaskRemoteService& remote) {
  auto detail = remote.DownloadTask(req.task_id, req.share_key);
  if (!detail) return base::Error(detail.error().What());
  return base::Ok(ToJson(*detail));
}

base::Response FetchRemoteTask(const DownloadTaskRequest& req, cloud::TaskRemoteService& remote) {
  // Same request and same answer shape as DownloadTask; only the service method differs, so a
  // change to the JSON of one likely belongs in the other.
  auto detail = remote.FetchRemoteTask(req.task_id, req.share_key);
  if (!detail) return base::Error(detail.error().What());
  return base::Ok(ToJson(*detail));
}

base::Response SubmitReport(const SubmitReportRequest& req, cloud::TaskRemoteService& remote) {
  auto report = remote.SubmitReport(req.target_id, req.type, req.reason);
  if (!report) return base::Error(report.error().What());
  return base::Ok(ToJson(*report));
}

// Target id, target type, action and reason are all strings, so their order in this call has to be
// kept with care.
base::Response ModeratorReview(const ModeratorReviewRequest& req, cloud::TaskRemoteService& remote) {
  return base::Reply(remote.ModeratorReview(req.target_id, req.target_type, req.action, req.category_id, req.reason));
}

base::Response DeliverTask(const DeliverTaskRequest& req, cloud::TaskRemoteService& remote) {
  return base::Reply(remote.DeliverTask(req.requirement_id, req.task_id, req.config_schema));
}

utils::Result<void> CheckDeliverTask(DeliverTaskRequest& req) {
  // Only the task id is tested. A requirement id of 0 or an empty schema goes on to the remote
  // service.
  if (req.task_id.empty()) return utils::Fail("taskId is required");
  return {};
}

// The extensions' queues, clients and connections read as none without a
// task service.
base::Response GetClientQueues(browser::TaskService* tasks) {
  // An object keyed by the names the service returns. Starting from {} and not null lets the UI
  // read a missing service and an empty set of queues alike.
  Json out = Json::object();
  if (tasks)
    for (const auto& [name, data] : tasks->GetClientQueues()) out[name] = ToJson(data);
  return base::Ok(out);
}

base::Response GetConnectedClients(browser::TaskService* tasks) {
  // An array from the start, so no clients means [] whether or not there is a service.
  Json out = Json::array();
  if (tasks)
    for (const auto& c : tasks->GetConnectedClients()) out.push_back(ToJson(c));
  return base::Ok(out);
}

base::Response GetPluginConnectionCount(browser::TaskService* tasks) {
  // 0 stands both for no connections and for no service.
  return base::Ok(tasks ? tasks->GetPluginConnectionCount() : 0);
}

}  // namespace

// A handler that takes its service by reference can't do without it; one that takes a pointer,
// such as GetClientQueues, handles null itself. Routes with kAnyMethod and a request struct also
// call Reader, while those that leave the method to the default don't, so a new route should copy
// a neighbour of its own kind. The video routes use base::Route, as they belong to no service's
// table.
void TaskController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table tasks(task_service_, "taskService");
  const base::Table debugger(debug_service_, "debugService");
  const base::Table storage(task_storage_service_, "storageService");
  const base::Table remote(remote_service_, "remoteService");
  base::Mount(
      mux, "/api/v1/task/",
      {
          tasks.Route<RunTaskRequest>("RunTask", base::kAnyMethod).Reader().Call(RunTask),
          tasks.Route<TaskIDRequest>("StopTask", base::kAnyMethod).Reader().Call(StopTask),
          tasks.Route<TaskIDRequest>("ResumeTask", base::kAnyMethod).Reader().Call(ResumeTask),
          tasks.Route<RecordingRequest>("StartRecording", base::kAnyMethod).Reader().Call(StartRecording),
          tasks.Route<RecordingRequest>("StopRecording", base::kAnyMethod).Reader().Call(StopRecording),
          tasks.Route<SendTaskDataToPluginRequest>("SendTaskDataToPlugin", base::kAnyMethod)
              .Reader()
              .Call(SendTaskDataToPlugin),
          tasks.Route<TaskIDRequest>("GetTaskConfig", base::kAnyMethod).Reader().Call(GetTaskConfig),
          tasks.Route<TaskIDRequest>("GetTaskType", base::kAnyMethod).Reader().Call(GetTaskType),
          debugger.Route<TaskIDRequest>("StepTask", base::kAnyMethod).Reader().Call(StepTask),
          debugger.Route<UpdateBreakpointsRequest>("UpdateBreakpoints", base::kAnyMethod)
              .Reader()
              .Call(UpdateTaskBreakpoints),
          storage.Route<BackupTaskRequest>("BackupTask", base::kAnyMethod).Reader().Call(BackupTask),
          storage.Route<TaskIDRequest>("GetBackupList", base::kAnyMethod).Reader().Call(GetBackupList),
          storage.Route<BackupTaskRequest>("RestoreTask", base::kAnyMethod).Reader().Call(RestoreTask),
          tasks.Route<TaskCreateRequest>("CreateTask", base::kAnyMethod)
              .Reader()
              .Check(CheckCreateTask)
              .Call(CreateTask),
          tasks.Route<TaskIDRequest>("DeleteTask", base::kAnyMethod).Reader().Call(DeleteTask),
          tasks.Route<TerminateTaskRequest>("TerminateTask", base::kAnyMethod).Reader().Call(TerminateTask),
          tasks.Route<TerminateTaskRequest>("DeleteQueuedTask", base::kAnyMethod).Reader().Call(DeleteQueuedTask),
          tasks.Route<GetTaskLogsRequest>("GetTaskLogs", base::kAnyMethod).Reader().Call(GetTaskLogs),
          tasks.Route<GetTaskLogsSinceRequest>("GetTaskLogsSince", base::kAnyMethod).Reader().Call(GetTaskLogsSince),
          tasks.Route<GetTaskExecutionsRequest>("GetTaskExecutions", base::kAnyMethod).Reader().Call(GetTaskExecutions),
          tasks.Route("GetTodayStatistics", base::kAnyMethod).Call(GetTodayStatistics),
          tasks.Route("GetClientQueues", base::kAnyMethod).Call(GetClientQueues),
          tasks.Route<RunTaskWithStateRequest>("RunTaskWithState", base::kAnyMethod).Reader().Call(RunTaskWithState),
          tasks.Route("GetConnectedClients", base::kAnyMethod).Call(GetConnectedClients),
          tasks.Route("GetPluginConnectionCount", base::kAnyMethod).Call(GetPluginConnectionCount),
          tasks.Route<TaskSaveDataRequest>("SaveTask").Check(CheckTaskTitle).Call(SaveTask),
          // Whatever a save would refuse, the check refuses too.
          tasks.Route<TaskSaveDataRequest>("ValidateTask").Check(CheckTaskTitle).Call(ValidateTask),
          tasks.Route<TaskIDRequest>("GetTask").Call(GetTask),
          tasks.Route("GetAllTasks", base::kGetOrPost).Call(GetAllTasks),
          tasks.Route<TaskCheckRemoteExistsRequest>("CheckRemoteTaskExists").Call(CheckRemoteTaskExists),
          tasks.Route<TaskUpdateCategoryRequest>("UpdateCategory").Call(UpdateTaskCategory),
          tasks.Route<TaskUpdateConfigSchemaRequest>("UpdateConfigSchema").Call(UpdateConfigSchema),
          base::Route<GetTaskVideosRequest>("GetTaskVideos").Call(GetTaskVideos),
          base::Route<DeleteTaskVideoRequest>("DeleteTaskVideo").Call(DeleteTaskVideo),
          remote.Route<ShareTaskRequest>("ShareTaskToServer", base::kAnyMethod).Reader().Call(ShareTaskToServer),
          remote.Route("SearchMarket", base::kAnyMethod).Call(SearchMarket),
          remote.Route<GetApprovedWorkflowDetailRequest>("GetApprovedWorkflowDetail", base::kAnyMethod)
              .Reader()
              .Call(GetApprovedWorkflowDetail),
          remote.Route<GetApprovedTasksRequest>("GetApprovedTasks", base::kAnyMethod).Reader().Call(GetApprovedTasks),
          remote.Route("GetCategories", base::kAnyMethod).Call(GetCategories),
          remote.Route<DownloadTaskRequest>("DownloadTask", base::kAnyMethod).Reader().Call(DownloadTask),
          remote.Route<DownloadTaskRequest>("FetchRemoteTask", base::kAnyMethod).Reader().Call(FetchRemoteTask),
          remote.Route<SubmitReportRequest>("SubmitReport", base::kAnyMethod).Reader().Call(SubmitReport),
          remote.Route<ModeratorReviewRequest>("ModeratorReview").Call(ModeratorReview),
          remote.Route<DeliverTaskRequest>("DeliverTask").Check(CheckDeliverTask).Call(DeliverTask),
      });
}

}  // namespace routes
