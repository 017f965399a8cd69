// BuiltinMCPServer: the program's MCP endpoint for AI coding agents, on the
// loopback address. It carries the tool groups (notification, task,
// task_debug, workflow, workflow_debug) on six SSE servers (/sse, /sse/<group>)
// and on plain JSON-RPC registries (/mcp, /http/<group>), and refuses
// requests whose Host or browser Origin is not the local machine, then
// those that don't show the MCP token (mcp_auth.h). Built once
// by the composition root, started after the local HTTP server and stopped
// at shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/http/held_ports.h"
#include "mcp/debug/debug_coordinator.h"
#include "mcp/server/mcp_auth.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/sse_transport.h"
#include "mcp/server/tool.h"
#include "mcp/server/tool_registry.h"

namespace host {
class ServerEngine;
class Listener;
}  // namespace host

namespace mcp {

struct BuiltinMCPServerDeps {
  std::filesystem::path config_dir;               // where mcp_builtin.log and the MCP token file go
  DebugCoordinator* debug_coordinator = nullptr;  // given the sampling sender
  // The groups in registration order (BuiltinToolGroups makes the
  // program's); each target registers the rows of the groups it carries.
  std::vector<ToolGroup> groups;
  bool log_to_stdout = true;
};

struct BuiltinMCPServerOptions {
  // Larger request bodies are answered with 413.
  std::size_t max_body_bytes = 8u << 20;
  // Each open event stream holds a server thread: past this many over all
  // SSE servers a new one is answered 503.
  std::size_t max_sse_streams = 64;
  SSEOptions sse;
};

class BuiltinMCPServer {
 public:
  // Opens the log, loads (or makes) the MCP token and builds every server,
  // registry and group; fails with "failed to open mcp log file: %w",
  // "failed to load mcp token: %w" or, when a target gets two tools of one
  // name, "register tools on <path>: tool <name> is registered twice".
  static utils::Result<std::unique_ptr<BuiltinMCPServer>> New(BuiltinMCPServerDeps deps,
                                                              BuiltinMCPServerOptions options = {});
  ~BuiltinMCPServer();
  BuiltinMCPServer(const BuiltinMCPServer&) = delete;
  BuiltinMCPServer& operator=(const BuiltinMCPServer&) = delete;

  // `address` is ":6869" or "127.0.0.1:<port>" (port 0 picks a free one);
  // only the loopback address is ever bound. Returns once listening;
  // fails with "listen on %s: %w".
  utils::Result<void> Start(const std::string& address);
  // Closes the listener and every open stream, giving requests in progress
  // up to `drain`; safe before Start and twice.
  utils::Result<void> Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(500));
  std::uint16_t Port() const;
  // The port's [::1] side, when another account held it at the start.
  std::optional<host::HeldPort> HeldTwin() const;

  const std::shared_ptr<MCPLog>& Log() const { return log_; }
  // The secret every request must show.
  const std::string& Token() const { return token_; }
  // The tools of a target: "" and the group keys for the SSE servers.
  std::vector<Tool> SSETools(const std::string& key) const;
  size_t SessionCount() const;

 private:
  BuiltinMCPServer(BuiltinMCPServerDeps deps, BuiltinMCPServerOptions options, std::shared_ptr<MCPLog> log,
                   std::string token);
  utils::Result<void> Build();
  void RegisterGroup(const ToolGroup& group, ToolRegistrar& registrar);
  const ToolGroup* Group(std::string_view key) const;
  void Serve(host::ResponseWriter& w, const host::Request& r);
  void Route(host::ResponseWriter& w, const host::Request& r, TokenSource shown);
  void RouteSSE(host::ResponseWriter& w, const host::Request& r, std::string_view prefix, TokenSource shown);
  // A fresh stop source whose token every server and registry hands its calls.
  void ArmStop();

  BuiltinMCPServerDeps deps_;
  BuiltinMCPServerOptions options_;
  std::shared_ptr<MCPLog> log_;
  const std::string token_;

  std::map<std::string, std::unique_ptr<MCPServer>> servers_;
  std::map<std::string, std::unique_ptr<SSETransport>> sse_servers_;
  ToolRegistry registry_;
  std::map<std::string, std::unique_ptr<ToolRegistry>> http_registries_;

  mutable std::mutex mu_;  // over the three fields below
  std::unique_ptr<host::ServerEngine> http_server_;
  std::shared_ptr<host::Listener> listener_;
  std::thread serve_loop_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sse_streams_{0};
  std::stop_source stop_;  // set by Stop: wakes tools' long waits

  std::mutex inflight_mu_;
  std::condition_variable inflight_done_;
  int inflight_ = 0;  // requests being handled
};

// NewBuiltinMCPServer under the name the composition root knows.
inline utils::Result<std::unique_ptr<BuiltinMCPServer>> NewBuiltinMCPServer(BuiltinMCPServerDeps deps) {
  return BuiltinMCPServer::New(std::move(deps));
}

}  // namespace mcp
