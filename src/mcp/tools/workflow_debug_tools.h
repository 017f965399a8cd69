// WorkflowDebugTools: the workflow_debug tool group and its listener on the
// engine's events. The tools drive the engine's debug session through the
// workflow debug service and keep the debug coordinator's session of the
// workflow (sampling, events file, last known state) in step with it; the
// listener turns "step-update", "workflow:node_status" and
// "workflow:execution_completed" into debug signals for the coordinator and
// releases the step tools' waiters. Built once per process and registered
// on every target that carries the group, so each engine event is handled
// once, whichever endpoint the agent uses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/eventbus/bus.h"
#include "core/model/run_status.h"
#include "core/store/db_service.h"
#include "mcp/debug/chan.h"
#include "mcp/debug/debug_coordinator.h"
#include "mcp/debug/events_reader.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/tool.h"
#include "utils/time.h"
#include "workflow/workflow_debug_service.h"
#include "workflow/workflow_service.h"

namespace mcp {

struct WorkflowDebugToolsTimes {
  std::chrono::milliseconds start{10'000};
  std::chrono::seconds step_default{30};
  // An agent's step time-out is cut to this, so no call waits unbounded.
  std::chrono::seconds step_max{300};
  std::chrono::seconds events_max_wait{60};
};

struct WorkflowDebugToolsDeps {
  std::shared_ptr<MCPLog> logger;
  DebugCoordinator* coordinator = nullptr;
  workflow::WorkflowDebugService* workflow_debug_service = nullptr;  // may be absent
  store::DBService* db_service = nullptr;                            // held only
  workflow::WorkflowService* workflow_service = nullptr;             // may be absent
  eventbus::EventBus* bus = nullptr;                                 // null: the process-wide bus
  WorkflowDebugToolsTimes times;
};

class WorkflowDebugTools {
 public:
  // Subscribes the listener on the bus before returning; every call adds
  // one more listener, so the composition root makes one.
  static std::shared_ptr<WorkflowDebugTools> New(WorkflowDebugToolsDeps deps);

  void RegisterTools(ToolRegistrar& registrar);
  // The group's eleven tools, in registration order.
  std::vector<ToolRow> Rows();

  utils::Result<CallToolResult> HandleDebugRun(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleDebugResume(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleDebugStep(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleDebugStepOver(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleDebugStop(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleDebugPause(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleUpdateBreakpoints(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleGetSession(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleWorkflowDebugGetEvents(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleBackupWorkflow(const CallContext&, const CallToolRequest&);
  utils::Result<CallToolResult> HandleRestoreWorkflow(const CallContext&, const CallToolRequest&);

  // The listener's three handlers.
  void OnStepUpdate(const utils::Json& payload);
  void OnNodeStatus(const utils::Json& payload);
  void OnExecutionCompleted(const utils::Json& payload);

 private:
  explicit WorkflowDebugTools(WorkflowDebugToolsDeps deps) : d_(std::move(deps)) {}
  void StartEventListener(const std::shared_ptr<WorkflowDebugTools>& self);
  std::string GetActiveWorkflowSessionID(const std::string& workflow_id) const;
  void ReleaseStepWaiter(const std::string& workflow_id, const model::DebugSignal& signal);
  utils::Result<CallToolResult> Step(const CallContext& ctx, const CallToolRequest& req, bool over);
  eventbus::EventBus& bus() const { return d_.bus ? *d_.bus : eventbus::GetInstance(); }

  using Waiter = std::shared_ptr<Chan<model::DebugSignal>>;

  // Reads the events file from the cursor of its previous poll.
  utils::Result<EventsRead> ReadEvents(const std::string& path, int64_t since);
  void ForgetEventsCursor(const std::string& path);

  const WorkflowDebugToolsDeps d_;
  std::mutex waiters_mu_;                       // over stepWaiters_ only
  std::map<std::string, Waiter> step_waiters_;  // "<workflow id>:<node id>"
  std::mutex cursors_mu_;
  std::map<std::string, EventsFileCursor> cursors_;  // by events file path
};

// A run's end as its completion event tells it: completed, failed or
// terminated, its error deciding where its status says neither.
model::RunStatus MapWorkflowTerminalStatus(std::optional<model::RunStatus> status, std::string_view error);
// The status word of a run's completion event, read loosely: any case,
// blanks around it, and a stop by its other names; none for any other word.
std::optional<model::RunStatus> ParseWorkflowEndWord(std::string_view word);
// A debug session's or its run's status as one run status: running while
// the session goes on; "unknown" for none, any other word kept as it came.
model::RecordedStatus NormalizeWorkflowSessionStatus(std::string_view status);
// RFC 3339 to whole seconds in the time's own zone; empty for zero.
std::string FormatDebugTimestamp(const utils::Time& t);

std::vector<model::DebugSignal> FilterEventsBySession(std::vector<model::DebugSignal> signals,
                                                      std::string_view session_id);

}  // namespace mcp
