// The terminal WebSocket endpoint: admits a client by address, upgrades
// the request, creates its session or takes an existing one over
// (replaying the history), and then serves the connection until it ends:
// the reader of client frames here, a pump of shell output, and a watcher
// that pings and that gives the session up when a newer connection takes
// it over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/http/handler_func.h"
#include "terminal/ratelimit/limiter.h"
#include "terminal/session/manager.h"

namespace host {
class WSConn;
struct WSMessage;
}  // namespace host

namespace protocol {
struct Decoder;
struct Encoder;
}  // namespace protocol

namespace transport {

using host::WSConn;

inline constexpr int kTakeOverCloseCode = 4001;
inline constexpr const char* kTakeOverReason = "Session taken over";
inline constexpr int kShellExitedCloseCode = 1000;
inline constexpr const char* kShellExitedReason = "shell exited";

struct EndpointOptions {
  std::int64_t max_conns_per_ip = 10'000;
  std::int64_t max_conns_total = 10'000;
  double bytes_per_second = 10'240;
  std::int64_t burst_bytes = 20'480;
  std::chrono::milliseconds rate_cleanup{300'000};
  std::size_t max_message_bytes = 65'536;
  std::chrono::milliseconds read_timeout{60'000};  // renewed by anything the client sends, pongs too
  std::chrono::milliseconds ping_period{54'000};
  std::chrono::milliseconds write_timeout{10'000};
  // Origins the upgrade admits besides requests without one.
  std::vector<std::string> allowed_origins = {"http://127.0.0.1:9345"};
};

class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<session::Manager> manager, EndpointOptions options = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Runs the whole connection on the calling thread.
  void ServeHTTP(host::ResponseWriter& w, const host::Request& r);

  // Refuses new connections, drops the open ones and waits until every
  // ServeHTTP call has returned. The destructor does it too.
  void Shutdown();

  ratelimit::ConnectionLimiter& Connections() { return conn_limit_; }

 private:
  struct Params {
    std::string session_id, shell, cwd, ip;
  };

  void HandleConnection(const std::shared_ptr<WSConn>& conn, const Params& p);
  struct AttachedSession {
    std::shared_ptr<session::Session> session;
    session::SignalPtr signal;
  };
  // Takes the session of the id over when it runs the same shell, else
  // starts a new one; nullopt once the refusal has been sent.
  std::optional<AttachedSession> AttachSession(WSConn& conn, const Params& p, const protocol::Encoder& encoder);
  // One client frame: input, a resize or a ping, within the sender's rate.
  void HandleMessage(const host::WSMessage& msg, session::Session& s, WSConn& conn, const Params& p,
                     const protocol::Encoder& encoder, const protocol::Decoder& decoder);
  bool OriginAllowed(const std::string& origin) const;
  bool Track(const std::shared_ptr<WSConn>& conn);
  void Untrack(const std::shared_ptr<WSConn>& conn);

  const std::shared_ptr<session::Manager> manager_;
  const EndpointOptions options_;
  ratelimit::ConnectionLimiter conn_limit_;
  ratelimit::IPRateLimiter rate_limiter_;

  std::mutex live_mu_;  // the open connections, for the destructor
  std::condition_variable live_cv_;
  std::set<std::shared_ptr<WSConn>> live_;
  int serving_ = 0;
  bool closing_ = false;
};

// The client's address: the peer address without its port and brackets.
std::string GetClientIP(const host::Request& r);

}  // namespace transport
