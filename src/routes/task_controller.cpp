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
#include "routes/base/response.h"
#include "routes/paging.h"
#include "routes/row_json.h"
#include "routes/video_files.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::DecodeFailure;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kReader;
using base::kFixed;

struct RunTaskRequest {
  static constexpr const char* kName = "RunTaskRequest";
  std::string taskId;
  Json initialState;
  bool debug = false;
  bool isMarket = false;
  bool recordVideo = false;
  std::string pluginName;
  Json configOverride;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", taskId)
        .AnyObject("initialState", initialState)
        .Field("debug", debug)
        .Field("isMarket", isMarket)
        .Field("recordVideo", recordVideo)
        .Field("pluginName", pluginName)
        .AnyObject("configOverride", configOverride);
  }
};

struct RunTaskWithStateRequest {
  static constexpr const char* kName = "RunTaskWithStateRequest";
  std::string taskId;
  Json initialState;
  Json configOverride;
  bool debug = false;
  bool recordVideo = false;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", taskId)
        .AnyObject("initialState", initialState)
        .AnyObject("configOverride", configOverride)
        .Field("debug", debug)
        .Field("recordVideo", recordVideo);
  }
};

struct TaskIDRequest {
  static constexpr const char* kName = "TaskIDRequest";
  std::string taskId;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId); }
};

struct RecordingRequest {
  static constexpr const char* kName = "RecordingRequest";
  std::string taskId;
  std::string pluginName;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("pluginName", pluginName); }
};

struct SendTaskDataToPluginRequest {
  static constexpr const char* kName = "SendTaskDataToPluginRequest";
  Json taskData;
  bool debug = false;
  bool recordVideo = false;
  void Read(utils::JsonReader& r) {
    r.AnyObject("taskData", taskData).Field("debug", debug).Field("recordVideo", recordVideo);
  }
};

struct UpdateBreakpointsRequest {
  static constexpr const char* kName = "UpdateBreakpointsRequest";
  std::string taskId;
  std::optional<std::vector<std::string>> breakpoints;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("breakpoints", breakpoints); }
};

struct TerminateTaskRequest {
  static constexpr const char* kName = "TerminateTaskRequest";
  std::string clientId;
  std::string taskId;
  void Read(utils::JsonReader& r) { r.Field("clientId", clientId).Field("taskId", taskId); }
};

struct BackupTaskRequest {
  static constexpr const char* kName = "BackupTaskRequest";
  std::string taskId;
  std::string backupId;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("backupId", backupId); }
};

struct TaskCreateRequest {
  static constexpr const char* kName = "TaskCreateRequest";
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("name", name); }
};

struct GetTaskLogsRequest {
  static constexpr const char* kName = "GetTaskLogsRequest";
  std::string runId;
  int64_t page = 0;
  int64_t page_size = 0;
  void Read(utils::JsonReader& r) { r.Field("runId", runId).Field("page", page).Field("page_size", page_size); }
};

struct GetTaskLogsSinceRequest {
  static constexpr const char* kName = "GetTaskLogsSinceRequest";
  std::string runId;
  int64_t lastLogId = 0;
  void Read(utils::JsonReader& r) { r.Field("runId", runId).Field("lastLogId", lastLogId); }
};

struct GetTaskExecutionsRequest {
  static constexpr const char* kName = "GetTaskExecutionsRequest";
  std::string taskId;
  std::string type;
  std::string status;
  int64_t page = 0;
  int64_t page_size = 0;
  void Read(utils::JsonReader& r) {
    r.Field("taskId", taskId)
        .Field("type", type)
        .Field("status", status)
        .Field("page", page)
        .Field("page_size", page_size);
  }
};

struct TaskSaveDataRequest {
  static constexpr const char* kName = "TaskSaveDataRequest";
  std::string jsonContent;
  void Read(utils::JsonReader& r) { r.Field("jsonContent", jsonContent); }
};

struct TaskCheckRemoteExistsRequest {
  static constexpr const char* kName = "TaskCheckRemoteExistsRequest";
  std::string remoteTaskId;
  void Read(utils::JsonReader& r) { r.Field("remoteTaskId", remoteTaskId); }
};

struct TaskUpdateCategoryRequest {
  static constexpr const char* kName = "TaskUpdateCategoryRequest";
  std::string taskId;
  std::optional<int64_t> categoryId;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("categoryId", categoryId); }
};

struct TaskUpdateConfigSchemaRequest {
  static constexpr const char* kName = "TaskUpdateConfigSchemaRequest";
  std::string taskId;
  Json configSchema;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Any("configSchema", configSchema); }
};

struct GetTaskVideosRequest {
  static constexpr const char* kName = "GetTaskVideosRequest";
  std::string taskId;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId); }
};

struct DeleteTaskVideoRequest {
  static constexpr const char* kName = "DeleteTaskVideoRequest";
  std::string videoPath;
  void Read(utils::JsonReader& r) { r.Field("videoPath", videoPath); }
};

struct ShareTaskRequest {
  static constexpr const char* kName = "ShareTaskRequest";
  std::string taskId;
  std::vector<utils::VariableConfig> configSchema;
  std::string status;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("configSchema", configSchema).Field("status", status); }
};

struct GetApprovedWorkflowDetailRequest {
  static constexpr const char* kName = "GetApprovedWorkflowDetailRequest";
  std::string workflowId, shareKey;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflowId).Field("shareKey", shareKey); }
};

struct GetApprovedTasksRequest {
  static constexpr const char* kName = "GetApprovedTasksRequest";
  int64_t page = 0, page_size = 0, category_id = 0;
  void Read(utils::JsonReader& r) {
    r.Field("page", page).Field("page_size", page_size).Field("category_id", category_id);
  }
};

struct DownloadTaskRequest {
  static constexpr const char* kName = "DownloadTaskRequest";
  std::string taskId, shareKey;
  void Read(utils::JsonReader& r) { r.Field("taskId", taskId).Field("shareKey", shareKey); }
};

struct SubmitReportRequest {
  static constexpr const char* kName = "SubmitReportRequest";
  std::string target_id, type, reason;
  void Read(utils::JsonReader& r) { r.Field("target_id", target_id).Field("type", type).Field("reason", reason); }
};

struct ModeratorReviewRequest {
  static constexpr const char* kName = "ModeratorReviewRequest";
  std::string targetId, targetType, action;
  int64_t categoryId = 0;
  std::string reason;
  void Read(utils::JsonReader& r) {
    r.Field("targetId", targetId)
        .Field("targetType", targetType)
        .Field("action", action)
        .Field("categoryId", categoryId)
        .Field("reason", reason);
  }
};

struct DeliverTaskRequest {
  static constexpr const char* kName = "DeliverTaskRequest";
  uint64_t requirementId = 0;
  std::string taskId;
  std::vector<utils::VariableConfig> configSchema;
  void Read(utils::JsonReader& r) {
    r.Field("requirementId", requirementId).Field("taskId", taskId).Field("configSchema", configSchema);
  }
};

// A decimal query value; anything else counts as 0.
int64_t QueryNumber(const Request& r, std::string_view key) {
  const std::string text = r.Query(key);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

Json TaskLogsJson(const service::TaskLogsResponse& r) {
  return Json{{"logs", RowsJson(r.Logs)}, {"total", r.Total}};
}

// The document with its title trimmed, or why the title can't be a name. Text
// that isn't a JSON object goes on unchanged, for the service to refuse.
utils::Result<std::string> WithCheckedTitle(const std::string& json) {
  // Numbers keep their text: only the title may change.
  auto doc = utils::ParseJsonKeepNumberText(json);
  if (!doc || !doc->is_object()) return json;
  auto it = doc->find("title");
  if (it != doc->end() && !it->is_string()) return json;
  const std::string title = it == doc->end() ? "" : it->get<std::string>();
  VELK_ASSIGN_OR_RETURN(std::string name, validator::CheckName("task", title));
  if (name == title) return json;
  (*doc)["title"] = name;
  return utils::DumpJson(*doc);
}

}  // namespace

void TaskController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/task/", this, {
      {"RunTask", &TaskController::handleRunTask},
      {"StopTask", &TaskController::handleStopTask},
      {"ResumeTask", &TaskController::handleResumeTask},
      {"StartRecording", &TaskController::handleStartRecording},
      {"StopRecording", &TaskController::handleStopRecording},
      {"SendTaskDataToPlugin", &TaskController::handleSendTaskDataToPlugin},
      {"GetTaskConfig", &TaskController::handleGetTaskConfig},
      {"GetTaskType", &TaskController::handleGetTaskType},
      {"StepTask", &TaskController::handleStepTask},
      {"UpdateBreakpoints", &TaskController::handleUpdateBreakpoints},
      {"BackupTask", &TaskController::handleBackupTask},
      {"GetBackupList", &TaskController::handleGetBackupList},
      {"RestoreTask", &TaskController::handleRestoreTask},
      {"CreateTask", &TaskController::handleCreateTask},
      {"DeleteTask", &TaskController::handleDeleteTask},
      {"TerminateTask", &TaskController::handleTerminateTask},
      {"DeleteQueuedTask", &TaskController::handleDeleteQueuedTask},
      {"GetTaskLogs", &TaskController::handleGetTaskLogs},
      {"GetTaskLogsSince", &TaskController::handleGetTaskLogsSince},
      {"GetTaskExecutions", &TaskController::handleGetTaskExecutions},
      {"GetTodayStatistics", &TaskController::handleGetTodayStatistics},
      {"GetClientQueues", &TaskController::handleGetClientQueues},
      {"RunTaskWithState", &TaskController::handleRunTaskWithState},
      {"GetConnectedClients", &TaskController::handleGetConnectedClients},
      {"GetPluginConnectionCount", &TaskController::handleGetPluginConnectionCount},
      {"SaveTask", &TaskController::handleSaveTask},
      {"ValidateTask", &TaskController::handleValidateTask},
      {"GetTask", &TaskController::handleGetTask},
      {"GetAllTasks", &TaskController::handleGetAllTasks},
      {"CheckRemoteTaskExists", &TaskController::handleCheckRemoteTaskExists},
      {"UpdateCategory", &TaskController::handleUpdateCategory},
      {"UpdateConfigSchema", &TaskController::handleUpdateConfigSchema},
      {"GetTaskVideos", &TaskController::handleGetTaskVideos},
      {"DeleteTaskVideo", &TaskController::handleDeleteTaskVideo},
      {"ShareTaskToServer", &TaskController::handleShareTaskToServer},
      {"SearchMarket", &TaskController::handleSearchMarket},
      {"GetApprovedWorkflowDetail", &TaskController::handleGetApprovedWorkflowDetail},
      {"GetApprovedTasks", &TaskController::handleGetApprovedTasks},
      {"GetCategories", &TaskController::handleGetCategories},
      {"DownloadTask", &TaskController::handleDownloadTask},
      {"FetchRemoteTask", &TaskController::handleFetchRemoteTask},
      {"SubmitReport", &TaskController::handleSubmitReport},
      {"ModeratorReview", &TaskController::handleModeratorReview},
      {"DeliverTask", &TaskController::handleDeliverTask},
  });
}

void TaskController::RunTask(ResponseWriter& w, const Request& r, bool with_state_route) {
  std::string task_id, plugin_name;
  Json state, override_values;
  bool debug = false, market = false, video = false;
  if (with_state_route) {
    RunTaskWithStateRequest req;
    if (!DecodeBody(w, r, req, kReader)) return;
    task_id = req.taskId;
    state = std::move(req.initialState);
    override_values = std::move(req.configOverride);
    debug = req.debug;
    video = req.recordVideo;
  } else {
    RunTaskRequest req;
    if (!DecodeBody(w, r, req, kReader)) return;
    task_id = req.taskId;
    state = std::move(req.initialState);
    override_values = std::move(req.configOverride);
    debug = req.debug;
    market = req.isMarket;
    video = req.recordVideo;
    plugin_name = req.pluginName;
  }
  if (!base::RequireService(w, taskService, "taskService")) return;
  if (!state.is_object()) state = Json::object();
  // A shallow copy: a map under a key replaces the whole value there.
  if (override_values.is_object())
    for (auto it = override_values.begin(); it != override_values.end(); ++it) state[it.key()] = it.value();

  auto run_id = taskService->RunTaskWithState(task_id, state, debug, market, video, plugin_name);
  if (!run_id) return SendError(w, run_id.error().What());
  if (with_state_route) return SendResponse(w, *run_id);
  SendResponse(w, Json{{"runId", *run_id}});
}

void TaskController::handleRunTask(ResponseWriter& w, const Request& r) { RunTask(w, r, false); }
void TaskController::handleRunTaskWithState(ResponseWriter& w, const Request& r) { RunTask(w, r, true); }

void TaskController::handleStopTask(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->StopTask(req.taskId));
}

void TaskController::handleResumeTask(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->ResumeTask(req.taskId));
}

void TaskController::handleStartRecording(ResponseWriter& w, const Request& r) {
  RecordingRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->StartRecording(req.taskId, req.pluginName));
}

void TaskController::handleStopRecording(ResponseWriter& w, const Request& r) {
  RecordingRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->StopRecording(req.taskId, req.pluginName));
}

void TaskController::handleSendTaskDataToPlugin(ResponseWriter& w, const Request& r) {
  SendTaskDataToPluginRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  // Without a document there is nothing an extension could run.
  if (!req.taskData.is_object()) return SendError(w, "taskData is required");
  Answer(w, taskService->SendTaskDataToPlugin(req.taskData,
                                              req.debug ? service::RunMode::kDebug : service::RunMode::kNormal,
                                              req.recordVideo ? service::VideoRecording::kOn
                                                              : service::VideoRecording::kOff));
}

void TaskController::handleStepTask(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, debugService, "debugService")) return;
  Answer(w, debugService->StepTask(req.taskId));
}

void TaskController::handleUpdateBreakpoints(ResponseWriter& w, const Request& r) {
  UpdateBreakpointsRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, debugService, "debugService")) return;
  Answer(w, debugService->UpdateBreakpoints(req.taskId, req.breakpoints));
}

void TaskController::handleTerminateTask(ResponseWriter& w, const Request& r) {
  TerminateTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->TerminateTask(req.clientId, req.taskId));
}

void TaskController::handleDeleteQueuedTask(ResponseWriter& w, const Request& r) {
  TerminateTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->DeleteQueuedTask(req.clientId, req.taskId));
}

void TaskController::handleGetClientQueues(ResponseWriter& w, const Request&) {
  Json out = Json::object();
  if (taskService)
    for (const auto& [name, data] : taskService->GetClientQueues()) out[name] = ToJson(data);
  SendResponse(w, out);
}

void TaskController::handleGetConnectedClients(ResponseWriter& w, const Request&) {
  Json out = Json::array();
  if (taskService)
    for (const auto& c : taskService->GetConnectedClients()) out.push_back(service::ToJson(c));
  SendResponse(w, out);
}

void TaskController::handleGetPluginConnectionCount(ResponseWriter& w, const Request&) {
  SendResponse(w, taskService ? taskService->GetPluginConnectionCount() : 0);
}

void TaskController::handleGetTaskConfig(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto schema = taskService->GetTaskConfig(req.taskId);
  if (!schema) return SendError(w, schema.error().What());
  if (schema->is_null()) return SendResponse(w);
  SendResponse(w, utils::SortedKeys(*schema));
}

void TaskController::handleGetTaskType(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto type = taskService->GetTaskType(req.taskId);
  if (!type) return SendError(w, type.error().What());
  SendResponse(w, Json{{"type", *type}});
}

void TaskController::handleBackupTask(ResponseWriter& w, const Request& r) {
  BackupTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, storageService, "storageService")) return;
  auto name = storageService->BackupTask(req.taskId, req.backupId);
  if (!name) return SendError(w, name.error().What());
  SendResponse(w, Json{{"filename", *name}});
}

void TaskController::handleGetBackupList(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, storageService, "storageService")) return;
  auto items = storageService->GetBackupList(req.taskId);
  if (!items) return SendError(w, items.error().What());
  if (items->empty()) {
    // A backup folder without backups answers null, a missing one [].
    std::error_code ec;
    auto dir = service::TaskDataDir(req.taskId);
    if (dir && std::filesystem::is_directory(*dir / "backup", ec)) return SendResponse(w, nullptr);
    return SendResponse(w, Json::array());
  }
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(service::ToJson(item));
  SendResponse(w, out);
}

void TaskController::handleRestoreTask(ResponseWriter& w, const Request& r) {
  BackupTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, storageService, "storageService")) return;
  Answer(w, storageService->RestoreTask(req.taskId, req.backupId));
}

void TaskController::handleCreateTask(ResponseWriter& w, const Request& r) {
  TaskCreateRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  auto name = validator::CheckName("task", req.name);
  if (!name) return SendError(w, name.error().What());
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto task = taskService->CreateTask(*name);
  if (!task) return SendError(w, task.error().What());
  SendResponse(w, model::ToJson(*task));
}

void TaskController::handleDeleteTask(ResponseWriter& w, const Request& r) {
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->DeleteTask(req.taskId));
}

void TaskController::handleGetTaskLogs(ResponseWriter& w, const Request& r) {
  GetTaskLogsRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto logs = taskService->GetTaskLogs(req.runId, ClampPage(req.page), ClampPageSize(req.page_size, 20));
  if (!logs) return SendError(w, logs.error().What());
  SendResponse(w, TaskLogsJson(*logs));
}

void TaskController::handleGetTaskLogsSince(ResponseWriter& w, const Request& r) {
  GetTaskLogsSinceRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto logs = taskService->GetTaskLogsSince(req.runId, req.lastLogId);
  if (!logs) return SendError(w, logs.error().What());
  SendResponse(w, TaskLogsJson(*logs));
}

void TaskController::handleGetTaskExecutions(ResponseWriter& w, const Request& r) {
  GetTaskExecutionsRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto page = taskService->GetTaskExecutions(req.taskId, req.type, req.status, ClampPage(req.page),
                                             ClampPageSize(req.page_size, 20));
  if (!page) return SendError(w, page.error().What());
  SendResponse(w, Json{{"executions", RowsJson(page->Executions)}, {"total", page->Total}});
}

void TaskController::handleGetTodayStatistics(ResponseWriter& w, const Request&) {
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto stats = taskService->GetTodayStatistics();
  if (!stats) return SendError(w, stats.error().What());
  SendResponse(w, logger::ToJson(*stats));
}

void TaskController::handleSaveTask(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskSaveDataRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  auto json = WithCheckedTitle(req.jsonContent);
  if (!json) return SendError(w, json.error().What());
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->SaveTask(*json));
}

void TaskController::handleValidateTask(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskSaveDataRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->CheckTask(req.jsonContent));
}

void TaskController::handleGetTask(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto task = taskService->GetTask(req.taskId);
  if (!task) return SendError(w, task.error().What());
  SendResponse(w, model::ToJson(*task));
}

void TaskController::handleGetAllTasks(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto tasks = taskService->GetAllTasks();
  if (!tasks) return SendError(w, tasks.error().What());
  Json out = Json::array();
  for (const auto& t : *tasks) out.push_back(service::ToJson(t));
  SendResponse(w, out);
}

void TaskController::handleCheckRemoteTaskExists(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskCheckRemoteExistsRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  auto exists = taskService->CheckRemoteTaskExists(req.remoteTaskId);
  if (!exists) return SendError(w, exists.error().What());
  SendResponse(w, *exists);
}

void TaskController::handleUpdateCategory(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskUpdateCategoryRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->UpdateTaskCategory(req.taskId, req.categoryId));
}

void TaskController::handleUpdateConfigSchema(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskUpdateConfigSchemaRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, taskService, "taskService")) return;
  Answer(w, taskService->UpdateTaskConfigSchema(req.taskId, req.configSchema));
}

void TaskController::handleGetTaskVideos(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetTaskVideosRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.taskId.empty()) return SendError(w, "taskId is required");
  auto data = DataDir();
  if (!data) return SendError(w, "获取工作目录失败: " + data.error().What());
  auto videos = ScanVideoFiles(VideosDir(*data, req.taskId), ExtensionMatch::kIgnoreCase);
  if (!videos) return SendError(w, "读取视频目录失败: " + videos.error().What());
  std::stable_sort(videos->begin(), videos->end(),
                   [](const FoundVideo& a, const FoundVideo& b) { return a.mod_time > b.mod_time; });
  Json out = Json::array();
  for (const auto& v : *videos)
    out.push_back(Json{{"absolutePath", v.path.string()},
                       {"httpUrl", VideoURL(req.taskId, v.name)},
                       {"createdAt", v.created_at}});
  SendResponse(w, out);
}

void TaskController::handleDeleteTaskVideo(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  DeleteTaskVideoRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.videoPath.empty()) return SendError(w, "videoPath is required");
  auto data = DataDir();
  if (!data) return SendError(w, "Failed to get working directory: " + data.error().What());
  Answer(w, DeleteDataFile(*data, req.videoPath));
}

// ---- market and sharing ----

void TaskController::handleShareTaskToServer(ResponseWriter& w, const Request& r) {
  ShareTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  auto key = remoteService->ShareTask(req.taskId, req.configSchema, req.status);
  if (!key) return SendError(w, key.error().What());
  SendResponse(w, Json{{"shareKey", *key}});
}

void TaskController::handleSearchMarket(ResponseWriter& w, const Request& r) {
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  SendResponse(w, ToJson(remoteService->SearchMarket(r.Query("keyword"), QueryNumber(r, "category_id"),
                                                     QueryNumber(r, "page"), QueryNumber(r, "page_size"),
                                                     r.Query("type"), r.Query("status"))));
}

void TaskController::handleGetApprovedWorkflowDetail(ResponseWriter& w, const Request& r) {
  GetApprovedWorkflowDetailRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  auto detail = remoteService->GetApprovedWorkflowDetail(req.workflowId, req.shareKey);
  if (!detail) return SendError(w, detail.error().What());
  SendResponse(w, ToJson(*detail));
}

void TaskController::handleGetApprovedTasks(ResponseWriter& w, const Request& r) {
  GetApprovedTasksRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  auto tasks = remoteService->GetApprovedTasks(req.page, req.page_size, req.category_id);
  if (!tasks) return SendError(w, tasks.error().What());
  SendResponse(w, ToJson(*tasks));
}

void TaskController::handleGetCategories(ResponseWriter& w, const Request&) {
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  SendResponse(w, ToJson(remoteService->GetCategories()));
}

void TaskController::handleDownloadTask(ResponseWriter& w, const Request& r) {
  DownloadTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  auto detail = remoteService->DownloadTask(req.taskId, req.shareKey);
  if (!detail) return SendError(w, detail.error().What());
  SendResponse(w, ToJson(*detail));
}

void TaskController::handleFetchRemoteTask(ResponseWriter& w, const Request& r) {
  DownloadTaskRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  auto detail = remoteService->FetchRemoteTask(req.taskId, req.shareKey);
  if (!detail) return SendError(w, detail.error().What());
  SendResponse(w, ToJson(*detail));
}

void TaskController::handleSubmitReport(ResponseWriter& w, const Request& r) {
  SubmitReportRequest req;
  if (!DecodeBody(w, r, req, kReader)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  auto report = remoteService->SubmitReport(req.target_id, req.type, req.reason);
  if (!report) return SendError(w, report.error().What());
  SendResponse(w, ToJson(*report));
}

void TaskController::handleModeratorReview(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ModeratorReviewRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  Answer(w, remoteService->ModeratorReview(req.targetId, req.targetType, req.action, req.categoryId, req.reason));
}

void TaskController::handleDeliverTask(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  DeliverTaskRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.taskId.empty()) return SendError(w, "taskId is required");
  if (!base::RequireService(w, remoteService, "remoteService")) return;
  Answer(w, remoteService->DeliverTask(req.requirementId, req.taskId, req.configSchema));
}

}  // namespace controller
