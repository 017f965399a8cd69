/*
 * Builds a set of MCP servers and tool registries once, then serves them all through one loopback
 * HTTP engine that can be stopped and started again. A request passes the admit check on its head,
 * is counted by Serve, and goes by its path to a JSON-RPC registry or an SSE transport. Build
 * fills the maps and nothing changes them afterwards, so handlers read them without a lock; mu_
 * guards the engine, the listener and the serving thread. Stop cancels tool calls through one
 * shared stop source, and the destructor then waits for the last counted request.
 */
#include "mcp/server/builtin_mcp_server.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <span>

#include "core/config/mcp_token.h"
#include "host/http/local_door.h"
#include "host/http/server_engine.h"
#include "mcp/debug/sampling_sender.h"
#include "mcp/server/mcp_auth.h"
#include "utils/format.h"
#include "utils/log_mask.h"
#include "utils/stack_trace.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace mcp {
namespace {

// What the two targets that carry several groups hold, in registration order.
constexpr std::string_view kCombinedGroups[] = {"notification", "task"};
// A group in neither list, such as task_debug, is reached only under its own key.
constexpr std::string_view kAllServerGroups[] = {"notification", "task", "workflow", "workflow_debug"};

}  // namespace

utils::Result<std::unique_ptr<BuiltinMCPServer>> BuiltinMCPServer::New(BuiltinMCPServerDeps deps,
                                                                       BuiltinMCPServerOptions options) {
  // The log and the token come first: both need deps.config_dir, and deps is moved away below.
  VELK_ASSIGN_OR_RETURN(auto log, MCPLog::Open(deps.config_dir, deps.log_to_stdout));
  auto token = config::LoadOrCreateMCPToken(deps.config_dir);
  if (!token) return utils::Fail(utils::Errorf("failed to load mcp token: %w", token.error()));
  std::unique_ptr<BuiltinMCPServer> s(
      new BuiltinMCPServer(std::move(deps), options, std::move(log), std::move(*token)));
  // If Build fails, the half-made server is dropped here; its destructor's Stop finds no engine
  // and returns at once.
  VELK_TRY(s->Build());
  return s;
}

BuiltinMCPServer::BuiltinMCPServer(BuiltinMCPServerDeps deps, BuiltinMCPServerOptions options,
                                   std::shared_ptr<MCPLog> log, std::string token)
    : deps_(std::move(deps)), options_(options), log_(std::move(log)), token_(std::move(token)) {}

BuiltinMCPServer::~BuiltinMCPServer() {
  (void)Stop();
  // Handlers still running (a long poll, a step edit) use this object.
  std::unique_lock lock(inflight_mu_);
  // Unlike the drain in Stop this wait has no time limit, as the members must outlive every
  // handler.
  inflight_done_.wait(lock, [&] { return inflight_ == 0; });
}

// The pointer is into deps_.groups, so it holds while that vector is left alone; null for an
// unknown key, which Build skips.
const ToolGroup* BuiltinMCPServer::Group(std::string_view key) const {
  for (const auto& g : deps_.groups)
    if (g.key == key) return &g;
  return nullptr;
}

// Asks the group for its rows anew for each target: the task group is asked four times, for /mcp,
// /sse, /sse/task and /http/task.
void BuiltinMCPServer::RegisterGroup(const ToolGroup& group, ToolRegistrar& registrar) {
  if (group.rows) AddTools(registrar, group.rows(log_));
}

utils::Result<void> BuiltinMCPServer::Build() {
  // A name a target holds twice would leave one of its handlers unreachable.
  auto unique = [](const std::string& target, utils::Result<void> names) -> utils::Result<void> {
    if (!names) return utils::Fail(utils::Errorf("register tools on %s: %w", target, names.error()));
    return {};
  };
  auto register_groups = [&](std::span<const std::string_view> keys, ToolRegistrar& registrar) {
    for (auto key : keys)
      if (const ToolGroup* g = Group(key)) RegisterGroup(*g, registrar);
  };
  register_groups(kCombinedGroups, registry_);
  VELK_TRY(unique("/mcp", registry_.UniqueNames()));

  auto all = std::make_unique<MCPServer>("RPA Builtin Tools - All", "1.0.0");
  register_groups(kAllServerGroups, *all);
  VELK_TRY(unique("/sse", all->UniqueNames()));
  // The transport refers to the server object itself, which stays where it is when the unique_ptr
  // moves into servers_ on the next line.
  sse_servers_[""] = std::make_unique<SSETransport>(*all, "/message", log_, options_.sse);
  servers_[""] = std::move(all);

  for (const auto& group : deps_.groups) {
    auto server = std::make_unique<MCPServer>("RPA Builtin Tools - " + group.title, "1.0.0");
    RegisterGroup(group, *server);
    VELK_TRY(unique("/sse/" + group.key, server->UniqueNames()));
    // Sampling is switched on only for a group's own SSE server, not for the combined one at /sse.
    if (group.sampling == Sampling::kOn) server->EnableSampling();
    sse_servers_[group.key] = std::make_unique<SSETransport>(*server, "/message/" + group.key, log_, options_.sse);
    servers_[group.key] = std::move(server);
  }

  if (deps_.debug_coordinator) deps_.debug_coordinator->SetSamplingHandler(std::make_shared<MCPSamplingSender>(log_));

  for (const auto& group : deps_.groups) {
    auto registry = std::make_unique<ToolRegistry>();
    RegisterGroup(group, *registry);
    VELK_TRY(unique("/http/" + group.key, registry->UniqueNames()));
    http_registries_[group.key] = std::move(registry);
  }
  // Last, because it hands the stop token to the servers and registries that are in the maps by
  // now.
  ArmStop();
  return {};
}

void BuiltinMCPServer::ArmStop() {
  // A stop source can't be reset once it was asked to stop, so a new one takes its place; tokens
  // of the old one stay stopped.
  stop_ = std::stop_source();
  registry_.SetStopToken(stop_.get_token());
  for (auto& [key, s] : servers_) s->SetStopToken(stop_.get_token());
  for (auto& [key, r] : http_registries_) r->SetStopToken(stop_.get_token());
}

std::vector<Tool> BuiltinMCPServer::SSETools(const std::string& key) const {
  auto it = servers_.find(key);
  return it == servers_.end() ? std::vector<Tool>{} : it->second->Tools();
}

size_t BuiltinMCPServer::SessionCount() const {
  size_t n = 0;
  // Taken server by server, so the sum is not a picture of one instant.
  for (const auto& [key, t] : sse_servers_) n += t->SessionCount();
  return n;
}

// Zero until the first successful Start; Stop leaves the last port in place.
std::uint16_t BuiltinMCPServer::Port() const { return port_.load(); }

std::optional<host::HeldPort> BuiltinMCPServer::HeldTwin() const {
  // Stop moves listener_ away under the same lock, so this sees either a whole listener or none.
  std::lock_guard lock(mu_);
  return listener_ ? listener_->HeldTwin() : std::nullopt;
}

// Members are set only once the port is bound and the thread runs, so a failed Start leaves the
// server stopped and can be tried again. While it runs, another call succeeds without looking at
// the address.
utils::Result<void> BuiltinMCPServer::Start(const std::string& address) {
  std::lock_guard lock(mu_);
  if (http_server_) return {};
  auto colon = address.rfind(':');
  std::uint16_t port = 0;
  // Only the part after the last colon counts; a text without a colon is taken as the port itself.
  std::string_view port_text =
      colon == std::string::npos ? std::string_view(address) : std::string_view(address).substr(colon + 1);
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits 16 bits: "80x" stops early at the x, "70000" is out
  // of range and an empty text has no digits.
  if (ec != std::errc() || p != port_text.data() + port_text.size())
    return utils::Fail(utils::Format("listen on %s: invalid port %q", address, std::string(port_text)));

  host::EngineOptions eo;
  eo.thread_name = "mcp";
  eo.max_body_bytes = options_.max_body_bytes;
  eo.io_threads = 2;
  // Both checks read only the head, so a refused caller's body is never read.
  eo.admit = [this](host::ResponseWriter& w, const host::Request& r) {
    if (!host::AdmitLocal(w, r, host::OriginRule::kOwnOnly, [this](const std::string& l) { log_->Log(l); }))
      return false;
    if (ShownToken(r, token_) != TokenSource::kNone) return true;
    // Nothing the caller sent goes into the line: it may be a near-miss token.
    log_->Log("Refused a request without the MCP token");
    RefuseUnauthorized(w);
    return false;
  };
  auto engine = std::make_unique<host::ServerEngine>(
      eo, [this](host::ResponseWriter& w, const host::Request& r) { Serve(w, r); },
      [this](const std::string& line) { log_->Log(line); });
  auto listener = engine->ListenLoopback(port);
  if (!listener) {
    // The engine words its failure "listen on :<port>: <cause>".
    std::string cause = listener.error().What();
    // Cut off so that the address isn't named twice, as in "listen on :6869: listen on :6869:
    // <cause>".
    std::string prefix = utils::Format("listen on :%d: ", port);
    if (cause.starts_with(prefix)) cause = cause.substr(prefix.size());
    return utils::Fail(utils::Error::WithCause(utils::Format("listen on %s: %s", address, cause), listener.error()));
  }
  // The thread borrows the engine by plain pointer but shares the listener; Stop therefore joins
  // it before freeing the engine.
  auto loop = utils::StartThread("mcp-serve", [this, engine = engine.get(), l = *listener] {
    utils::Error end = engine->Serve(*l);
    // These two endings are what closing down looks like, so they are not logged as errors.
    if (!end.Is(utils::ErrorKind::kCanceled) &&
        end.What().find("use of closed network connection") == std::string::npos)
      log_->Logf("MCP Server error: %v", end);
  });
  if (!loop) {
    (*listener)->Close();
    return utils::Fail(utils::Errorf("listen on %s: %w", address, loop.error()));
  }
  // Read back from the listener, since a requested port 0 is replaced by the one actually bound.
  port_ = (*listener)->Port();
  // After an earlier Stop the old source is spent, and new tool calls would begin already
  // cancelled.
  if (stop_.stop_requested()) ArmStop();
  http_server_ = std::move(engine);
  listener_ = *listener;
  stopping_ = false;
  serve_loop_ = std::move(*loop);
  log_->Logf("MCP server listening on 127.0.0.1:%d", port_.load());
  return {};
}

utils::Result<void> BuiltinMCPServer::Stop(std::chrono::milliseconds drain) {
  std::unique_ptr<host::ServerEngine> engine;
  std::shared_ptr<host::Listener> listener;
  std::thread loop;
  {
    // The members are moved out under the lock and shut down outside it, so a second Stop finds no
    // engine and returns without waiting for the drain.
    std::lock_guard lock(mu_);
    // Wakes tools in long waits before the drain begins, so that they don't use it up.
    if (http_server_) stop_.request_stop();
    engine = std::move(http_server_);
    listener = std::move(listener_);
    loop = std::move(serve_loop_);
  }
  if (!engine) return {};
  // Requests that reach Serve from here on get 503.
  stopping_ = true;
  listener->Close();
  // Streams stay open until someone ends them, so they are closed before Shutdown starts to wait.
  for (auto& [key, t] : sse_servers_) t->CloseAll();
  (void)engine->Shutdown(drain);
  if (loop.joinable()) loop.join();
  engine.reset();
  return {};
}

void BuiltinMCPServer::Serve(host::ResponseWriter& w, const host::Request& r) {
  {
    std::lock_guard lock(inflight_mu_);
    ++inflight_;
  }
  // Takes the request off the count on every way out, the early 503 included. It stands outside
  // the try so that the catch blocks, which still use log_, are counted too. Notifying under the
  // lock keeps the waiting destructor from going on before the notify is done.
  struct Done {
    BuiltinMCPServer* s;
    ~Done() {
      std::lock_guard lock(s->inflight_mu_);
      if (--s->inflight_ == 0) s->inflight_done_.notify_all();
    }
  } done{this};
  try {
    // Admitted at the head, so the token is there; this says where.
    const TokenSource shown = ShownToken(r, token_);
    if (stopping_) return host::HTTPError(w, "Service Unavailable", 503);
    Route(w, r, shown);
  } catch (const std::exception& e) {
    // The exception's text may quote the request; the trace is our own.
    log_->Logf("PANIC: %s\n%s", utils::QuoteCut(e.what()), utils::CurrentStackTrace());
    if (!w.Taken()) host::HTTPError(w, "Internal Server Error", 500);
  } catch (...) {
    log_->Logf("PANIC: %v\n%s", "unknown exception", utils::CurrentStackTrace());
    if (!w.Taken()) host::HTTPError(w, "Internal Server Error", 500);
  }
}

void BuiltinMCPServer::Route(host::ResponseWriter& w, const host::Request& r, TokenSource shown) {
  const std::string& path = r.path;
  if (path == "/mcp") return registry_.HandleHTTP(w, r);
  if (path.starts_with("/http/")) {
    // Drops the six characters of "/http/", so "/http/task" looks up "task".
    auto it = http_registries_.find(path.substr(6));
    if (it != http_registries_.end()) return it->second->HandleHTTP(w, r);
    return host::HTTPError(w, "404 page not found", 404);
  }
  if (path == "/sse" || path.starts_with("/sse/")) return RouteSSE(w, r, "/sse", shown);
  if (path == "/message" || path.starts_with("/message/")) return RouteSSE(w, r, "/message", shown);
  host::HTTPError(w, "404 page not found", 404);
}

void BuiltinMCPServer::RouteSSE(host::ResponseWriter& w, const host::Request& r, std::string_view prefix,
                                TokenSource shown) {
  // "/sse" and "/sse/" both give the empty key of the combined server; "/message/task" gives
  // "task".
  std::string key = r.path == prefix ? "" : r.path.substr(prefix.size() + 1);
  auto it = sse_servers_.find(key);
  if (it == sse_servers_.end()) return host::HTTPError(w, "Unknown tool type", 400);
  if (prefix != "/sse") return it->second->ServeMessage(w, r);
  // The place is claimed before the check, so two callers can't both get the last one. fetch_add
  // returns the count before: with a limit of 64, a 63 is let in as the 64th stream and a 64 is
  // refused and gives its place back.
  if (sse_streams_.fetch_add(1) >= options_.max_sse_streams) {
    sse_streams_.fetch_sub(1);
    log_->Logf("Refused an event stream on %s: %d streams are open", utils::QuoteCut(r.path), options_.max_sse_streams);
    return host::HTTPError(w, "Too many open event streams", 503);
  }
  // Made only after the refusal above, which returns its own place, so each claim is given back
  // once.
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{sse_streams_};
  // A client that could only put the token in the address posts to the
  // announced endpoint the same way.
  it->second->ServeStream(w, r, shown == TokenSource::kQuery ? "token=" + token_ : std::string());
}

}  // namespace mcp
