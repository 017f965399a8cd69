// WorkflowTools: the workflow tool group. Lets an agent list, read, create,
// save, delete and run stored workflows and poll a run's progress. The
// market and sharing tools reach the cloud and come in through
// WorkflowMarketHandlers; one WorkflowTools is built per target that
// carries the group and keeps no state between calls.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/logger/held_run_ends.h"
#include "core/store/db_service.h"
#include "engine/task_runner.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/tool.h"
#include "mcp/tools/task_tools.h"
#include "workflow/workflow_debug_service.h"

namespace mcp {

// Handlers of the four cloud tools (search, get, run, share); a missing one
// answers that its cloud client is not available.
using WorkflowMarketHandlers = TaskMarketHandlers;

struct WorkflowTools {
  std::shared_ptr<MCPLog> logger;
  store::DBService* db_service = nullptr;
  engine::TaskRunner* task_service = nullptr;  // held for the cloud tools' sake
  workflow::WorkflowDebugService* workflow_debug_service = nullptr;
  const logger::HeldRunEnds* held_ends = nullptr;  // read over the stored runs
  WorkflowMarketHandlers market;

  void RegisterTools(ToolRegistrar& registrar) const;
  // The group's eleven tools, in registration order.
  std::vector<ToolRow> Rows() const;

  utils::Result<CallToolResult> HandleRunWorkflow(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetWorkflow(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleSearchWorkflows(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleSaveWorkflow(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleCreateWorkflow(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleDeleteWorkflow(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleRunWorkflowResult(const CallContext&, const CallToolRequest&) const;
};

// ASCII letters compared without case; every other byte as it is.
bool ContainsIgnoreCase(std::string_view text, std::string_view part);

}  // namespace mcp
