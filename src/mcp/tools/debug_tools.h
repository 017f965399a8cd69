// DebugTools: the task_debug tool group. Lets an agent debug a task as a
// person does in the task editor: the commands go to the UI over the event
// bus, and what the extension reports comes back through the debug
// coordinator, whose sessions, waiters and files these tools use.
#pragma once

#include <chrono>
#include <memory>

#include "browser/task/task_storage_service.h"
#include "core/eventbus/bus.h"
#include "mcp/debug/debug_coordinator.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/tool.h"

namespace mcp {

struct DebugToolsTimes {
  std::chrono::milliseconds start{10'000};
  std::chrono::milliseconds step{30'000};
  std::chrono::milliseconds max_wait{60'000};
};

struct DebugTools {
  std::shared_ptr<MCPLog> logger;
  DebugCoordinator* coordinator = nullptr;
  browser::TaskStorageService* task_storage_service = nullptr;  // may be absent
  eventbus::EventBus* bus = nullptr;                            // null: the process-wide bus
  DebugToolsTimes times;

  void RegisterTools(ToolRegistrar& registrar) const;
  // The group's ten tools, in registration order.
  std::vector<ToolRow> Rows() const;

  utils::Result<CallToolResult> HandleRun(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleResume(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleStep(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleStop(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetEvents(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleBackup(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleRestore(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleRunFromStep(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetStatus(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetStepDetail(const CallContext&, const CallToolRequest&) const;

 private:
  eventbus::EventBus& Bus() const { return bus ? *bus : eventbus::GetInstance(); }
};

// A signal that ends a step: an error, or a status other than empty,
// "running" and "starting".
bool IsTerminalStepSignal(const model::DebugSignal& s);

}  // namespace mcp
