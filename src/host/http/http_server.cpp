/*
 * Runs the local HTTP server around an engine that does the socket work. The constructor gives the
 * engine its hooks for admission, trust and body size, and a handler that looks up the current
 * route table. Start publishes a new table, opens the listener and starts a thread in
 * RunWithAutoRestart, which serves, and after an unexpected end waits and listens again. Stop
 * takes the listener away, sets the stop flag, wakes the thread, drains the engine and joins. mu_
 * guards the state shared by callers and loop, loop_mu_ the thread handle.
 */
#include "host/http/http_server.h"

#include <optional>

#include "host/http/local_door.h"
#include "host/http/restart_backoff.h"
#include "host/http/server_engine.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/line_budget.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace host {

// The route table of the current start and the token check, which runs
// on the head. Shared with the engine's request threads, so a request
// never reaches into a destroyed server.
struct HTTPServer::Routes {
  std::shared_ptr<const ServeMux> Current() const {
    std::lock_guard lock(mu);
    return mux;
  }
  void Set(std::shared_ptr<const ServeMux> m) {
    std::lock_guard lock(mu);
    mux = std::move(m);
  }

  AuthMiddleware auth;
  mutable std::mutex mu;
  std::shared_ptr<const ServeMux> mux;
};

namespace {

// The log budget a request without a token spends: its own route's when it
// is one of the token-free routes, else one shared by the rest.
std::string LogSource(const Request& r) {
  if (IsAuthExempt(r.path)) return utils::Lower(r.path);
  // All other paths fall under two names, so made-up paths can't each open a log budget of their
  // own.
  return r.path.starts_with("/api/") ? "/api/" : "/";
}

}  // namespace

HTTPServer::HTTPServer(HTTPServerOptions options, HTTPServerDeps deps)
    : options_(std::move(options)), deps_(std::move(deps)), routes_(std::make_shared<Routes>()) {
  log_ = deps_.log ? deps_.log : [](const std::string& line) { utils::Log(line); };
  routes_->auth = AuthMiddleware{
      .plugin_token = deps_.plugin_token, .login_token = deps_.login_token, .log = log_, .holds_session = nullptr};
  if (const PageSessions* sessions = deps_.sessions)
    routes_->auth.holds_session = [sessions](std::string_view key) { return sessions->Holds(key); };
  EngineOptions eo;
  eo.max_body_bytes = options_.max_body_bytes;
  eo.read_timeout = options_.read_timeout;
  eo.write_timeout = options_.write_timeout;
  eo.idle_timeout = options_.idle_timeout;
  eo.io_threads = options_.io_threads;
  eo.max_connections = options_.max_connections;
  eo.max_body_bytes_in_flight = options_.max_body_bytes_in_flight;
  // Host, Origin and token are all read from the head: a caller without
  // the token never gets its body read, nor a "100 Continue".
  eo.admit = [log = log_, routes = routes_](ResponseWriter& w, const Request& r) {
    // Only refusals log here, and the caller may be anyone.
    utils::LogBudgetScope budget(LogSource(r));
    // The order matters: AdmitLocal answers its own refusals, and the token check then doesn't
    // run, so a refused request isn't answered twice.
    return AdmitLocal(w, r, OriginRule::kOwn, log) && routes->auth.Admit(w, r);
  };
  eo.trusted = [routes = routes_](const Request& r) {
    return IsOwnOrigin(r.Header("Origin")) || routes->auth.ShowsToken(r);
  };
  eo.body_limit = [open = options_.max_open_body_bytes, all = options_.max_body_bytes](const Request& r) {
    // By default 32 MiB for routes that need a token and 2 MiB for the open ones.
    return NeedsToken(r) ? all : open;
  };
  engine_ = std::make_unique<ServerEngine>(
      eo,
      [routes = routes_, depth = options_.max_open_json_depth, values = options_.max_open_json_values](
          ResponseWriter& w, const Request& r) {
        // Declared outside the `if` so that the budget lasts until the handler returns and also
        // covers what the route itself logs.
        std::optional<utils::LogBudgetScope> budget;
        if (!NeedsToken(r)) budget.emplace(LogSource(r));
        // Routes that need a token passed the token check at admission, so only open routes are
        // measured, and there only callers who show no token.
        if (!r.body.empty() && !NeedsToken(r) && !routes->auth.ShowsToken(r)) {
          if (auto shape = utils::CheckJsonShape(r.body, depth, values); !shape) {
            HTTPError(w, "request body refused without a token: " + shape.error().What(), 413);
            return;
          }
        }
        // This copy of the pointer keeps the table alive until the request ends, even if a new
        // Start publishes another one meanwhile.
        auto mux = routes->Current();
        if (!mux) {
          HTTPError(w, "404 page not found", 404);
          return;
        }
        mux->ServeHTTP(w, r);
      },
      log_);
}

HTTPServer::~HTTPServer() {
  // Stop has logged its own failure.
  static_cast<void>(Stop());
  // The serve loop calls into engine_, so the engine may go only after Stop has joined that
  // thread.
  engine_.reset();
}

void HTTPServer::Log(const std::string& line) const { log_(line); }

// Builds a new table for each Start. A path registered twice isn't reported here; Start asks the
// table for it before publishing.
std::shared_ptr<ServeMux> HTTPServer::NewServeMux() const {
  auto mux = std::make_shared<ServeMux>();
  if (WebSocketHub* hub = deps_.ws_manager)
    mux->HandleFunc("/ws", [hub](ResponseWriter& w, const Request& r) { hub->ServeWS(w, r); });
  for (Controller* c : deps_.routes)
    if (c) c->RegisterRoutes(*mux);
  for (Controller* c : deps_.controllers)
    if (c) c->RegisterRoutes(*mux);
  return mux;
}

utils::Result<void> HTTPServer::Start() {
  {
    std::lock_guard lock(mu_);
    if (listener_) return {};
  }
  // A previous start's loop has ended by now (Stop joined it or is about to).
  JoinLoop();

  {
    std::lock_guard lock(mu_);
    // Tested again because mu_ was free during the join and another Start may have got in.
    if (listener_) return {};
    auto mux = NewServeMux();
    if (!mux->Duplicate().empty())
      return utils::Fail(utils::Format("register routes: path %s registered twice", mux->Duplicate()));
    routes_->Set(mux);
    // Clears the flag a former Stop left; otherwise the new loop would take the first end of Serve
    // for a requested stop.
    stop_requested_ = false;
    auto listener = Listen(options_.port);
    if (!listener) return utils::Fail(utils::Errorf("failed to create listener: %w", listener.error()));
    listener_ = std::move(*listener);
    bound_port_ = listener_->Port();
    running_ = true;
    // The first start counts too, so the number reads 1 before any restart.
    ++restart_count_;
    last_restart_time_ = std::chrono::steady_clock::now();
  }
  // Taken only after mu_ is released. JoinLoop holds loop_mu_ while it waits for a thread that
  // needs mu_, so waiting for loop_mu_ with mu_ held could deadlock.
  std::lock_guard loop_lock(loop_mu_);
  auto loop = utils::StartThread("http-serve", [this] { RunWithAutoRestart(); });
  if (!loop) {
    std::shared_ptr<Listener> listener;
    {
      std::lock_guard lock(mu_);
      listener = std::move(listener_);
      running_ = false;
    }
    listener->Close();
    return utils::Fail(utils::Errorf("failed to start the serve loop: %w", loop.error()));
  }
  loop_ = std::move(*loop);
  return {};
}

utils::Result<std::shared_ptr<Listener>> HTTPServer::Listen(std::uint16_t port) {
  // Only this literal address takes the loopback call; a host of "localhost" goes to the plain
  // Listen.
  if (options_.host == "127.0.0.1") return engine_->ListenLoopback(port);
  return engine_->Listen(options_.host, port);
}

std::shared_ptr<Listener> HTTPServer::CurrentServer() const {
  std::lock_guard lock(mu_);
  return listener_;
}

bool HTTPServer::SleepUnlessStopped(std::chrono::seconds d) {
  std::unique_lock lock(mu_);
  // The predicate is tested before the wait as well, so a stop set just before this call isn't
  // slept through, and a spurious wake-up doesn't end the wait.
  return !stop_wake_.wait_for(lock, d, [&] { return stop_requested_; });
}

void HTTPServer::RunWithAutoRestart() {
  RestartBackoff backoff;
  for (;;) {
    auto listener = CurrentServer();
    // No listener means that Stop has already taken it.
    if (!listener) return;

    // Stays empty when Serve throws, and the end is then logged as "unknown reason" unless a stop
    // was requested.
    std::optional<utils::Error> err;
    try {
      err = engine_->Serve(*listener);
    } catch (const std::exception& e) {
      Log(utils::Format("[HTTPServer] 🚨 Recovered from panic in server loop: %v", e.what()));
    }

    bool stop;
    int count;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      stop = stop_requested_;
      count = restart_count_;
    }
    if (stop || (err && err->Is(utils::ErrorKind::kCanceled))) {
      Log("[HTTPServer] Server shut down normally");
      return;
    }
    if (err)
      Log(utils::Format("[HTTPServer] ❌ Server exited unexpectedly: %v", *err));
    else
      Log("[HTTPServer] ❌ Server exited (unknown reason)");
    Log(utils::Format("[HTTPServer] Restart stats: restart #%d", count));
    Log(utils::Format("[HTTPServer] Auto-restarting in %v...", backoff.Current()));

    if (!SleepUnlessStopped(backoff.Current())) return;
    // The same socket listens again, so the port is never free in between;
    // only one that lost its port is replaced.
    utils::Error why;
    std::shared_ptr<Listener> next = listener;
    switch (listener->Resume(why)) {
      case Listener::Resumed::kListening:
        break;
      case Listener::Resumed::kFailed:
        Log(utils::Format("[HTTPServer] Failed to recreate listener: %v", why));
        backoff.Grow();
        continue;
      case Listener::Resumed::kPortLost: {
        listener->Close();
        // Uses the port actually bound and not the configured one: with port 0, a new pick would
        // leave clients on the old number.
        auto fresh = Listen(bound_port_);
        if (!fresh) {
          Log(utils::Format("[HTTPServer] Failed to recreate listener: %v", fresh.error()));
          backoff.Grow();
          continue;
        }
        next = std::move(*fresh);
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      // A stop during Resume or Listen closed only the listener it found in listener_. A
      // replacement must be closed here, or it would go on listening after Stop.
      if (stop_requested_) {
        next->Close();
        return;
      }
      listener_ = std::move(next);
      running_ = true;
      ++restart_count_;
      last_restart_time_ = std::chrono::steady_clock::now();
    }
    // Only failures to listen grow the wait; one success sets it back.
    backoff.Reset();
  }
}

// The caller must not hold mu_, and the loop thread must not call this on itself. Repeated calls
// are fine, as a joined thread is no longer joinable.
void HTTPServer::JoinLoop() {
  std::lock_guard lock(loop_mu_);
  if (loop_.joinable()) loop_.join();
}

utils::Result<void> HTTPServer::Stop() { return Stop(options_.shutdown_timeout); }

utils::Result<void> HTTPServer::Stop(std::chrono::milliseconds drain) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    // Moving the listener out under the lock means that of two concurrent stops only one closes
    // and drains; the other just waits for the loop.
    listener = std::move(listener_);
    listener_.reset();
    // Set under mu_ before the notify, so a loop about to sleep can't miss it.
    stop_requested_ = true;
    running_ = false;
  }
  stop_wake_.notify_all();
  if (!listener) {
    JoinLoop();
    return {};
  }
  Log("[HTTPServer] Stopping server...");
  listener->Close();
  auto shut = engine_->Shutdown(drain);
  // Joins before looking at the drain's result, so the loop thread has ended on failure too.
  JoinLoop();
  if (!shut) {
    Log(utils::Format("[HTTPServer] ❌ Graceful shutdown failed: %v", shut.error()));
    return utils::Fail(utils::Errorf("failed to stop server: %w", shut.error()));
  }
  Log("[HTTPServer] ✅ Server stopped");
  return {};
}

std::uint16_t HTTPServer::Port() const {
  std::lock_guard lock(mu_);
  // Stop doesn't clear it: the last port stays readable afterwards, and it is 0 before the first
  // start.
  return bound_port_;
}

std::optional<HeldPort> HTTPServer::HeldTwin() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->HeldTwin() : std::nullopt;
}

int HTTPServer::RestartCount() const {
  std::lock_guard lock(mu_);
  return restart_count_;
}

bool HTTPServer::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace host
