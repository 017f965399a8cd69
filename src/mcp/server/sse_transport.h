// SSETransport: the HTTP-with-SSE transport of MCP (protocol 2024-11-05)
// bound to one MCPServer. A GET opens an event stream that first names the
// message endpoint with the session id; the client POSTs its JSON-RPC
// messages there, and the answers, as well as the server's own requests
// (sampling), travel back on the stream. Each stream is one session with
// its own state; a comment line keeps idle streams alive.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "mcp/server/mcp_log.h"
#include "mcp/server/mcp_server.h"
#include "utils/worker_pool.h"

namespace mcp {

struct SSEOptions {
  std::chrono::milliseconds keep_alive{15'000};
  // A client that takes no bytes for this long is dropped.
  std::chrono::milliseconds write_timeout{30'000};
  // Posted messages are handled by a bounded pool. Past these limits
  // (handled or waiting: per session, and threads plus queue over the
  // transport) a post is refused with an error instead of piling up.
  size_t max_session_messages = 16;
  size_t max_threads = 32;
  size_t max_queued = 64;
};

class SSESession;

class SSETransport {
 public:
  SSETransport(MCPServer& server, std::string message_endpoint, std::shared_ptr<MCPLog> log, SSEOptions options = {});
  // Ends every stream and waits for the messages still being handled.
  ~SSETransport();
  SSETransport(const SSETransport&) = delete;
  SSETransport& operator=(const SSETransport&) = delete;

  // GET: takes the connection over and holds it until either side ends it.
  // `endpoint_query` ("k=v") joins the session id in the announced endpoint.
  void ServeStream(host::ResponseWriter& w, const host::Request& r, const std::string& endpoint_query = "");
  // POST ?sessionId=...: accepted at once and handled on the pool; answers
  // travel on the stream.
  void ServeMessage(host::ResponseWriter& w, const host::Request& r);

  // Ends every open stream (their sessions go with them).
  void CloseAll();
  size_t SessionCount() const;
  MCPServer& Server() { return server_; }

 private:
  std::shared_ptr<SSESession> Find(const std::string& id) const;
  void Handle(const std::shared_ptr<SSESession>& session, std::string body);

  MCPServer& server_;
  const std::string endpoint_;
  std::shared_ptr<MCPLog> log_;
  const SSEOptions options_;

  mutable std::mutex mu_;  // over sessions_
  std::map<std::string, std::shared_ptr<SSESession>> sessions_;

  // Last: its shut-down joins jobs that use the fields above.
  utils::WorkerPool pool_;
};

}  // namespace mcp
