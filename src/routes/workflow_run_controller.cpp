#include "routes/workflow_run_controller.h"

#include "workflow/workflow_run_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"


namespace controller {

using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

constexpr auto kFixed = base::DecodeFailure::kFixedText;

struct CreateWorkflowRunRequest {
  static constexpr const char* kName = "CreateWorkflowRunRequest";
  std::string title, workflowId, clientName, cron, runConfig;
  void Read(utils::JsonReader& r) {
    r.Field("title", title)
        .Field("workflowId", workflowId)
        .Field("clientName", clientName)
        .Field("cron", cron)
        .Field("runConfig", runConfig);
  }
};

struct WorkflowRunIDRequest {
  static constexpr const char* kName = "WorkflowRunIDRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

struct UpdateWorkflowRunRequest {
  static constexpr const char* kName = "UpdateWorkflowRunRequest";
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

struct GetWorkflowRunLogsRequest {
  static constexpr const char* kName = "GetWorkflowRunLogsRequest";
  uint64_t workflowRunId = 0;
  void Read(utils::JsonReader& r) { r.Field("workflowRunId", workflowRunId); }
};

const Json kDone = Json{{"success", true}};

}  // namespace

#define VELK_REQUIRE_WORKFLOW_RUNS()                            \
  if (!workflowRunService) {                                    \
    SendError(w, "workflowRunService not initialized");         \
    return;                                                 \
  }

void WorkflowRunController::RegisterRoutes(service::ServeMux& mux) {
  using Handler = void (WorkflowRunController::*)(ResponseWriter&, const Request&);
  static const std::pair<const char*, Handler> kRoutes[] = {
      {"Create", &WorkflowRunController::handleCreate},   {"GetAll", &WorkflowRunController::handleGetAll},
      {"Get", &WorkflowRunController::handleGet},         {"Update", &WorkflowRunController::handleUpdate},
      {"Delete", &WorkflowRunController::handleDelete},   {"Run", &WorkflowRunController::handleRun},
      {"GetRunLogs", &WorkflowRunController::handleGetRunLogs},
  };
  for (const auto& [op, handler] : kRoutes)
    mux.HandleFunc(std::string("/api/v1/workflowrun/") + op,
                   base::WithCORS([this, handler](ResponseWriter& w, const Request& r) { (this->*handler)(w, r); }));
}

void WorkflowRunController::handleCreate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  CreateWorkflowRunRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (req.workflowId.empty()) return SendError(w, "workflowId is required");
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto row = workflowRunService->CreateWorkflowRun(req.title, req.workflowId, req.clientName, req.cron, req.runConfig);
  if (!row) return SendError(w, row.error().What());
  SendResponse(w, workflow::ToJson(*row));
}

void WorkflowRunController::handleGetAll(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto runs = workflowRunService->GetAllWorkflowRuns();
  if (!runs) return SendError(w, runs.error().What());
  Json out = Json::array();
  for (const auto& d : *runs) out.push_back(workflow::ToJson(d));
  SendResponse(w, out);
}

void WorkflowRunController::handleGet(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowRunIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto run = workflowRunService->GetWorkflowRun(static_cast<int64_t>(req.id));
  if (!run) return SendError(w, run.error().What());
  SendResponse(w, workflow::ToJson(*run));
}

void WorkflowRunController::handleUpdate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  UpdateWorkflowRunRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto done = workflowRunService->UpdateWorkflowRun(static_cast<int64_t>(req.id), req.title, req.clientName, req.cron,
                                            req.runConfig);
  if (!done) return SendError(w, done.error().What());
  SendResponse(w, kDone);
}

void WorkflowRunController::handleDelete(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowRunIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto done = workflowRunService->DeleteWorkflowRun(static_cast<int64_t>(req.id));
  if (!done) return SendError(w, done.error().What());
  SendResponse(w, kDone);
}

void WorkflowRunController::handleRun(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  WorkflowRunIDRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto run_id = workflowRunService->RunWorkflowRun(static_cast<int64_t>(req.id));
  if (!run_id) return SendError(w, run_id.error().What());
  SendResponse(w, Json{{"runId", *run_id}});
}

void WorkflowRunController::handleGetRunLogs(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  GetWorkflowRunLogsRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  VELK_REQUIRE_WORKFLOW_RUNS();
  auto logs = workflowRunService->GetRunLogs(static_cast<int64_t>(req.workflowRunId));
  if (!logs) return SendError(w, logs.error().What());
  Json out = Json::array();
  for (const auto& l : *logs) out.push_back(workflow::ToJson(l));
  SendResponse(w, out);
}

}  // namespace controller
