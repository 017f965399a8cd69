// The face of workflow debugging for the workflow debug routes and the MCP
// workflow tools: starts runs with or without a debugger, and pauses,
// resumes (step or continue), stops and re-arms debug sessions, answering
// in small result records the routes send as they are. The pausing itself
// is the DebugManager's, the starting and stopping the engine's.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/task_runner.h"
#include "engine/workflow_engine.h"
#include "utils/error.h"
#include "utils/json.h"
#include "workflow/debug_manager.h"

namespace workflow {

struct StartDebugSessionResult {
  bool success = false;
  std::string session_id;
};

// The answer of resume, pause, stop, breakpoint change and run stop.
struct ResumeDebugSessionResult {
  bool success = false;
  std::string error;  // left out of the JSON when empty
};

struct RunDebugWorkflowResult {
  bool success = false;
  std::string session_id;  // always written
  std::string error;       // left out of the JSON when empty
};

utils::Json ToJson(const StartDebugSessionResult& r);
utils::Json ToJson(const ResumeDebugSessionResult& r);
utils::Json ToJson(const RunDebugWorkflowResult& r);

class WorkflowDebugService {
 public:
  // Both may be null (the operations then answer without acting); the
  // task service is held for callers' sake only.
  WorkflowDebugService(DebugManager* debug_manager, engine::TaskRunner* task_service);

  void SetEngine(engine::WorkflowEngine* engine) { engine_ = engine; }

  std::shared_ptr<DebugSession> GetSession(std::string_view session_id) const;
  // The workflow's session unless it has stopped.
  std::shared_ptr<DebugSession> GetActiveSession(std::string_view workflow_id) const;
  // One paused run's node; empty when none is paused or no such session.
  std::string GetFirstPausedNodeID(std::string_view session_id) const;

  // A session without a run; a later RunDebugWorkflow makes its own.
  StartDebugSessionResult StartDebugSession(std::string_view workflow_id, const std::vector<std::string>& breakpoints);
  // `inputs` a map or null.
  RunDebugWorkflowResult RunDebugWorkflow(std::string_view workflow_id, const std::vector<std::string>& breakpoints,
                                          const utils::Json& inputs);
  // Mode "step" releases the run (or all) to stop at its next node; any
  // other mode continues. With a node id only the run paused there goes.
  ResumeDebugSessionResult ResumeDebugSession(std::string_view session_id, std::string_view mode,
                                              std::string_view node_id);
  ResumeDebugSessionResult PauseDebugSession(std::string_view session_id);
  // Stops the session and every active run of its workflow.
  ResumeDebugSessionResult StopDebugSession(std::string_view session_id);
  ResumeDebugSessionResult UpdateBreakpoints(std::string_view session_id, const std::vector<std::string>& node_ids);
  ResumeDebugSessionResult StopWorkflowRun(std::string_view root_run_id);
  // A run without debugging; returns the root run id.
  utils::Result<std::string> RunWorkflow(std::string_view workflow_id, const utils::Json& inputs);

 private:
  DebugManager* const debug_manager_;
  engine::TaskRunner* const task_service_;
  std::atomic<engine::WorkflowEngine*> engine_{nullptr};
};

}  // namespace workflow
