// ToolRegistry: a session-free MCP endpoint speaking the streamable HTTP
// transport without a stream: each POST gets one JSON answer (initialize,
// ping, tools/list, tools/call), a POST of only notifications or responses
// gets 202. A body that is no JSON, or no JSON-RPC 2.0 message, is refused
// with 400 and a JSON-RPC error; batches only under the protocol versions
// that had them. Tool groups fill it through ToolRegistrar exactly as they
// fill an MCP server object.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "mcp/server/tool_dispatch.h"

namespace mcp {

// The server name this plain endpoint reports.
inline constexpr const char* kRegistryServerName = "velk-agent-builtin-tools";

// Oldest first; the tool results and definitions are valid in each.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                               "2025-11-25"};
// The client's protocolVersion when supported, else the newest we speak.
std::string NegotiatedProtocolVersion(const utils::Json& initialize_params);

class ToolRegistry : public ToolRegistrar {
 public:
  ToolRegistry() : tools_(ToolDispatch::Dialect::kPlainRegistry, kRegistryServerName, "1.0.0") {}

  void AddTool(Tool tool, ToolHandler handler) override { tools_.AddTool(std::move(tool), std::move(handler)); }
  utils::Result<void> UniqueNames() const { return tools_.UniqueNames(); }
  // Hands every listed tool that has a handler, in order, to `other`.
  void RegisterTo(ToolRegistrar& other) const { tools_.RegisterTo(other); }
  std::vector<Tool> Tools() const { return tools_.Tools(); }
  void SetStopToken(std::stop_token stop) { tools_.SetStopToken(std::move(stop)); }

  void HandleHTTP(host::ResponseWriter& w, const host::Request& r) const;

 private:
  // The answer to one request; `raw` is its text, for the id.
  std::string Answer(const utils::Json& request, std::string_view raw) const;
  // `version`: the protocol the client speaks.
  void AnswerBatch(host::ResponseWriter& w, const utils::Json& batch, std::string_view raw,
                   std::string_view version) const;

  ToolDispatch tools_;
};

}  // namespace mcp
