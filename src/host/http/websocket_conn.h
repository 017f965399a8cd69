// One server WebSocket after the upgrade, for the hub and the terminal.
// The network side runs on an I/O thread of a SocketPool; the messages a
// peer sends are handed, in order, to whichever thread calls Next (the
// connection's reader), so a slow reader holds up only its own peer. One
// timer per connection checks the read and write deadlines and the ping
// period. Beast and Asio stay inside websocket_conn.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/upgrade_handle.h"
#include "utils/byte_cap.h"
#include "utils/error.h"

namespace host {

// The I/O threads connections run on.
class SocketPool {
 public:
  explicit SocketPool(int threads);
  // Stops the threads; connections still open are dropped.
  ~SocketPool();
  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct WSConnOptions {
  std::size_t max_message_bytes = 65536;
  // A larger message is read and thrown away (OnOversize tells of it)
  // instead of ending the connection with 1009.
  bool drop_oversize = false;
  bool binary = true;  // what writes send; text otherwise
  // The socket's kernel send buffer; 0 keeps the system's.
  std::size_t send_buffer_bytes = 0;
  // Reading fails once the peer sends nothing, not even a pong, this long.
  std::chrono::milliseconds read_timeout{60'000};
  // One write, ping or close; past it the connection is dropped.
  std::chrono::milliseconds write_timeout{10'000};
  // The opening and closing handshakes.
  std::chrono::milliseconds handshake_timeout{10'000};
  // How often Events::ping_due is called; 0: never.
  std::chrono::milliseconds ping_period{0};
  // What the connection holds of what it read (the message being read,
  // those waiting for the reader and the one it has) past `memory_floor`
  // comes from here. Without room, reading pauses while the reader has
  // something to free; else the rest of the message is read and thrown
  // away (Events::refused). Null: no shared bound.
  utils::ByteCap* memory = nullptr;
  std::size_t memory_floor = 256u << 10;
  // A peer that must speak first: its first message must arrive whole
  // within this time of Start and be at most first_message_bytes, else the
  // connection is dropped. 0: no such wait.
  std::chrono::milliseconds first_message_deadline{0};
  std::size_t first_message_bytes = 0;
};

struct WSMessage {
  std::string data;
  int type = 2;  // 1 text, 2 binary
};

// Why reading ended.
struct WSReadEnd {
  std::string text;       // "websocket: close 1000 (normal)", "i/o timeout", ...
  std::string type_name;  // "CloseError", "TimeoutError", "OpError"
  int close_code = 0;     // the peer's close code; 1006 when it vanished; 0 otherwise

  bool UnexpectedClose() const { return close_code != 0 && close_code != 1001 && close_code != 1006; }
};

class WSConn : public std::enable_shared_from_this<WSConn> {
 public:
  // Called on the connection's I/O thread.
  struct Events {
    std::function<void()> ping_due;
    // A dropped message: its size and its first and last bytes.
    std::function<void(std::size_t size, std::string_view head, std::string_view tail)> oversize;
    // A message thrown away because the shared memory had no room; as
    // oversize.
    std::function<void(std::size_t size, std::string_view head, std::string_view tail)> refused;
  };
  using Done = std::function<void(utils::Result<void>)>;

  // Completes the WebSocket handshake on the taken connection. The error
  // is the handshake's.
  static utils::Result<std::shared_ptr<WSConn>> Accept(SocketPool& pool, UpgradeHandle conn,
                                                       const WSConnOptions& options);
  // On a pool shared by every such caller.
  static utils::Result<std::shared_ptr<WSConn>> Accept(UpgradeHandle conn, const WSConnOptions& options);
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Starts reading and the timer.
  void Start(Events events = {});

  // The next message, waiting for it; nullopt once reading has ended
  // (then EndReason says why). One reader at a time. The message stays
  // counted against WSConnOptions::memory until the next call.
  std::optional<WSMessage> Next();
  WSReadEnd EndReason() const;

  // Runs `fn` on the connection's I/O thread.
  void Post(std::function<void()> fn);
  // On the I/O thread, one at a time (a write, ping or close): `done` gets
  // the outcome there. An error of a timed-out operation is "i/o timeout"
  // of kind Timeout; one of an operation on a closed connection has kind
  // Canceled.
  void AsyncWrite(std::shared_ptr<const std::string> data, Done done);
  void AsyncPing(Done done);
  // Code 0 sends a close frame without a code.
  void AsyncClose(int code, std::string reason, Done done);
  // On the I/O thread: the connection has been dropped.
  bool Dropped() const;
  // The socket's kernel send buffer; 0 keeps what it is.
  void SetSendBuffer(std::size_t bytes);

  // Blocking forms for other threads, serialised among themselves.
  utils::Result<void> WriteBinary(std::string data);
  utils::Result<void> Ping();
  // Sends a close frame, waits for the closing handshake, then drops.
  utils::Result<void> CloseWith(int code, std::string reason);

  // Drops the connection; safe from any thread, any number of times.
  void CloseSocket();

  struct Impl;

 private:
  explicit WSConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
