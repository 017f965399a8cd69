// MCPServer: one MCP server object (a name, a version, its tools and
// whether it may ask its clients for sampling) that answers the protocol
// messages of its sessions: initialize, ping, tools/list, tools/call, the
// notifications, and the clients' answers to its own requests. It knows no
// transport; SSETransport carries its messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/tool_dispatch.h"

namespace mcp {

// A session as the server object drives it.
class ServerSession : public ClientSession {
 public:
  // The client's initialize parameters (its capabilities).
  virtual void OnInitialize(const utils::Json& params) = 0;
  // The client's answer to a request of ours.
  virtual void OnResponse(const utils::Json& message) = 0;
};

class MCPServer : public ToolRegistrar {
 public:
  MCPServer(std::string name, std::string version)
      : tools_(ToolDispatch::Dialect::kSessionServer, std::move(name), std::move(version)) {}

  void AddTool(Tool tool, ToolHandler handler) override { tools_.AddTool(std::move(tool), std::move(handler)); }
  utils::Result<void> UniqueNames() const { return tools_.UniqueNames(); }
  void SetStopToken(std::stop_token stop) { tools_.SetStopToken(std::move(stop)); }
  void EnableSampling() { sampling_ = true; }
  bool SamplingEnabled() const { return sampling_; }
  const std::string& Name() const { return tools_.Name(); }
  std::vector<Tool> Tools() const { return tools_.Tools(); }

  // One message of a client (`raw` is its text, for the id); the answer to
  // send back, none for notifications and answers.
  std::optional<std::string> HandleMessage(const std::shared_ptr<ServerSession>& session, const utils::Json& message,
                                           std::string_view raw) const;

 private:
  ToolDispatch tools_;
  bool sampling_ = false;
};

}  // namespace mcp
