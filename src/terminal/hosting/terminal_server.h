// The terminal server inside the program: the session registry and the
// terminal endpoint on an HTTP server of their own on a free loopback
// port, with two small JSON routes, behind the local door (Host and its
// own origins) and a per-process access token. The composition root starts it on a thread of
// its own after the main servers and stops it first at shut-down; the UI
// learns the address and the token through GetTerminalAddress.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/http/handler_func.h"
#include "host/http/serve_mux.h"
#include "terminal/session/manager.h"
#include "terminal/transport/endpoint.h"
#include "utils/error.h"

namespace host {
class Listener;
class ServerEngine;
}  // namespace host

namespace terminal {

struct TerminalAddress {
  std::string address;  // "127.0.0.1:<port>"; empty while nothing listens
  std::string token;    // 32 lower-case hex characters
};

struct TerminalServerOptions {
  // The UI's origins: the asset server's address as the program writes it
  // (a page at localhost may be another account's, on [::1]), plus the
  // window shell's page.
  std::vector<std::string> allowed_origins = {"http://127.0.0.1:9345"};
  session::ManagerConfig manager = session::DefaultManagerConfig();
  transport::EndpointOptions endpoint;  // its allowed_origins are replaced by the ones above
};

// One terminal server. The process has one (below); tests make their own.
class TerminalServer {
 public:
  explicit TerminalServer(TerminalServerOptions options = {});
  // Stops listening, drops open terminal connections and closes every
  // session.
  ~TerminalServer();
  TerminalServer(const TerminalServer&) = delete;
  TerminalServer& operator=(const TerminalServer&) = delete;

  // Makes the access token and listens on 127.0.0.1 at a free port.
  utils::Result<void> Listen();
  // Blocks while the server serves; the error says why it ended.
  utils::Error Serve();
  // Ends the registry's sweep and closes every session; the server goes on
  // answering.
  void Stop();

  TerminalAddress Address() const;
  const std::shared_ptr<session::Manager>& Manager() const { return manager_; }

 private:
  void Route(host::ResponseWriter& w, const host::Request& r);
  bool OriginAllowed(std::string_view origin) const;
  bool HasToken(const host::Request& r) const;

  const TerminalServerOptions options_;
  const std::shared_ptr<session::Manager> manager_;
  std::unique_ptr<transport::Endpoint> endpoint_;
  host::ServeMux mux_;
  std::unique_ptr<host::ServerEngine> engine_;
  std::shared_ptr<host::Listener> listener_;

  mutable std::mutex mu_;  // the fields below
  std::condition_variable idle_;
  int in_flight_ = 0;
  bool closing_ = false;
  TerminalAddress address_;
};

// Runs at most once per process and blocks while the server serves; a
// later call waits for the first. `window_origin` is the window shell's
// page origin, admitted beside the asset server's.
void StartTerminalServer(const std::string& window_origin = {});
// Closes every terminal; does nothing when the server never started.
void StopTerminalServer();
// The published address and token; empty before the server listens.
TerminalAddress GetTerminalAddress();

}  // namespace terminal
