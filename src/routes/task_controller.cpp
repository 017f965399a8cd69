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

using base::Answer;
using base::DecodeBody;
using base::DecodeFailure;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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
  std::vector<model::VariableConfig> configSchema;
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
  std::vector<model::VariableConfig> configSchema;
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

Json TaskLogsJson(const browser::TaskLogsResponse& r) {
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

// What both run routes start a task with.
struct RunArgs {
  std::string task_id, plugin_name;
  Json state, override_values;
  bool debug = false, market = false, video = false;
};

base::Response RunTask(browser::TaskService& tasks, RunArgs a, bool with_state_route) {
  if (!a.state.is_object()) a.state = Json::object();
  // A shallow copy: a map under a key replaces the whole value there.
  if (a.override_values.is_object())
    for (auto it = a.override_values.begin(); it != a.override_values.end(); ++it) a.state[it.key()] = it.value();

  auto run_id = tasks.RunTaskWithState(a.task_id, a.state, a.debug, a.market, a.video, a.plugin_name);
  if (!run_id) return base::Error(run_id.error().What());
  if (with_state_route) return base::Ok(*run_id);
  return base::Ok(Json{{"runId", *run_id}});
}

}  // namespace

void TaskController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/task/", {
      base::Route<RunTaskRequest>("RunTask", base::kAnyMethod).Reader().Need(taskService, "taskService").Call(
          [](RunTaskRequest& req, auto& s) {
            return RunTask(s, {req.taskId, req.pluginName, std::move(req.initialState), std::move(req.configOverride),
                               req.debug, req.isMarket, req.recordVideo}, false);
          }),
      base::Route<TaskIDRequest>("StopTask", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TaskIDRequest& req, auto& s) {
        return base::Reply(s.StopTask(req.taskId));
      }),
      base::Route<TaskIDRequest>("ResumeTask", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TaskIDRequest& req, auto& s) {
        return base::Reply(s.ResumeTask(req.taskId));
      }),
      base::Route<RecordingRequest>("StartRecording", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](RecordingRequest& req, auto& s) {
        return base::Reply(s.StartRecording(req.taskId, req.pluginName));
      }),
      base::Route<RecordingRequest>("StopRecording", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](RecordingRequest& req, auto& s) {
        return base::Reply(s.StopRecording(req.taskId, req.pluginName));
      }),
      base::Route<SendTaskDataToPluginRequest>("SendTaskDataToPlugin", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](SendTaskDataToPluginRequest& req, auto& s) {
        // Without a document there is nothing an extension could run.
        if (!req.taskData.is_object()) return base::Error("taskData is required");
        return base::Reply(s.SendTaskDataToPlugin(req.taskData,
                                                    req.debug ? browser::RunMode::kDebug : browser::RunMode::kNormal,
                                                    req.recordVideo ? browser::VideoRecording::kOn
                                                                    : browser::VideoRecording::kOff));
      }),
      base::Route<TaskIDRequest>("GetTaskConfig", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TaskIDRequest& req, auto& s) {
        auto schema = s.GetTaskConfig(req.taskId);
        if (!schema) return base::Error(schema.error().What());
        if (schema->is_null()) return base::Ok();
        return base::Ok(utils::SortedKeys(*schema));
      }),
      base::Route<TaskIDRequest>("GetTaskType", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TaskIDRequest& req, auto& s) {
        auto type = s.GetTaskType(req.taskId);
        if (!type) return base::Error(type.error().What());
        return base::Ok(Json{{"type", *type}});
      }),
      base::Route<TaskIDRequest>("StepTask", base::kAnyMethod).Reader().Need(debugService, "debugService").Call([this](TaskIDRequest& req, auto& s) {
        return base::Reply(s.StepTask(req.taskId));
      }),
      base::Route<UpdateBreakpointsRequest>("UpdateBreakpoints", base::kAnyMethod).Reader().Need(debugService, "debugService").Call([this](UpdateBreakpointsRequest& req, auto& s) {
        return base::Reply(s.UpdateBreakpoints(req.taskId, req.breakpoints));
      }),
      base::Route<BackupTaskRequest>("BackupTask", base::kAnyMethod).Reader().Need(storageService, "storageService").Call([this](BackupTaskRequest& req, auto& s) {
        auto name = s.BackupTask(req.taskId, req.backupId);
        if (!name) return base::Error(name.error().What());
        return base::Ok(Json{{"filename", *name}});
      }),
      base::Route<TaskIDRequest>("GetBackupList", base::kAnyMethod).Reader().Need(storageService, "storageService").Call([this](TaskIDRequest& req, auto& s) {
        auto items = s.GetBackupList(req.taskId);
        if (!items) return base::Error(items.error().What());
        if (items->empty()) {
          // A backup folder without backups answers null, a missing one [].
          std::error_code ec;
          auto dir = browser::TaskDataDir(req.taskId);
          if (dir && std::filesystem::is_directory(*dir / "backup", ec)) return base::Ok(nullptr);
          return base::Ok(Json::array());
        }
        Json out = Json::array();
        for (const auto& item : *items) out.push_back(ToJson(item));
        return base::Ok(out);
      }),
      base::Route<BackupTaskRequest>("RestoreTask", base::kAnyMethod).Reader().Need(storageService, "storageService").Call([this](BackupTaskRequest& req, auto& s) {
        return base::Reply(s.RestoreTask(req.taskId, req.backupId));
      }),
      base::Route<TaskCreateRequest>("CreateTask", base::kAnyMethod)
          .Reader()
          .Check([](TaskCreateRequest& req) { return base::Assign(req.name, validator::CheckName("task", req.name)); })
          .Need(taskService, "taskService")
          .Call([](TaskCreateRequest& req, auto& s) {
            auto task = s.CreateTask(req.name);
            if (!task) return base::Error(task.error().What());
            return base::Ok(model::ToJson(*task));
          }),
      base::Route<TaskIDRequest>("DeleteTask", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TaskIDRequest& req, auto& s) {
        return base::Reply(s.DeleteTask(req.taskId));
      }),
      base::Route<TerminateTaskRequest>("TerminateTask", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TerminateTaskRequest& req, auto& s) {
        return base::Reply(s.TerminateTask(req.clientId, req.taskId));
      }),
      base::Route<TerminateTaskRequest>("DeleteQueuedTask", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](TerminateTaskRequest& req, auto& s) {
        return base::Reply(s.DeleteQueuedTask(req.clientId, req.taskId));
      }),
      base::Route<GetTaskLogsRequest>("GetTaskLogs", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](GetTaskLogsRequest& req, auto& s) {
        auto logs = s.GetTaskLogs(req.runId, ClampPage(req.page), ClampPageSize(req.page_size, 20));
        if (!logs) return base::Error(logs.error().What());
        return base::Ok(TaskLogsJson(*logs));
      }),
      base::Route<GetTaskLogsSinceRequest>("GetTaskLogsSince", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](GetTaskLogsSinceRequest& req, auto& s) {
        auto logs = s.GetTaskLogsSince(req.runId, req.lastLogId);
        if (!logs) return base::Error(logs.error().What());
        return base::Ok(TaskLogsJson(*logs));
      }),
      base::Route<GetTaskExecutionsRequest>("GetTaskExecutions", base::kAnyMethod).Reader().Need(taskService, "taskService").Call([this](GetTaskExecutionsRequest& req, auto& s) {
        auto page = s.GetTaskExecutions(req.taskId, req.type, req.status, ClampPage(req.page),
                                                   ClampPageSize(req.page_size, 20));
        if (!page) return base::Error(page.error().What());
        return base::Ok(Json{{"executions", RowsJson(page->Executions)}, {"total", page->Total}});
      }),
      base::Route("GetTodayStatistics", base::kAnyMethod).Need(taskService, "taskService").Call([this](auto& s) {
        auto stats = s.GetTodayStatistics();
        if (!stats) return base::Error(stats.error().What());
        return base::Ok(logger::ToJson(*stats));
      }),
      base::Route("GetClientQueues", base::kAnyMethod).Call([this]() {
        Json out = Json::object();
        if (taskService)
          for (const auto& [name, data] : taskService->GetClientQueues()) out[name] = ToJson(data);
        return base::Ok(out);
      }),
      base::Route<RunTaskWithStateRequest>("RunTaskWithState", base::kAnyMethod).Reader().Need(taskService, "taskService").Call(
          [](RunTaskWithStateRequest& req, auto& s) {
            return RunTask(s, {req.taskId, "", std::move(req.initialState), std::move(req.configOverride), req.debug,
                               false, req.recordVideo}, true);
          }),
      base::Route("GetConnectedClients", base::kAnyMethod).Call([this]() {
        Json out = Json::array();
        if (taskService)
          for (const auto& c : taskService->GetConnectedClients()) out.push_back(ToJson(c));
        return base::Ok(out);
      }),
      base::Route("GetPluginConnectionCount", base::kAnyMethod).Call([this]() {
        return base::Ok(taskService ? taskService->GetPluginConnectionCount() : 0);
      }),
      base::Route<TaskSaveDataRequest>("SaveTask")
          .Check([](TaskSaveDataRequest& req) { return base::Assign(req.jsonContent, WithCheckedTitle(req.jsonContent)); })
          .Need(taskService, "taskService")
          .Call([](TaskSaveDataRequest& req, auto& s) { return base::Reply(s.SaveTask(req.jsonContent)); }),
      // Whatever a save would refuse, the check refuses too.
      base::Route<TaskSaveDataRequest>("ValidateTask")
          .Check([](TaskSaveDataRequest& req) { return base::Assign(req.jsonContent, WithCheckedTitle(req.jsonContent)); })
          .Need(taskService, "taskService")
          .Call([](TaskSaveDataRequest& req, auto& s) { return base::Reply(s.CheckTask(req.jsonContent)); }),
      base::Route<TaskIDRequest>("GetTask").Need(taskService, "taskService").Call([this](TaskIDRequest& req, auto& s) {
        auto task = s.GetTask(req.taskId);
        if (!task) return base::Error(task.error().What());
        return base::Ok(model::ToJson(*task));
      }),
      base::Route("GetAllTasks", base::kGetOrPost).Need(taskService, "taskService").Call([this](auto& s) {
        auto tasks = s.GetAllTasks();
        if (!tasks) return base::Error(tasks.error().What());
        Json out = Json::array();
        for (const auto& t : *tasks) out.push_back(ToJson(t));
        return base::Ok(out);
      }),
      base::Route<TaskCheckRemoteExistsRequest>("CheckRemoteTaskExists").Need(taskService, "taskService").Call([this](TaskCheckRemoteExistsRequest& req, auto& s) {
        auto exists = s.CheckRemoteTaskExists(req.remoteTaskId);
        if (!exists) return base::Error(exists.error().What());
        return base::Ok(*exists);
      }),
      base::Route<TaskUpdateCategoryRequest>("UpdateCategory").Need(taskService, "taskService").Call([this](TaskUpdateCategoryRequest& req, auto& s) {
        return base::Reply(s.UpdateTaskCategory(req.taskId, req.categoryId));
      }),
      base::Route<TaskUpdateConfigSchemaRequest>("UpdateConfigSchema").Need(taskService, "taskService").Call([this](TaskUpdateConfigSchemaRequest& req, auto& s) {
        return base::Reply(s.UpdateTaskConfigSchema(req.taskId, req.configSchema));
      }),
      base::Route<GetTaskVideosRequest>("GetTaskVideos").Call([](GetTaskVideosRequest& req) {
        if (req.taskId.empty()) return base::Error("taskId is required");
        auto data = DataDir();
        if (!data) return base::Error("获取工作目录失败: " + data.error().What());
        auto videos = ScanVideoFiles(VideosDir(*data, req.taskId), ExtensionMatch::kIgnoreCase);
        if (!videos) return base::Error("读取视频目录失败: " + videos.error().What());
        std::stable_sort(videos->begin(), videos->end(),
                         [](const FoundVideo& a, const FoundVideo& b) { return a.mod_time > b.mod_time; });
        Json out = Json::array();
        for (const auto& v : *videos)
          out.push_back(Json{{"absolutePath", v.path.string()},
                             {"httpUrl", VideoURL(req.taskId, v.name)},
                             {"createdAt", v.created_at}});
        return base::Ok(out);
      }),
      base::Route<DeleteTaskVideoRequest>("DeleteTaskVideo").Call([](DeleteTaskVideoRequest& req) {
        if (req.videoPath.empty()) return base::Error("videoPath is required");
        auto data = DataDir();
        if (!data) return base::Error("Failed to get working directory: " + data.error().What());
        return base::Reply(DeleteDataFile(*data, req.videoPath));
      }),
      base::Route<ShareTaskRequest>("ShareTaskToServer", base::kAnyMethod).Reader().Need(remoteService, "remoteService").Call([this](ShareTaskRequest& req, auto& s) {
        auto key = s.ShareTask(req.taskId, req.configSchema, req.status);
        if (!key) return base::Error(key.error().What());
        return base::Ok(Json{{"shareKey", *key}});
      }),
      base::Route("SearchMarket", base::kAnyMethod).Need(remoteService, "remoteService").Call([this](const Request& r, auto& s) {
        return base::Ok(ToJson(s.SearchMarket(r.Query("keyword"), QueryNumber(r, "category_id"),
                                                           QueryNumber(r, "page"), QueryNumber(r, "page_size"),
                                                           r.Query("type"), r.Query("status"))));
      }),
      base::Route<GetApprovedWorkflowDetailRequest>("GetApprovedWorkflowDetail", base::kAnyMethod).Reader().Need(remoteService, "remoteService").Call([this](GetApprovedWorkflowDetailRequest& req, auto& s) {
        auto detail = s.GetApprovedWorkflowDetail(req.workflowId, req.shareKey);
        if (!detail) return base::Error(detail.error().What());
        return base::Ok(ToJson(*detail));
      }),
      base::Route<GetApprovedTasksRequest>("GetApprovedTasks", base::kAnyMethod).Reader().Need(remoteService, "remoteService").Call([this](GetApprovedTasksRequest& req, auto& s) {
        auto tasks = s.GetApprovedTasks(req.page, req.page_size, req.category_id);
        if (!tasks) return base::Error(tasks.error().What());
        return base::Ok(ToJson(*tasks));
      }),
      base::Route("GetCategories", base::kAnyMethod).Need(remoteService, "remoteService").Call([this](auto& s) {
        return base::Ok(ToJson(s.GetCategories()));
      }),
      base::Route<DownloadTaskRequest>("DownloadTask", base::kAnyMethod).Reader().Need(remoteService, "remoteService").Call([this](DownloadTaskRequest& req, auto& s) {
        auto detail = s.DownloadTask(req.taskId, req.shareKey);
        if (!detail) return base::Error(detail.error().What());
        return base::Ok(ToJson(*detail));
      }),
      base::Route<DownloadTaskRequest>("FetchRemoteTask", base::kAnyMethod).Reader().Need(remoteService, "remoteService").Call([this](DownloadTaskRequest& req, auto& s) {
        auto detail = s.FetchRemoteTask(req.taskId, req.shareKey);
        if (!detail) return base::Error(detail.error().What());
        return base::Ok(ToJson(*detail));
      }),
      base::Route<SubmitReportRequest>("SubmitReport", base::kAnyMethod).Reader().Need(remoteService, "remoteService").Call([this](SubmitReportRequest& req, auto& s) {
        auto report = s.SubmitReport(req.target_id, req.type, req.reason);
        if (!report) return base::Error(report.error().What());
        return base::Ok(ToJson(*report));
      }),
      base::Route<ModeratorReviewRequest>("ModeratorReview").Need(remoteService, "remoteService").Call([this](ModeratorReviewRequest& req, auto& s) {
        return base::Reply(s.ModeratorReview(req.targetId, req.targetType, req.action, req.categoryId, req.reason));
      }),
      base::Route<DeliverTaskRequest>("DeliverTask").Need(remoteService, "remoteService")
          .Check([](DeliverTaskRequest& req) -> utils::Result<void> {
            if (req.taskId.empty()) return utils::Fail("taskId is required");
            return {};
          }).Call([this](DeliverTaskRequest& req, auto& s) {
        return base::Reply(s.DeliverTask(req.requirementId, req.taskId, req.configSchema));
      }),
  });
}

// ---- market and sharing ----

}  // namespace routes
