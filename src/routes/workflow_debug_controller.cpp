/*
 * Binds seven debug actions to calls on the workflow debug service. Each request type reads its
 * JSON fields, a one-line handler passes them to a single service call, and the returned record
 * goes through ToJson into an Ok response. The handlers have no error branch, so a failure the
 * service reports in its record still travels as an Ok response. No session state is kept here: a
 * later call finds its session or run by the id in the request.
 */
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
  std::string workflow_id;
  std::vector<std::string> breakpoints;
  // The quoted names are the JSON keys that clients send, so changing one changes the API, while
  // the members can be renamed freely.
  void Read(utils::JsonReader& r) { r.Field("workflowId", workflow_id).Field("breakpoints", breakpoints); }
};

struct RunDebugWorkflowRequest {
  static constexpr const char* kName = "RunDebugWorkflowRequest";
  std::string workflow_id;
  std::vector<std::string> breakpoints;
  // Stays untyped Json, and the handler hands it on without looking inside, so any check of the
  // inputs is left to the service.
  Json inputs;
  void Read(utils::JsonReader& r) {
    r.Field("workflowId", workflow_id).Field("breakpoints", breakpoints).AnyObject("inputs", inputs);
  }
};

struct ResumeDebugSessionRequest {
  static constexpr const char* kName = "ResumeDebugSessionRequest";
  // The handler checks neither mode nor node_id; an unknown mode reaches the service exactly as it
  // was sent.
  std::string session_id, mode, node_id;
  void Read(utils::JsonReader& r) { r.Field("sessionId", session_id).Field("mode", mode).Field("nodeId", node_id); }
};

// Shared by the pause and stop routes, so a field added here becomes part of both.
struct SessionIDRequest {
  static constexpr const char* kName = "SessionIDRequest";
  std::string session_id;
  void Read(utils::JsonReader& r) { r.Field("sessionId", session_id); }
};

struct DebugUpdateBreakpointsRequest {
  static constexpr const char* kName = "DebugUpdateBreakpointsRequest";
  std::string session_id;
  std::vector<std::string> breakpoints;
  void Read(utils::JsonReader& r) { r.Field("sessionId", session_id).Field("breakpoints", breakpoints); }
};

struct StopWorkflowRunRequest {
  static constexpr const char* kName = "StopWorkflowRunRequest";
  // Stopping a run goes by this id and not by a session id, unlike pause, resume and stop of a
  // session.
  std::string root_run_id;
  void Read(utils::JsonReader& r) { r.Field("rootRunId", root_run_id); }
};

base::Response StartDebugSession(const StartDebugSessionRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.StartDebugSession(req.workflow_id, req.breakpoints)));
}

base::Response RunDebugWorkflow(const RunDebugWorkflowRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.RunDebugWorkflow(req.workflow_id, req.breakpoints, req.inputs)));
}

base::Response ResumeDebugSession(const ResumeDebugSessionRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.ResumeDebugSession(req.session_id, req.mode, req.node_id)));
}

base::Response PauseDebugSession(const SessionIDRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.PauseDebugSession(req.session_id)));
}

base::Response StopDebugSession(const SessionIDRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.StopDebugSession(req.session_id)));
}

base::Response UpdateDebugBreakpoints(const DebugUpdateBreakpointsRequest& req,
                                      workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.UpdateBreakpoints(req.session_id, req.breakpoints)));
}

base::Response StopWorkflowRun(const StopWorkflowRunRequest& req, workflow::WorkflowDebugService& debugger) {
  return base::Ok(workflow::ToJson(debugger.StopWorkflowRun(req.root_run_id)));
}

}  // namespace

void WorkflowDebugController::RegisterRoutes(host::ServeMux& mux) {
  // The handlers take the service by reference and make no null check of their own. Each route's
  // template argument has to match the request type of its handler's first parameter.
  const base::Table debugger(debug_service_, "debugService");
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
