/*
 * Turns the program's services into five row factories that run later, when a target asks for its
 * rows and hands in its log. Each factory that needs the services captures its own copy of the
 * struct, so the caller's struct may be gone by then, but the raw pointers in it must still point
 * to live objects. A group whose key service is missing logs that and gives no rows, while its
 * entry stays in the list.
 */
#include "mcp/tools/tool_groups.h"

#include <memory>
#include <mutex>

#include "mcp/tools/debug_tools.h"
#include "mcp/tools/task_tools.h"
#include "mcp/tools/workflow_tools.h"

namespace mcp {

std::vector<ToolGroup> BuiltinToolGroups(const ToolGroupServices& s) {
  // Filled by position, so the order here must follow the fields of MarketToolDeps. The task and
  // workflow factories each capture a copy.
  const MarketToolDeps market{s.remote_service,         s.task_service, s.db_service,
                              s.workflow_debug_service, s.market_runs,  s.share};
  // A std::once_flag can't be copied, so the factory captures a shared pointer to this pair;
  // copies of the factory then share one flag and one object.
  struct Once {
    std::once_flag flag;
    std::shared_ptr<WorkflowDebugTools> tools;
  };
  auto workflow_debug = std::make_shared<Once>();
  return {
      {"notification", "Notification", Sampling::kOff,
       [s](const std::shared_ptr<MCPLog>& log) -> std::vector<ToolRow> {
         if (!s.notification_sender) {
           log->Log("ActionService is nil, skipping notification tool registration.");
           return {};
         }
         return NotificationRows(log, s.notification_sender);
       }},
      {"task", "Task", Sampling::kOff,
       [s, market](const std::shared_ptr<MCPLog>& log) {
         TaskTools tools;
         tools.logger = log;
         tools.db_service = s.db_service;
         tools.task_service = s.task_service;
         tools.bus = s.bus;
         tools.held_ends = s.held_ends;
         tools.mcp_service = s.mcp_service;
         tools.market = NewTaskMarketHandlers(market, log);
         return tools.Rows();
       }},
      {"task_debug", "TaskDebug", Sampling::kOn,
       [s](const std::shared_ptr<MCPLog>& log) -> std::vector<ToolRow> {
         if (!s.debug_coordinator) {
           log->Log("DebugCoordinator is nil, skipping task debug tools registration.");
           return {};
         }
         DebugTools tools;
         tools.logger = log;
         tools.coordinator = s.debug_coordinator;
         tools.task_storage_service = s.task_storage_service;
         tools.bus = s.bus;
         return tools.Rows();
       }},
      {"workflow", "Workflow", Sampling::kOff,
       [s, market](const std::shared_ptr<MCPLog>& log) {
         WorkflowTools tools;
         tools.logger = log;
         tools.db_service = s.db_service;
         tools.task_service = s.task_service;
         tools.workflow_debug_service = s.workflow_debug_service;
         tools.held_ends = s.held_ends;
         tools.market = NewWorkflowMarketHandlers(market, log);
         return tools.Rows();
       }},
      {"workflow_debug", "WorkflowDebug", Sampling::kOn,
       [s, workflow_debug](const std::shared_ptr<MCPLog>& log) -> std::vector<ToolRow> {
         if (!s.debug_coordinator) {
           log->Log("DebugCoordinator is nil, skipping workflow debug tools registration.");
           return {};
         }
         // The log of the first call stays with the object; later targets get rows of that same
         // object and their own log goes unused. Should New throw, call_once leaves the flag unset
         // and the next call tries again.
         std::call_once(workflow_debug->flag, [&] {
           workflow_debug->tools =
               WorkflowDebugTools::New({log, s.debug_coordinator, s.workflow_debug_service, s.db_service,
                                        s.workflow_service, s.bus, s.workflow_debug_times});
         });
         return workflow_debug->tools->Rows();
       }},
  };
}

}  // namespace mcp
