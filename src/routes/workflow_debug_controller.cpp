#include "routes/workflow_debug_controller.h"

#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "workflow/workflow_debug_service.h"

namespace controller {

using base::DecodeBody;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;

struct StartDebugSessionRequest {
  static constexpr const char* kName = "StartDebugSessionRequest";
  std::string workflowId;
  std::vector<std::string> breakpoints;
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflowId).Field("breakpoints", breakpoints); }
};

struct RunDebugWorkflowRequest {
  static constexpr const char* kName = "RunDebugWorkflowRequest";
  std::string workflowId;
  std::vector<std::string> breakpoints;
  Json inputs;
  void Read(utils::JsonReader& r) {
    r.Field("workflowId", workflowId).Field("breakpoints", breakpoints).AnyObject("inputs", inputs);
  }
};

struct ResumeDebugSessionRequest {
  static constexpr const char* kName = "ResumeDebugSessionRequest";
  std::string sessionId, mode, nodeId;
  void Read(utils::JsonReader& r) { r.Field("sessionId", sessionId).Field("mode", mode).Field("nodeId", nodeId); }
};

struct SessionIDRequest {
  static constexpr const char* kName = "SessionIDRequest";
  std::string sessionId;
  void Read(utils::JsonReader& r) { r.Field("sessionId", sessionId); }
};

struct DebugUpdateBreakpointsRequest {
  static constexpr const char* kName = "DebugUpdateBreakpointsRequest";
  std::string sessionId;
  std::vector<std::string> breakpoints;
  void Read(utils::JsonReader& r) { r.Field("sessionId", sessionId).Field("breakpoints", breakpoints); }
};

struct StopWorkflowRunRequest {
  static constexpr const char* kName = "StopWorkflowRunRequest";
  std::string rootRunId;
  void Read(utils::JsonReader& r) { r.Field("rootRunId", rootRunId); }
};

// Decodes the route's record and answers the service's result record.
template <class Req, class Call>
void Serve(ResponseWriter& w, const Request& r, workflow::WorkflowDebugService* svc, Call call) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  Req req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, svc, "debugService")) return;
  SendResponse(w, workflow::ToJson(call(*svc, req)));
}

}  // namespace

void WorkflowDebugController::RegisterRoutes(service::ServeMux& mux) {
  base::Mount(mux, "/api/v1/workflowdebug/", {
      base::Route("StartDebugSession", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<StartDebugSessionRequest>(w, r, debugService, [](auto& svc, const auto& req) {
          return svc.StartDebugSession(req.workflowId, req.breakpoints);
        });
      }),
      base::Route("RunDebugWorkflow", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<RunDebugWorkflowRequest>(w, r, debugService, [](auto& svc, const auto& req) {
          return svc.RunDebugWorkflow(req.workflowId, req.breakpoints, req.inputs);
        });
      }),
      base::Route("ResumeDebugSession", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<ResumeDebugSessionRequest>(w, r, debugService, [](auto& svc, const auto& req) {
          return svc.ResumeDebugSession(req.sessionId, req.mode, req.nodeId);
        });
      }),
      base::Route("PauseDebugSession", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<SessionIDRequest>(w, r, debugService,
                                [](auto& svc, const auto& req) { return svc.PauseDebugSession(req.sessionId); });
      }),
      base::Route("StopDebugSession", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<SessionIDRequest>(w, r, debugService,
                                [](auto& svc, const auto& req) { return svc.StopDebugSession(req.sessionId); });
      }),
      base::Route("UpdateBreakpoints", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<DebugUpdateBreakpointsRequest>(w, r, debugService, [](auto& svc, const auto& req) {
          return svc.UpdateBreakpoints(req.sessionId, req.breakpoints);
        });
      }),
      base::Route("StopWorkflowRun", base::kAnyMethod).Raw([this](ResponseWriter& w, const Request& r) {
        Serve<StopWorkflowRunRequest>(w, r, debugService,
                                      [](auto& svc, const auto& req) { return svc.StopWorkflowRun(req.rootRunId); });
      }),
  });
}

}  // namespace controller
