// The engine's port to the debugger (workflow::DebugManager implements it):
// a session per debugged run, the check every node run passes before it
// starts, and the breakpoint flag of node status events. Sessions are named by their id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace engine {

class DebugPort {
 public:
  virtual ~DebugPort() = default;

  // Makes a new session for the workflow (stopping its previous one) and
  // returns its id.
  virtual std::string CreateSession(std::string_view workflow_id, const std::vector<std::string>& breakpoints) = 0;
  // Marks the session "running" once a run has started under it.
  virtual void SetSessionRunning(std::string_view session_id) = 0;
  // The id of the workflow's latest session unless it has stopped; empty
  // otherwise.
  virtual std::string GetActiveSession(std::string_view workflow_id) = 0;
  // Holds the caller while the node run is paused. True when it paused
  // (the debug events have then reported the node's status). The root run
  // lets a step stop at the run's next node, which has a run id of its own.
  virtual bool CheckAndPause(std::string_view session_id, std::string_view node_id, std::string_view run_id,
                             std::string_view root_run_id, const utils::Json& state) = 0;
  virtual bool IsBreakpoint(std::string_view workflow_id, std::string_view node_id) = 0;
};

}  // namespace engine
