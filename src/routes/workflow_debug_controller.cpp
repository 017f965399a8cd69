#include "routes/workflow_debug_controller.h"

#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "workflow/workflow_debug_service.h"

namespace routes {

using utils::Json;

namespace {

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

base::Response StartDebugSession(const StartDebugSessionRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.StartDebugSession(req.workflowId, req.breakpoints)));
}

base::Response RunDebugWorkflow(const RunDebugWorkflowRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.RunDebugWorkflow(req.workflowId, req.breakpoints, req.inputs)));
}

base::Response ResumeDebugSession(const ResumeDebugSessionRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.ResumeDebugSession(req.sessionId, req.mode, req.nodeId)));
}

base::Response PauseDebugSession(const SessionIDRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.PauseDebugSession(req.sessionId)));
}

base::Response StopDebugSession(const SessionIDRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.StopDebugSession(req.sessionId)));
}

base::Response UpdateDebugBreakpoints(const DebugUpdateBreakpointsRequest& req,
                                      workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.UpdateBreakpoints(req.sessionId, req.breakpoints)));
}

base::Response StopWorkflowRun(const StopWorkflowRunRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.StopWorkflowRun(req.rootRunId)));
}

}  // namespace

void WorkflowDebugController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table debugger(debugService, "debugService");
  // Each answers the service's result record.
  base::Mount(mux, "/api/v1/workflowdebug/",
              {
                  debugger.Route<StartDebugSessionRequest>("StartDebugSession").Call(StartDebugSession),
                  debugger.Route<RunDebugWorkflowRequest>("RunDebugWorkflow").Call(RunDebugWorkflow),
                  debugger.Route<ResumeDebugSessionRequest>("ResumeDebugSession").Call(ResumeDebugSession),
                  debugger.Route<SessionIDRequest>("PauseDebugSession").Call(PauseDebugSession),
                  debugger.Route<SessionIDRequest>("StopDebugSession").Call(StopDebugSession),
                  debugger.Route<DebugUpdateBreakpointsRequest>("UpdateBreakpoints").Call(UpdateDebugBreakpoints),
                  debugger.Route<StopWorkflowRunRequest>("StopWorkflowRun").Call(StopWorkflowRun),
              });
}

}  // namespace routes
