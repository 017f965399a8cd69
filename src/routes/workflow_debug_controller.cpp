#include "routes/workflow_debug_controller.h"

#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "workflow/workflow_debug_service.h"

namespace routes {

using base::DecodeBody;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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

}  // namespace

void WorkflowDebugController::RegisterRoutes(host::ServeMux& mux) {
  // Each answers the service's result record.
  base::Mount(mux, "/api/v1/workflowdebug/", {
      base::Route<StartDebugSessionRequest>("StartDebugSession").Need(debugService, "debugService").Call([](StartDebugSessionRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.StartDebugSession(req.workflowId, req.breakpoints)));
      }),
      base::Route<RunDebugWorkflowRequest>("RunDebugWorkflow").Need(debugService, "debugService").Call([](RunDebugWorkflowRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.RunDebugWorkflow(req.workflowId, req.breakpoints, req.inputs)));
      }),
      base::Route<ResumeDebugSessionRequest>("ResumeDebugSession").Need(debugService, "debugService").Call([](ResumeDebugSessionRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.ResumeDebugSession(req.sessionId, req.mode, req.nodeId)));
      }),
      base::Route<SessionIDRequest>("PauseDebugSession").Need(debugService, "debugService").Call([](SessionIDRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.PauseDebugSession(req.sessionId)));
      }),
      base::Route<SessionIDRequest>("StopDebugSession").Need(debugService, "debugService").Call([](SessionIDRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.StopDebugSession(req.sessionId)));
      }),
      base::Route<DebugUpdateBreakpointsRequest>("UpdateBreakpoints").Need(debugService, "debugService").Call([](DebugUpdateBreakpointsRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.UpdateBreakpoints(req.sessionId, req.breakpoints)));
      }),
      base::Route<StopWorkflowRunRequest>("StopWorkflowRun").Need(debugService, "debugService").Call([](StopWorkflowRunRequest& req, auto& s) {
        return base::Ok(workflow::ToJson(s.StopWorkflowRun(req.rootRunId)));
      }),
  });
}

}  // namespace routes
