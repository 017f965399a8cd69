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
  std::chrono::milliseconds maxWait{60'000};
};

struct DebugTools {
  std::shared_ptr<MCPLog> Logger;
  DebugCoordinator* Coordinator = nullptr;
  browser::TaskStorageService* StorageService = nullptr;  // may be absent
  eventbus::EventBus* Bus = nullptr;                      // null: the process-wide bus
  DebugToolsTimes Times;

  void RegisterTools(ToolRegistrar& registrar) const;

  utils::Result<CallToolResult> handleRun(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleResume(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleStep(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleStop(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleGetEvents(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleBackup(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleRestore(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleRunFromStep(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleGetStatus(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> handleGetStepDetail(const CallContext&, const CallToolRequest&) const;

 private:
  eventbus::EventBus& bus() const { return Bus ? *Bus : eventbus::GetInstance(); }
};

// One page of the events file.
struct EventsRead {
  std::vector<DebugSignal> events;
  int64_t nextLine = 0;
  int64_t lineCount = 0;
  int64_t dropped = 0;
  bool hasMore = false;
};
// Lines from `start` (0-based), at most `limit` events; a missing file
// reads as empty. Lines may be up to 10 MiB.
utils::Result<EventsRead> ReadEventsFromFile(const std::string& path, int64_t start, int64_t limit);

// A signal that ends a step: an error, or a status other than empty,
// "running" and "starting".
bool IsTerminalStepSignal(const DebugSignal& s);

}  // namespace mcp
