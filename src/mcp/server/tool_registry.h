// ToolRegistry: a session-free MCP endpoint that answers single JSON-RPC
// requests sent by HTTP POST (initialize, tools/list, tools/call), for
// clients that cannot hold an event stream open. Tool groups fill it
// through ToolRegistrar exactly as they fill an MCP server object.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "mcp/server/tool.h"

namespace mcp {

// The server name this plain endpoint reports.
inline constexpr const char* kRegistryServerName = "velk-agent-builtin-tools";

class ToolRegistry : public ToolRegistrar {
 public:
  // A repeated name is listed twice; its handler replaces the earlier one.
  void AddTool(Tool tool, ToolHandler handler) override;
  // Hands every listed tool that has a handler, in order, to `other`.
  void RegisterTo(ToolRegistrar& other) const;
  std::vector<Tool> Tools() const;

  void HandleHTTP(service::ResponseWriter& w, const service::Request& r) const;

 private:
  std::string Dispatch(const utils::Json& request, std::string_view id_text) const;

  mutable std::shared_mutex mu_;  // over both fields
  std::vector<Tool> tools_;
  std::map<std::string, ToolHandler, std::less<>> handlers_;
};

}  // namespace mcp
