// MCPManagementTools: five tools of the task group that let an agent add,
// change, remove and list the external MCP servers AI steps and finishers
// call, and see which AI providers are configured with which models.
// Registered by the task tools ahead of their own.
#pragma once

#include <memory>
#include <vector>

#include "core/store/db_service.h"
#include "core/store/mcp_service_interface.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/tool.h"

namespace mcp {

struct MCPManagementTools {
  std::shared_ptr<MCPLog> logger;
  store::MCPServiceInterface* mcp_service = nullptr;
  store::DBService* db_service = nullptr;

  // The handlers keep a copy of these fields.
  void RegisterTools(ToolRegistrar& registrar) const;
  // The five tools, in registration order.
  std::vector<ToolRow> Rows() const;

  utils::Result<CallToolResult> HandleAddMCPServer(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleDeleteMCPServer(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleUpdateMCPServer(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetMCPServers(const CallContext&, const CallToolRequest&) const;
  utils::Result<CallToolResult> HandleGetSettings(const CallContext&, const CallToolRequest&) const;
};

}  // namespace mcp
