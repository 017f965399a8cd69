// The routes under /api/v1/mcp/: the registry of external MCP servers for
// the UI's MCP settings (list, save, add, update, delete), a server's tools
// and one tool call.
#pragma once

#include "host/http/controller.h"
#include "ai/mcp_service.h"

namespace controller {

class MCPController : public service::Controller {
 public:
  explicit MCPController(ai::MCPService* mcp_service) : mcpService(mcp_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  ai::MCPService* const mcpService;
};

}  // namespace controller
