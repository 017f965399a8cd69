/*
 * Turns debugging requests into calls on the DebugManager and the engine, and their outcomes into
 * small result records. A request checks that the part it needs is there, looks up the session,
 * tests its status and only then acts, so a refusal changes nothing. Debug runs are started
 * through the engine, which hands back the session id; pausing and resuming go to the session by
 * way of the manager. The engine pointer is atomic and may be set after construction, so methods
 * load it once and work with that copy.
 */
#include "workflow/workflow_debug_service.h"

#include <cstdio>

#include "utils/format.h"

namespace workflow {

using utils::Json;

namespace {

constexpr const char* kSessionNotFound = "Session not found";
constexpr const char* kAlreadyStopped = "Session is already stopped";
constexpr const char* kNoDebugManager = "DebugManager not initialized";
constexpr const char* kNoEngine = "WorkflowEngine not initialized";

ResumeDebugSessionResult Ok() { return {true, ""}; }
ResumeDebugSessionResult Refused(std::string error) { return {false, std::move(error)}; }

}  // namespace

Json ToJson(const StartDebugSessionResult& r) { return Json{{"success", r.success}, {"sessionId", r.session_id}}; }

// A success is just {"success": true}; the error key appears only when there is a text to show.
Json ToJson(const ResumeDebugSessionResult& r) {
  Json j = {{"success", r.success}};
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// The session id is written even when the start failed, as an empty string.
Json ToJson(const RunDebugWorkflowResult& r) {
  Json j = {{"success", r.success}, {"sessionId", r.session_id}};
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

WorkflowDebugService::WorkflowDebugService(DebugManager* debug_manager, engine::TaskRunner* task_service)
    : debug_manager_(debug_manager), task_service_(task_service) {}

// A missing manager looks the same to the caller as an unknown session id: both give null.
std::shared_ptr<DebugSession> WorkflowDebugService::GetSession(std::string_view session_id) const {
  return debug_manager_ ? debug_manager_->GetSession(session_id) : nullptr;
}

std::shared_ptr<DebugSession> WorkflowDebugService::GetActiveSession(std::string_view workflow_id) const {
  return debug_manager_ ? debug_manager_->ActiveSession(workflow_id) : nullptr;
}

std::string WorkflowDebugService::GetFirstPausedNodeID(std::string_view session_id) const {
  auto session = GetSession(session_id);
  return session ? session->GetFirstPausedNodeID() : std::string();
}

StartDebugSessionResult WorkflowDebugService::StartDebugSession(std::string_view workflow_id,
                                                                const std::vector<std::string>& breakpoints) {
  // The default result: success false and an empty session id, with no field to carry a reason.
  if (!debug_manager_) return {};
  auto session = debug_manager_->NewSession(workflow_id, breakpoints);
  utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Started debug session: %s for workflow: %s\n",
                             session->SessionID(), workflow_id));
  return {true, session->SessionID()};
}

// No session is made here: the breakpoints travel in the run options, and the session id is taken
// from the engine's result. A failure leaves that id empty and puts the engine's error in the
// text.
RunDebugWorkflowResult WorkflowDebugService::RunDebugWorkflow(std::string_view workflow_id,
                                                              const std::vector<std::string>& breakpoints,
                                                              const Json& inputs) {
  if (!debug_manager_) return {false, "", kNoDebugManager};
  // Loaded once, so the null check and the call below see the same pointer even if SetEngine runs
  // in between.
  engine::WorkflowEngine* engine = engine_.load();
  if (!engine) return {false, "", kNoEngine};
  engine::RunOptions options;
  options.inputs = inputs;
  options.debug = true;
  options.breakpoints = breakpoints;
  auto started = engine->RunWorkflow(workflow_id, options);
  if (!started) {
    utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Engine RunWorkflow failed: %v\n", started.error()));
    return {false, "", utils::Format("Failed to start workflow: %v", started.error())};
  }
  return {true, started->session_id, ""};
}

// Only a "paused" session can be resumed. The node id is turned into the id of the run waiting
// there, since the session releases by run.
ResumeDebugSessionResult WorkflowDebugService::ResumeDebugSession(std::string_view session_id, std::string_view mode,
                                                                  std::string_view node_id) {
  if (!debug_manager_) return {};
  auto session = debug_manager_->GetSession(session_id);
  if (!session) return Refused(kSessionNotFound);
  if (session->Status() != kDebugPaused) return Refused("Session is not paused");
  std::string run_id;
  if (!node_id.empty()) {
    // An empty answer means no run waits at that node. Passed on to Resume, the empty run id
    // releases every paused run, the same as when no node was named.
    run_id = session->GetRunIDForNode(node_id);
    if (run_id.empty())
      utils::Print(
          utils::Format("[DEBUG_GO] [WorkflowDebugService] Warning: Resume requested for Node %s but no paused run "
                        "found. Falling back to global resume?\n",
                        node_id));
  }
  // Exactly "step" steps; "Step", an empty mode or anything else continues.
  const bool step = mode == "step";
  utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Resuming session %s in %s mode. NodeID=%s RunID=%s\n",
                             session_id, step ? "STEP" : "CONTINUE", node_id, run_id));
  session->Resume(step ? "step" : "continue", run_id);
  return Ok();
}

// Success means the request was accepted, not that a run has halted: the pause takes effect when
// some run reaches its next node check.
ResumeDebugSessionResult WorkflowDebugService::PauseDebugSession(std::string_view session_id) {
  if (!debug_manager_) return Refused(kNoDebugManager);
  auto session = debug_manager_->GetSession(session_id);
  if (!session) return Refused(kSessionNotFound);
  const DebugStatus status = session->Status();
  // A run is already parked, so there is nothing to request; asking twice is not an error.
  if (status == kDebugPaused) return Ok();
  if (status == kDebugRunning) {
    utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Pausing debug session: %s\n", session_id));
    debug_manager_->PauseSession(session_id);
    return Ok();
  }
  if (status == kDebugStopped) return Refused(kAlreadyStopped);
  // What remains is a session no run has started under, giving "Session is not running
  // (status=idle)".
  return Refused(utils::Format("Session is not running (status=%s)", status));
}

ResumeDebugSessionResult WorkflowDebugService::StopDebugSession(std::string_view session_id) {
  if (!debug_manager_) return {};
  auto session = debug_manager_->GetSession(session_id);
  if (!session) return Refused(kSessionNotFound);
  utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Stopping debug session: %s\n", session_id));
  // Runs first: a node released from its breakpoint must find its run
  // already stopped, or it would start its task after the stop.
  if (engine::WorkflowEngine* engine = engine_.load()) engine->StopWorkflow(session->WorkflowID());
  session->Stop();
  return Ok();
}

// The list replaces the old breakpoints as a whole, so an empty one clears them. Idle, running and
// paused sessions accept it; a stopped one is refused because its checks no longer pause.
ResumeDebugSessionResult WorkflowDebugService::UpdateBreakpoints(std::string_view session_id,
                                                                 const std::vector<std::string>& node_ids) {
  if (!debug_manager_) return Refused(kNoDebugManager);
  auto session = debug_manager_->GetSession(session_id);
  if (!session) return Refused(kSessionNotFound);
  if (session->Status() == kDebugStopped) return Refused(kAlreadyStopped);
  utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Updating breakpoints for session: %s, count: %d\n",
                             session_id, node_ids.size()));
  debug_manager_->UpdateBreakpoints(session_id, node_ids);
  return Ok();
}

// Goes by root run id and needs only the engine, so it also works without a DebugManager.
ResumeDebugSessionResult WorkflowDebugService::StopWorkflowRun(std::string_view root_run_id) {
  engine::WorkflowEngine* engine = engine_.load();
  if (!engine) return Refused(kNoEngine);
  utils::Print(utils::Format("[DEBUG_GO] [WorkflowDebugService] Stopping workflow run: %s\n", root_run_id));
  engine->StopWorkflowRun(root_run_id);
  return Ok();
}

// The debug option keeps its default and no breakpoints are passed. The caller gets the run id,
// where RunDebugWorkflow gives the session id.
utils::Result<std::string> WorkflowDebugService::RunWorkflow(std::string_view workflow_id, const Json& inputs) {
  utils::Print(utils::Format("[WorkflowDebugService] RunWorkflow called for workflow: %s\n", workflow_id));
  engine::WorkflowEngine* engine = engine_.load();
  if (!engine) return utils::Fail(kNoEngine);
  engine::RunOptions options;
  options.inputs = inputs;
  auto started = engine->RunWorkflow(workflow_id, options);
  if (!started) return utils::Fail(utils::Errorf("failed to start workflow: %v", started.error()));
  return started->run_id;
}

}  // namespace workflow
