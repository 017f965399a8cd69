// One server WebSocket after the upgrade, as blocking calls for code that
// keeps Beast out (the terminal): its reader waits for the next message
// while other threads write. Writes are serialised (the socket takes one writer at a time), each with
// its own deadline. Beast and Asio stay inside websocket_conn.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "host/http/upgrade_handle.h"
#include "utils/error.h"

namespace service {

struct WSConnOptions {
  std::size_t max_message_bytes = 65536;
  // Reading fails once this passes without a pong; every pong renews it.
  std::chrono::milliseconds read_timeout{60'000};
  // The opening and closing handshakes.
  std::chrono::milliseconds handshake_timeout{10'000};
};

struct WSMessage {
  std::string data;
  int type = 2;  // 1 text, 2 binary
};

// Why reading ended.
struct WSReadEnd {
  std::string text;    // "websocket: close 1000 (normal)", "i/o timeout", ...
  int close_code = 0;  // the close code when the connection was closed (1006 when it just dropped), else 0
};

class WSConn {
 public:
  // Completes the WebSocket handshake on the taken connection.
  static utils::Result<std::shared_ptr<WSConn>> Accept(UpgradeHandle conn, const WSConnOptions& options);
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // The next message; nullopt once reading has failed (see EndReason).
  // One reader at a time.
  std::optional<WSMessage> Next();
  WSReadEnd EndReason() const;

  utils::Result<void> WriteBinary(std::string data, std::chrono::milliseconds timeout);
  utils::Result<void> Ping(std::chrono::milliseconds timeout);
  // Sends a close frame and waits for the closing handshake.
  utils::Result<void> CloseWith(int code, std::string reason, std::chrono::milliseconds timeout);
  // Drops the connection; pending and later calls fail.
  void CloseSocket();

  struct Impl;

 private:
  explicit WSConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace service
