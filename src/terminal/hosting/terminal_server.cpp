/*
 * Joins the session manager, the terminal endpoint and an HTTP engine into one server, and runs a
 * single instance of it for the process. Listen must succeed before Serve. A request passes the
 * admit check on its head, then Route, then the mux. mu_ guards the address, the closing flag and
 * the count of running requests, which the destructor waits on. The process-wide functions reach
 * their instance through Host, which has a mutex of its own.
 */
#include "terminal/hosting/terminal_server.h"

#include <algorithm>

#include "host/http/local_door.h"
#include "host/http/server_engine.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"

namespace terminal {

namespace {

constexpr const char* kAllowHeaders =
    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
    "X-Requested-With";
constexpr const char* kAllowMethods = "POST, OPTIONS, GET, PUT";

// The head check has refused every other Origin.
void AllowCORS(host::ResponseWriter& w, const host::Request& r) {
  const std::string origin = r.Header("Origin");
  // One origin is echoed, not "*", because browsers refuse the wildcard on requests with
  // credentials.
  if (!origin.empty()) w.Header().Set("Access-Control-Allow-Origin", origin);
  w.Header().Set("Access-Control-Allow-Credentials", "true");
  w.Header().Set("Access-Control-Allow-Headers", kAllowHeaders);
  w.Header().Set("Access-Control-Allow-Methods", kAllowMethods);
}

void WriteJSON(host::ResponseWriter& w, const utils::Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(utils::DumpJson(v) + "\n");
}

}  // namespace

// manager_ is built from options_, not from the moved-from parameter; this relies on options_
// being declared first in the class.
TerminalServer::TerminalServer(TerminalServerOptions options)
    : options_(std::move(options)), manager_(std::make_shared<session::Manager>(options_.manager)) {
  transport::EndpointOptions ho = options_.endpoint;
  ho.allowed_origins = options_.allowed_origins;
  endpoint_ = std::make_unique<transport::Endpoint>(manager_, std::move(ho));

  mux_.HandleFunc("/ws", [this](host::ResponseWriter& w, const host::Request& r) { endpoint_->ServeHTTP(w, r); });
  mux_.HandleFunc("/api/terminal/sessions", [this](host::ResponseWriter& w, const host::Request&) {
    utils::Json list = utils::Json::array();
    for (const auto& info : manager_->List()) list.push_back(session::ToJson(info));
    WriteJSON(w, list);
  });
  mux_.HandleFunc("/api/shells", [this](host::ResponseWriter& w, const host::Request&) {
    utils::Json shells = utils::Json::array();
    for (const auto& s : manager_->GetAvailableShells()) shells.push_back(s);
    WriteJSON(w, utils::Json{{"shells", shells}});
  });
}

TerminalServer::~TerminalServer() {
  {
    std::lock_guard lock(mu_);
    // Set before anything is torn down: from here on Route answers 503, so in_flight_ can only
    // fall.
    closing_ = true;
  }
  if (listener_) listener_->Close();
  // Comes before the wait because a /ws request counts as in flight until its ServeHTTP returns;
  // an open terminal could otherwise hold up the wait without end.
  endpoint_->Shutdown();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }
  // The engine goes only after the last Route call has left, since its handler uses this object.
  engine_.reset();
  manager_->Stop();
}

utils::Result<void> TerminalServer::Listen() {
  // Two hex digits per byte: 16 bytes make the 32 characters of the token.
  VELK_ASSIGN_OR_RETURN(std::string bytes, utils::RandomBytes(16));
  const std::string token = utils::HexEncode(bytes);
  host::EngineOptions eo;
  eo.thread_name = "term";
  // The token too is checked on the head, so no body is read without it.
  eo.admit = [this](host::ResponseWriter& w, const host::Request& r) {
    if (!host::AdmitLocal(
            w, r, host::OriginRule::kOwnOnly, [](const std::string& line) { utils::Log(line); },
            [this](std::string_view origin) { return OriginAllowed(origin); }))
      return false;
    // Preflights pass without a token because browsers send them without the Authorization header.
    if (r.method == "OPTIONS" || HasToken(r)) return true;
    // Needed on the refusal too, or the UI's page could not read the 401.
    AllowCORS(w, r);
    host::HTTPError(w, "Unauthorized", 401);
    return false;
  };
  engine_ = std::make_unique<host::ServerEngine>(
      eo, [this](host::ResponseWriter& w, const host::Request& r) { Route(w, r); },
      [](const std::string& line) { utils::Log(line); });
  // Port 0 lets the system pick a free port, so the real number is read back from the listener.
  VELK_ASSIGN_OR_RETURN(listener_, engine_->ListenLoopback(0));
  std::lock_guard lock(mu_);
  // Set last, once the listener exists. Until then HasToken finds an empty token and refuses.
  address_ = {utils::Format("127.0.0.1:%d", listener_->Port()), token};
  return {};
}

utils::Error TerminalServer::Serve() {
  // Both are tested because a Listen that fails to bind leaves engine_ set and listener_ null.
  if (!engine_ || !listener_) return utils::Error("http: Server closed");
  return engine_->Serve(*listener_);
}

void TerminalServer::Stop() {
  manager_->Stop();
  manager_->CloseAll();
}

TerminalAddress TerminalServer::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

bool TerminalServer::OriginAllowed(std::string_view origin) const {
  return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
         options_.allowed_origins.end();
}

// The query comes first because a browser's WebSocket constructor cannot set headers. The header
// counts only when the query has no token, so a wrong token there is not rescued by a right
// header. "Bearer abc" gives "abc" after the seven leading characters are dropped.
bool TerminalServer::HasToken(const host::Request& r) const {
  std::string expected = Address().token;
  if (expected.empty()) return false;
  std::string given = r.Query("token");
  if (given.empty()) {
    const std::string header = r.Header("Authorization");
    if (header.starts_with("Bearer ")) given = header.substr(7);
  }
  // Constant time, so the duration does not tell how many leading characters match.
  return !given.empty() && utils::ConstantTimeEquals(given, expected);
}

void TerminalServer::Route(host::ResponseWriter& w, const host::Request& r) {
  {
    std::lock_guard lock(mu_);
    // Tested and counted under one lock: either the destructor sees this request in in_flight_, or
    // the request sees closing_.
    if (closing_) return host::HTTPError(w, "Service Unavailable", 503);
    ++in_flight_;
  }
  // Lowers the count on each way out, the early preflight return and exceptions included. It
  // notifies while holding mu_, so the waiting destructor cannot go on to destroy idle_ during the
  // call.
  struct InFlight {
    TerminalServer* s;
    ~InFlight() {
      std::lock_guard lock(s->mu_);
      if (--s->in_flight_ == 0) s->idle_.notify_all();
    }
  } in_flight{this};

  AllowCORS(w, r);
  if (r.method == "OPTIONS") return w.WriteHeader(204);

  mux_.ServeHTTP(w, r);
}

namespace {

// The process's terminal server. Never destroyed: the thread that serves
// it runs until the process ends.
struct Host {
  std::once_flag once;
  std::mutex mu;
  TerminalServer* server = nullptr;
  TerminalAddress published;
};

Host& TheHost() {
  // Initialisation of a local static is thread-safe, so the start, stop and address functions may
  // race to make the first call.
  static Host* host = new Host();
  return *host;
}

}  // namespace

void StartTerminalServer(const std::string& window_origin) {
  Host& host = TheHost();
  // Serving happens inside call_once. A failed Listen returns normally and so uses up the flag:
  // later calls do not try again.
  std::call_once(host.once, [&] {
    TerminalServerOptions options;
    if (!window_origin.empty()) options.allowed_origins.push_back(window_origin);
    auto* server = new TerminalServer(std::move(options));
    {
      std::lock_guard lock(host.mu);
      // Stored before Listen, so StopTerminalServer can reach the server as soon as it exists.
      host.server = server;
    }
    if (auto listening = server->Listen(); !listening) {
      utils::Logf("Terminal Server failed to listen: %v", listening.error());
      return;
    }
    {
      std::lock_guard lock(host.mu);
      // Copied in one step under the lock, so a reader gets either two empty strings or a matching
      // address and token.
      host.published = server->Address();
    }
    utils::Error ended = server->Serve();
    utils::Logf("Terminal Server failed to start: %v", ended);
  });
}

void StopTerminalServer() {
  TerminalServer* server;
  {
    std::lock_guard lock(TheHost().mu);
    server = TheHost().server;
  }
  if (!server) return;
  utils::Log("Stopping Terminal Server and cleaning up shells...");
  // Called outside the lock, so GetTerminalAddress does not wait while the shells close. The
  // pointer stays valid because the server is never deleted.
  server->Stop();
}

TerminalAddress GetTerminalAddress() {
  std::lock_guard lock(TheHost().mu);
  return TheHost().published;
}

}  // namespace terminal
