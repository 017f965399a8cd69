// ToolRegistry: a session-free MCP endpoint that answers single JSON-RPC
// requests sent by HTTP POST (initialize, tools/list, tools/call), for
// clients that cannot hold an event stream open. Tool groups fill it
// through ToolRegistrar exactly as they fill an MCP server object.
#pragma once

#include <string>
#include <vector>

#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "mcp/server/tool_dispatch.h"

namespace mcp {

// The server name this plain endpoint reports.
inline constexpr const char* kRegistryServerName = "velk-agent-builtin-tools";

class ToolRegistry : public ToolRegistrar {
 public:
  ToolRegistry() : tools_(ToolDispatch::Dialect::kPlainRegistry, kRegistryServerName, "1.0.0") {}

  // A repeated name is listed twice; its handler replaces the earlier one.
  void AddTool(Tool tool, ToolHandler handler) override { tools_.AddTool(std::move(tool), std::move(handler)); }
  // Hands every listed tool that has a handler, in order, to `other`.
  void RegisterTo(ToolRegistrar& other) const { tools_.RegisterTo(other); }
  std::vector<Tool> Tools() const { return tools_.Tools(); }
  void SetStopToken(std::stop_token stop) { tools_.SetStopToken(std::move(stop)); }

  void HandleHTTP(host::ResponseWriter& w, const host::Request& r) const;

 private:
  ToolDispatch tools_;
};

}  // namespace mcp
