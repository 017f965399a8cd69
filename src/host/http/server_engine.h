// The network side of the local HTTP server: I/O threads, listening
// sockets and keep-alive connections. Each request's head passes the
// admission check first; once read whole, it runs its handler on the I/O
// thread that read it; when all of them are inside handlers a spare thread
// joins, so a slow route never holds up the others. Each listener bounds
// its connections and the request bodies it holds at once, so no number of
// callers grows memory past those bounds. Beast and Asio stay inside
// server_engine.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/http/handler_func.h"
#include "host/http/held_ports.h"
#include "utils/error.h"

namespace host {

// Runs on a request's head, before its body is read; false when it has
// answered (the connection then closes without reading the body).
using HeadCheck = std::function<bool(ResponseWriter&, const Request&)>;

struct EngineOptions {
  std::size_t max_body_bytes = 32u << 20;
  std::size_t max_header_bytes = 64u << 10;
  std::chrono::milliseconds read_timeout{30'000};    // a whole request, from its first byte
  std::chrono::milliseconds write_timeout{600'000};  // one answer
  std::chrono::milliseconds idle_timeout{120'000};   // between requests on a kept-alive connection
  int io_threads = 0;                                // 0: one per core (at least two)
  HeadCheck admit;                                   // none: every head goes on
  // The largest body an admitted request may send, decided on its head;
  // none: max_body_bytes. A smaller value only lowers the limit.
  std::function<std::size_t(const Request&)> body_limit;
  // Whether an admitted request comes from the user (it shows a token, or
  // comes from one of the program's own pages). Other callers share three
  // quarters of the connection slots and of the body budget; the rest is
  // kept for the user. None: every admitted request is the user's.
  std::function<bool(const Request&)> trusted;
  // Per listener: connections open at once. Past three quarters of it the
  // oldest connection waiting for a request (idle, or still sending its
  // head) is closed to make room, the user's last; when none waits, a new
  // connection past the cap gets 503 (with the CORS header for an Origin
  // that passed admission) and is closed. A connection handed over by
  // TakeConnection (a WebSocket) stops counting once its handler returns.
  int max_connections = 256;
  // Per listener: bytes of request bodies being read or handled at once; a
  // chunked body counts as its whole limit. A body that doesn't fit gets
  // 503 before it is read. Never below max_body_bytes.
  std::size_t max_body_bytes_in_flight = 48u << 20;
  // Threads that join while every I/O thread is inside a handler; past
  // this, new requests wait for a handler to end.
  int max_spare_threads = 64;
  // Names the engine's threads ("<name>-io0", "<name>-spare", ...); keep
  // it short, the system keeps 15 bytes of a thread's name.
  std::string thread_name = "http";
  // How often the time limits are checked.
  std::chrono::milliseconds sweep_period{250};
};

class ServerEngine;

// One listening socket of an engine.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const;
  // Stops accepting; Serve on this listener then returns.
  void Close();
  bool IsOpen() const;

  // After Serve ended on an accepting failure: listens again on the same
  // socket, which keeps its port all along (no other socket takes it in
  // between, and one the supervisor handed over is never given up).
  // kPortLost: the socket no longer holds its port (one whose port the
  // system picked loses it on such a failure); a new listener must bind it.
  enum class Resumed { kListening, kPortLost, kFailed };
  Resumed Resume(utils::Error& why);

  // The port's [::1] side as another account held it when this listener
  // was set up; none when it is ours or the machine has no IPv6.
  std::optional<HeldPort> HeldTwin() const;

  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  friend class ServerEngine;
  std::shared_ptr<State> state_;
};

class ServerEngine {
 public:
  ServerEngine(EngineOptions options, HandlerFunc handler, LogFunc log);
  ~ServerEngine();
  ServerEngine(const ServerEngine&) = delete;
  ServerEngine& operator=(const ServerEngine&) = delete;

  // Binds host:port (port 0 picks a free one). Fails with
  // "listen on :<port>: <cause>", the port as data.
  utils::Result<std::shared_ptr<Listener>> Listen(const std::string& host, std::uint16_t port);
  // Serves on 127.0.0.1:port and, where the machine has IPv6, [::1] on the
  // same port: clients that name localhost try ::1 first, and no other
  // account may take their connections there. The sockets the supervisor
  // handed over for the port are taken as they are; otherwise they are
  // bound here (OpenLoopbackSockets, whose failure this is). When another
  // account already holds [::1] on a fixed port, the listener serves on
  // 127.0.0.1 and says whose it is (Listener::HeldTwin).
  utils::Result<std::shared_ptr<Listener>> ListenLoopback(std::uint16_t port);

  // Accepts connections until the listener is closed or fails, and says
  // why it ended. Connections already accepted keep being served.
  utils::Error Serve(Listener& listener);

  // Closes idle connections at once and each busy one after its answer;
  // when some remain at the deadline they are closed and this fails.
  utils::Result<void> Shutdown(std::chrono::milliseconds deadline);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace host
