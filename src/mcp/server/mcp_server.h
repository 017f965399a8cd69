// MCPServer: one MCP server object (a name, a version, its tools and
// whether it may ask its clients for sampling) that answers the protocol
// messages of its sessions: initialize, ping, tools/list, tools/call, the
// notifications, and the clients' answers to its own requests. It knows no
// transport; SSETransport carries its messages.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/tool.h"

namespace mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";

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
  MCPServer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

  void AddTool(Tool tool, ToolHandler handler) override;
  void EnableSampling() { sampling_ = true; }
  bool SamplingEnabled() const { return sampling_; }
  const std::string& Name() const { return name_; }
  std::vector<Tool> Tools() const;

  // One message of a client (`raw` is its text, for the id); the answer to
  // send back, none for notifications and answers.
  std::optional<std::string> HandleMessage(const std::shared_ptr<ServerSession>& session, const utils::Json& message,
                                           std::string_view raw) const;

 private:
  std::string name_;
  std::string version_;
  bool sampling_ = false;
  mutable std::shared_mutex mu_;
  std::vector<Tool> tools_;
  std::map<std::string, ToolHandler, std::less<>> handlers_;
};

}  // namespace mcp
