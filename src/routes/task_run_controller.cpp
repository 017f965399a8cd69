#include "routes/task_run_controller.h"

#include "browser/taskrun/task_run_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"
#include "routes/row_json.h"

namespace controller {

using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

constexpr auto kFixed = base::DecodeFailure::kFixedText;

struct CreateTaskRunRequest {
  static constexpr const char* kName = "CreateTaskRunRequest";
  std::string title, taskId, clientName, cron, runConfig;
  void Read(utils::JsonReader& r) {
    r.Field("title", title)
        .Field("taskId", taskId)
        .Field("clientName", clientName)
        .Field("cron", cron)
        .Field("runConfig", runConfig);
  }
};

struct TaskRunIDRequest {
  static constexpr const char* kName = "TaskRunIDRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

struct UpdateTaskRunRequest {
  static constexpr const char* kName = "UpdateTaskRunRequest";
  uint64_t id = 0;
  std::string title, clientName, cron, runConfig;
  void Read(utils::JsonReader& r) {
    r.Field("id", id)
        .Field("title", title)
        .Field("clientName", clientName)
        .Field("cron", cron)
        .Field("runConfig", runConfig);
  }
};

struct GetRunLogsRequest {
  static constexpr const char* kName = "GetRunLogsRequest";
  uint64_t taskRunId = 0;
  void Read(utils::JsonReader& r) { r.Field("taskRunId", taskRunId); }
};

const Json kDone = Json{{"success", true}};

}  // namespace

#define VELK_REQUIRE_TASK_RUNS()                            \
  if (!taskRunService) {                                    \
    SendError(w, "taskRunService not initialized");         \
    return;                                                 \
  }

void TaskRunController::RegisterRoutes(service::ServeMux& mux) {
  using Handler = void (TaskRunController::*)(ResponseWriter&, const Request&);
  static const std::pair<const char*, Handler> kRoutes[] = {
      {"Create", &TaskRunController::handleCreate},   {"GetAll", &TaskRunController::handleGetAll},
      {"Get", &TaskRunController::handleGet},         {"Update", &TaskRunController::handleUpdate},
      {"Delete", &TaskRunController::handleDelete},   {"Run", &TaskRunController::handleRun},
      {"GetRunLogs", &TaskRunController::handleGetRunLogs},
  };
  for (const auto& [op, handler] : kRoutes)
    mux.HandleFunc(std::string("/api/v1/taskrun/") + op,
                   base::WithCORS([this, handler](ResponseWriter& w, const Request& r) { (this->*handler)(w, r); }));
}

void TaskRunController::handleCreate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CreateTaskRunRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.taskId.empty()) return SendError(w, "taskId is required");
  VELK_REQUIRE_TASK_RUNS();
  auto row = taskRunService->CreateTaskRun(req.title, req.taskId, req.clientName, req.cron, req.runConfig);
  if (!row) return SendError(w, row.error().What());
  SendResponse(w, RowJson(*row));
}

void TaskRunController::handleGetAll(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  VELK_REQUIRE_TASK_RUNS();
  auto runs = taskRunService->GetAllTaskRuns();
  if (!runs) return SendError(w, runs.error().What());
  Json out = Json::array();
  for (const auto& d : *runs) out.push_back(service::ToJson(d));
  SendResponse(w, out);
}

void TaskRunController::handleGet(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskRunIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_TASK_RUNS();
  auto run = taskRunService->GetTaskRun(static_cast<int64_t>(req.id));
  if (!run) return SendError(w, run.error().What());
  SendResponse(w, service::ToJson(*run));
}

void TaskRunController::handleUpdate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  UpdateTaskRunRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_TASK_RUNS();
  auto done = taskRunService->UpdateTaskRun(static_cast<int64_t>(req.id), req.title, req.clientName, req.cron,
                                            req.runConfig);
  if (!done) return SendError(w, done.error().What());
  SendResponse(w, kDone);
}

void TaskRunController::handleDelete(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskRunIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_TASK_RUNS();
  auto done = taskRunService->DeleteTaskRun(static_cast<int64_t>(req.id));
  if (!done) return SendError(w, done.error().What());
  SendResponse(w, kDone);
}

void TaskRunController::handleRun(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TaskRunIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_TASK_RUNS();
  auto run_id = taskRunService->RunTaskRun(static_cast<int64_t>(req.id));
  if (!run_id) return SendError(w, run_id.error().What());
  SendResponse(w, Json{{"runId", *run_id}});
}

void TaskRunController::handleGetRunLogs(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetRunLogsRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_TASK_RUNS();
  auto logs = taskRunService->GetRunLogs(static_cast<int64_t>(req.taskRunId));
  if (!logs) return SendError(w, logs.error().What());
  Json out = Json::array();
  for (const auto& l : *logs) out.push_back(service::ToJson(l));
  SendResponse(w, out);
}

}  // namespace controller
