// MCP over streamable HTTP: every message of ours is a POST to one URL,
// answered by a JSON body or by an event stream that carries the answer
// (and anything the server sends on the way). The session id the server
// hands out with the initialize answer goes back on every later request,
// and the session is ended with a DELETE on close.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "mcpclient/sse_transport.h"
#include "mcpclient/transport.h"

namespace mcpclient {

class StreamableHTTPTransport final : public Transport {
 public:
  explicit StreamableHTTPTransport(HttpOptions opts) : opts_(std::move(opts)) {}
  ~StreamableHTTPTransport() override;

  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override;
  utils::Result<void> Start(const Context& ctx) override;
  utils::Result<void> Send(const utils::Json& message, const Context& ctx) override;
  void SetProtocolVersion(const std::string& version) override;
  void Close() override;

 private:
  void Deliver(const utils::Json& message);

  HttpOptions opts_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;

  std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  std::atomic<bool> closed_{false};
};

}  // namespace mcpclient
