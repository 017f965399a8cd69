// TaskTools: the task tool group. Lets an agent run a stored task and poll
// its outcome, read, save, search and create tasks, and have the UI's task
// editor change single steps; the group also carries the MCP-server
// management tools. The market handlers are built elsewhere and come in
// through the seam below; one TaskTools is built per target that carries
// the group.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/eventbus/bus.h"
#include "core/logger/held_run_ends.h"
#include "core/store/db_service.h"
#include "core/store/mcp_service_interface.h"
#include "engine/task_runner.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/tool.h"

namespace mcp {

// Handlers of the four market tools; a missing one answers that the cloud
// client is not available.
struct TaskMarketHandlers {
  ToolHandler search;
  ToolHandler get;
  ToolHandler run;
  ToolHandler share;
};

struct TaskTools {
  std::shared_ptr<MCPLog> logger;
  store::DBService* db_service = nullptr;
  engine::TaskRunner* task_service = nullptr;      // may be absent
  eventbus::EventBus* bus = nullptr;               // null: the process-wide bus
  const logger::HeldRunEnds* held_ends = nullptr;  // read over the stored runs
  // With it, the MCP-server and settings tools go ahead of the task tools.
  store::MCPServiceInterface* mcp_service = nullptr;
  TaskMarketHandlers market;
  std::chrono::milliseconds step_edit_timeout{30'000};

  void RegisterTools(ToolRegistrar& registrar) const;
  // The group's tools in registration order: the management tools, when
  // there is an MCP service, then the thirteen task tools.
  std::vector<ToolRow> Rows() const;

  utils::Result<CallToolResult> HandleRunTask(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleRunTaskResult(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetTask(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleSaveTask(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleSearchTasks(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleUpdateTaskStep(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleInsertTaskSteps(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleDeleteTaskSteps(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleCreateTask(const CallContext&, const CallToolRequest&) const;

 private:
  eventbus::EventBus& Bus() const { return bus ? *bus : eventbus::GetInstance(); }
};

}  // namespace mcp
