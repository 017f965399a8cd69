// Our MCP client: JSON-RPC requests over one Transport, with the few
// operations the program needs of an MCP server (initialize, the tool list,
// tool calls, ping). Used by the tool-list fetcher of the agent
// configuration and by the registry of external MCP servers, which keeps
// clients alive and calls them from several threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcpclient/context.h"
#include "mcpclient/transport.h"
#include "utils/error.h"
#include "utils/json.h"

namespace mcpclient {

inline constexpr const char* kProtocolVersion20241105 = "2024-11-05";
inline constexpr const char* kProtocolVersion20250618 = "2025-06-18";

struct ClientInfo {
  std::string name;
  std::string version;
};

// The capabilities every caller of ours announces: roots with list-change
// notifications, and sampling.
utils::Json DefaultClientCapabilities();

struct InitializeRequest {
  std::string protocol_version = kProtocolVersion20241105;
  ClientInfo client_info;
  utils::Json capabilities = DefaultClientCapabilities();
};

struct InitializeResult {
  std::string protocol_version;
  utils::Json capabilities;
  utils::Json server_info;
  std::string instructions;
};

struct Tool {
  std::string name;
  std::string description;
  utils::Json input_schema = utils::Json::object();  // as the server sent it
};

// The part of a tool's input schema that callers keep: "type", then
// "properties", "required" and "$defs" when present and not empty.
utils::Json InputSchemaCore(const utils::Json& schema);

struct CallToolResult {
  utils::Json content = utils::Json::array();
  bool is_error = false;
  utils::Json structured_content;  // null when absent
  // The texts of the text items, in order, with no separator.
  std::string Text() const;
};

// The most the queue of the server's own requests holds.
inline constexpr size_t kMaxServerRequests = 256;
inline constexpr size_t kMaxServerRequestBytes = 1u << 20;
// The most a whole tool list may take, all pages together.
inline constexpr size_t kMaxToolListBytes = kMaxMessageBytes;

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the transport; `ctx` bounds the opening only.
  utils::Result<void> Start(const Context& ctx);
  // The handshake: initialize, then the initialized notification.
  utils::Result<InitializeResult> Initialize(const Context& ctx, const InitializeRequest& req);
  // Every page of tools/list, in the server's order.
  utils::Result<std::vector<Tool>> ListTools(const Context& ctx);
  utils::Result<CallToolResult> CallTool(const Context& ctx, const std::string& name, const utils::Json& arguments);
  utils::Result<void> Ping(const Context& ctx);
  // Ends the transport (a stdio server's process with it); pending calls
  // fail. Idempotent.
  void Close();

 private:
  struct Pending {
    std::optional<utils::Json> response;
  };

  utils::Result<utils::Json> Call(const Context& ctx, const std::string& method, utils::Json params);
  utils::Result<void> Notify(const Context& ctx, const std::string& method);
  void OnMessage(const utils::Json& message);
  void OnClosed(const utils::Error& why);
  void AnswerServerRequests();

  std::unique_ptr<Transport> transport_;

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<utils::Error> closed_;
  bool started_ = false;
  bool stopping_ = false;
  // Requests the server sent us, answered off the transport's thread so a
  // reply never waits behind the read that delivered the request. Bounded
  // in items and bytes: past either, requests are dropped with a log line.
  std::deque<std::pair<utils::Json, size_t>> server_requests_;
  size_t server_request_bytes_ = 0;
  bool dropping_logged_ = false;
  std::thread responder_;
};

}  // namespace mcpclient
