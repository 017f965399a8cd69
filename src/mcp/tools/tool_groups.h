// The program's five tool groups in registration order, as the built-in
// MCP server carries them, made from the services their tools use.
#pragma once

#include <vector>

#include "browser/task/task_storage_service.h"
#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/eventbus/bus.h"
#include "core/logger/held_run_ends.h"
#include "core/store/db_service.h"
#include "core/store/mcp_service_interface.h"
#include "engine/task_runner.h"
#include "mcp/debug/debug_coordinator.h"
#include "mcp/server/tool.h"
#include "mcp/tools/market_tools.h"
#include "mcp/tools/notification_tool.h"
#include "mcp/tools/workflow_debug_tools.h"
#include "workflow/workflow_debug_service.h"
#include "workflow/workflow_service.h"

namespace mcp {

struct ToolGroupServices {
  NotificationSender notification_sender;             // empty: no notification tool
  store::MCPServiceInterface* mcp_service = nullptr;  // null: no MCP-server tools
  store::DBService* db_service = nullptr;
  DebugCoordinator* debug_coordinator = nullptr;  // null: no debug tools
  engine::TaskRunner* task_service = nullptr;
  browser::TaskStorageService* task_storage_service = nullptr;
  cloud::TaskRemoteService* remote_service = nullptr;
  workflow::WorkflowDebugService* workflow_debug_service = nullptr;
  workflow::WorkflowService* workflow_service = nullptr;
  MarketRunCleaner* market_runs = nullptr;         // null: market workflow copies stay
  const logger::HeldRunEnds* held_ends = nullptr;  // read over the stored runs
  cloud::WorkflowShareOptions share;               // for each workflow group's own share client
  eventbus::EventBus* bus = nullptr;               // null: the process-wide bus
  WorkflowDebugToolsTimes workflow_debug_times;
};

// notification, task, task_debug, workflow, workflow_debug. Each call of a
// group's rows builds a fresh group object, except workflow_debug's: its
// one object (and so its listener on the engine's events) is built on the
// first call and carried by every target.
std::vector<ToolGroup> BuiltinToolGroups(const ToolGroupServices& services);

}  // namespace mcp
