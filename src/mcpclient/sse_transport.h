// MCP over server-sent events as protocol version "2024-11-05" defines it:
// a long-lived GET stream that first names a message endpoint and then
// carries the server's messages, and one POST per message of ours to that
// endpoint.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcpclient/http_call.h"
#include "mcpclient/transport.h"

namespace mcpclient {

struct HttpOptions {
  std::string url;
  // Sent with every request (the registry's configured headers).
  detail::Headers headers;
  std::chrono::milliseconds connect_timeout{10000};
};

class SSETransport final : public Transport {
 public:
  explicit SSETransport(HttpOptions opts) : opts_(std::move(opts)) {}
  ~SSETransport() override;

  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override;
  utils::Result<void> Start(const Context& ctx) override;
  utils::Result<void> Send(const utils::Json& message, const Context& ctx) override;
  void Close() override;

 private:
  void Stream();

  HttpOptions opts_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> endpoint_;
  std::optional<utils::Error> stream_error_;
  bool stream_ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mcpclient
