// The routes under /api/v1/mcp/: the registry of external MCP servers for
// the UI's MCP settings (list, save, add, update, delete), a server's tools
// and one tool call.
#pragma once

#include "host/http/controller.h"
#include "mcpclient/registry/mcp_service.h"

namespace routes {

class MCPController : public host::Controller {
 public:
  explicit MCPController(mcpclient::MCPService* mcp_service) : mcp_service_(mcp_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  mcpclient::MCPService* const mcp_service_;
};

}  // namespace routes
