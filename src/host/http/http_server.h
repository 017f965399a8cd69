// The local HTTP API on 127.0.0.1:6868: the route table that the server's
// own routes and the route controllers fill, the bearer-token check in
// front of /api/, the WebSocket hub's "/ws", and a serve loop that listens
// again after an unexpected end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "host/http/auth_middleware.h"
#include "host/http/controller.h"
#include "host/http/held_ports.h"
#include "host/http/page_sessions.h"
#include "host/http/websocket_hub.h"
#include "utils/error.h"

namespace host {

class Listener;
class ServerEngine;

struct HTTPServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6868;  // 0 picks a free port (tests)
  // Larger request bodies are refused with 413 before the route runs.
  std::size_t max_body_bytes = 32u << 20;
  // The same for requests that show no token (the pages, the hand-off and
  // the sign-in routes): twice what the largest of them takes.
  std::size_t max_open_body_bytes = 2u << 20;
  // What a body without a token may make a route build, checked before
  // any route parses it: JSON nesting and values, lists and keys included.
  int max_open_json_depth = 32;
  std::size_t max_open_json_values = 20000;
  int max_connections = 256;
  std::size_t max_body_bytes_in_flight = 48u << 20;
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{600'000};
  std::chrono::milliseconds idle_timeout{120'000};
  std::chrono::milliseconds shutdown_timeout{10'000};
  int io_threads = 0;  // 0: one per core (at least two)
};

struct HTTPServerDeps {
  // May be absent: "/ws" is then an unknown path. Outlives the server.
  WebSocketHub* ws_manager = nullptr;
  TokenSource login_token;  // GetToken of the authentication service
  TokenSource plugin_token = config::GetPluginToken;
  // The UI pages' session keys, taken like the local token; may be null.
  // Outlives the server.
  const PageSessions* sessions = nullptr;
  // The server's own routes ("/", the built-in and hand-off routes), then
  // the route controllers, mounted in this order; null entries are skipped.
  std::vector<Controller*> routes;
  std::vector<Controller*> controllers;
  LogFunc log;
};

class HTTPServer {
 public:
  HTTPServer(HTTPServerOptions options, HTTPServerDeps deps);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Builds the route table and listens; a second call while serving does
  // nothing. Fails with "failed to create listener: listen on :<port>: ...".
  utils::Result<void> Start();
  // Graceful: idle connections close at once, requests in progress get
  // until the shut-down time-out (or `drain`, for a caller with less time);
  // after it this fails and they are dropped.
  utils::Result<void> Stop();
  utils::Result<void> Stop(std::chrono::milliseconds drain);

  // The port listened on (the chosen one when configured as 0).
  std::uint16_t Port() const;
  // The port's [::1] side, when another account held it at the start.
  std::optional<HeldPort> HeldTwin() const;
  int RestartCount() const;
  bool Running() const;

 private:
  struct Routes;

  std::shared_ptr<ServeMux> NewServeMux() const;
  void RunWithAutoRestart();
  std::shared_ptr<Listener> CurrentServer() const;
  // On the loopback address, its IPv6 side too.
  utils::Result<std::shared_ptr<Listener>> Listen(std::uint16_t port);
  // False when a stop came while waiting.
  bool SleepUnlessStopped(std::chrono::seconds d);
  void JoinLoop();
  void Log(const std::string& line) const;

  const HTTPServerOptions options_;
  const HTTPServerDeps deps_;
  LogFunc log_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<ServerEngine> engine_;

  mutable std::mutex mu_;  // guards the fields below; never held while serving or sleeping
  std::condition_variable stop_wake_;
  std::shared_ptr<Listener> listener_;  // the current server's socket; null when stopped
  std::uint16_t bound_port_ = 0;
  bool running_ = false;
  bool stop_requested_ = false;
  int restart_count_ = 0;
  std::chrono::steady_clock::time_point last_restart_time_;

  std::mutex loop_mu_;  // the serve loop's thread handle
  std::thread loop_;
};

}  // namespace host
