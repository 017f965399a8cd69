/*
 * Admits WebSocket connections, files them as extensions or UI pages, and carries messages to and
 * from them. ServeWS authenticates a request before the upgrade, or, when it brings a challenge,
 * sends a proof first and lets Greet authenticate the hello that follows. Each admitted client
 * gets a reader thread running ReadPump, and Submit has the hub loop add it to or take it from the
 * client maps. Senders copy clients out under mutex_ and push to their queues after releasing it.
 * readers_mu_ guards the connection counts, the reader table and the running-hook count, which the
 * destructor waits on.
 */
#include "browser/ws/ws_manager.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "browser/ws/client.h"
#include "browser/ws/message_type.h"
#include "browser/ws/ws_log.h"
#include "core/config/config.h"
#include "core/eventbus/bus.h"
#include "core/i18n/i18n.h"
#include "host/http/local_door.h"
#include "host/http/program_proof.h"
#include "utils/json_codec.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace browser {

// One registration or unregistration waiting for the hub loop. The submitting thread and the loop
// share it, and done is read and written under loop_mu_.
struct WSManager::Op {
  bool registering = false;
  std::shared_ptr<Client> client;
  bool done = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Sources of a UI's queue besides the clients' ids, which can't hold a
// control character.
constexpr const char* kEventSource = "\x01events";
// Bridged copies, events and answers are separate sources, so a fair push weighs each by its own
// backlog and the writer gives each its turn.
constexpr const char* kBridgedSource = "\x01bridged";
constexpr const char* kAnswerSource = "\x01answers";

// Looks for one token in a comma-separated header value, ignoring case. For "keep-alive, Upgrade"
// and "upgrade", the first part fails, pos moves past the comma to 11, and the second part matches
// once its leading space is removed. Only whole parts match, so "upgrade-x" does not.
bool HasToken(std::string_view header, std::string_view token) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view part = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // HTTP's optional white space is spaces and tabs only, not utils::Trim's
    // wider set.
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (utils::EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Why a request can't be upgraded, checked before the connection is taken
// so that the refusal is still an ordinary HTTP answer.
std::optional<std::string> UpgradeProblem(const host::Request& r) {
  if (r.method != "GET") return "websocket: the client is not using the websocket protocol: request method is not GET";
  if (!HasToken(r.Header("Connection"), "upgrade"))
    return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
           "header";
  if (!HasToken(r.Header("Upgrade"), "websocket"))
    return "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header";
  if (r.Header("Sec-WebSocket-Version") != "13")
    return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  if (r.Header("Sec-WebSocket-Key").empty())
    return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte "
           "in length";
  return std::nullopt;
}

// A client id is a map key, a log field and a lane key: no control
// characters (which could forge log lines), and a bounded length.
std::optional<std::string> ClientIdProblem(std::string_view id, size_t max_bytes) {
  // An empty id passes both tests; TakeSlot then replaces it with a new UUID.
  if (id.size() > max_bytes) return utils::Format("client id longer than %d bytes", max_bytes);
  for (unsigned char ch : id)
    if (ch < 0x20 || ch == 0x7f) return std::string("client id holds a control character");
  return std::nullopt;
}

utils::Result<WireMessage> Encode(const utils::Json& message) {
  return std::make_shared<const std::string>(utils::DumpJson(message));
}

// Reads the map without locking, so the caller must hold mutex_. The result is in order of client
// id, as the map is.
std::vector<ClientInfo> Infos(const std::map<std::string, std::shared_ptr<Client>>& m) {
  std::vector<ClientInfo> out;
  out.reserve(m.size());
  for (const auto& [id, c] : m) out.push_back({id, c->Name()});
  return out;
}

}  // namespace

// The hook worker has a single thread, which is what keeps hooks in the order they were fired. The
// loop thread starts in the body, when the whole member list is already initialized, because Loop
// uses those members at once.
WSManager::WSManager(WSManagerOptions options, eventbus::EventBus* bus)
    : options_(options),
      bus_(bus),
      memory_(options.total_bytes),
      pool_(std::make_unique<host::SocketPool>(options.io_threads)),
      pong_(std::make_shared<const std::string>(R"({"type":"pong"})")),
      hooks_(std::make_shared<const Hooks>()),
      hook_worker_(std::make_unique<utils::WorkerPool>(
          utils::WorkerPool::Limits{.max_active = 1, .max_threads = 1},
          utils::WorkerPool::Options{
              .thread_name = "ws-hooks", .failure_text = "[WS] 🚨 client hook failed", .drain_on_shutdown = true})) {
  auto loop = utils::StartThread("hub-loop", [this] { Loop(); });
  if (loop) {
    loop_thread_ = std::move(*loop);
  } else {
    WSLog("[WS] 🚨 hub loop not started, clients are filed by their own threads: %v", loop.error());
    // Tells Submit that no loop will take its operations, so each caller applies its own.
    loop_done_ = true;
  }
}

// The order matters: refuse new requests, let running ones finish, close the clients, wait for
// their readers, wait for hooks, then stop the loop. Readers and queued hook work still call
// Submit while they end, so the loop must outlast both. The socket pool goes last, after the maps
// have let go of their clients.
WSManager::~WSManager() {
  std::vector<std::shared_ptr<Client>> live;
  {
    std::unique_lock lock(readers_mu_);
    closing_ = true;
    // Once no request is being served, no new reader can be added, so the list gathered next is
    // complete.
    readers_cv_.wait(lock, [&] { return serving_ == 0; });
    for (auto& [key, entry] : readers_)
      if (auto c = entry.first.lock()) live.push_back(std::move(c));
  }
  // Closed after readers_mu_ is released, because each reader needs that mutex in EndReader to
  // take itself off the table.
  for (auto& c : live) c->Close();
  live.clear();
  {
    std::unique_lock lock(readers_mu_);
    readers_cv_.wait(lock, [&] { return readers_.empty(); });
  }
  // An empty table means each reader has handed over its thread handle, not that the thread has
  // returned; joining waits for that.
  JoinFinishedReaders();
  {
    std::unique_lock lock(readers_mu_);
    // Each hook lowers the count under readers_mu_ when it is done, so none is left that could
    // touch the hub after this wait.
    readers_cv_.wait(lock, [&] { return hooks_running_ == 0; });
  }
  // Runs what is still queued (an unregistration) while the loop runs.
  hook_worker_->Shutdown();
  {
    std::lock_guard lock(loop_mu_);
    loop_stop_ = true;
    loop_cv_.notify_all();
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  {
    std::unique_lock lock(mutex_);
    plugin_clients_.clear();
    frontend_clients_.clear();
  }
  pool_.reset();
}

void WSManager::SetAuthService(host::TokenSource login_token) {
  std::lock_guard lock(deps_mu_);
  login_token_ = std::move(login_token);
}

// The pointer is not owned, and SendToAnyPluginClient uses it after releasing deps_mu_, so the
// launcher must outlive such calls. Null means no browser is launched.
void WSManager::SetBrowserService(BrowserLauncher* browser) {
  std::lock_guard lock(deps_mu_);
  browser_ = browser;
}

// Not owned either: Authenticate calls it outside the lock. Null skips the page-session check.
void WSManager::SetPageSessions(const host::PageSessions* sessions) {
  std::lock_guard lock(deps_mu_);
  sessions_ = sessions;
}

// Changes a copy of the hooks and publishes it whole, so a thread already holding the earlier set
// goes on with it undisturbed. The mutex makes setters take turns; otherwise two of them could
// copy the same set and one change would be lost.
void WSManager::UpdateHooks(const std::function<void(Hooks&)>& change) {
  std::lock_guard lock(hooks_write_mu_);
  auto next = std::make_shared<Hooks>(*hooks_.load());
  change(*next);
  hooks_.store(std::move(next));
}

void WSManager::SetOnMessage(MessageHook hook) {
  UpdateHooks([&](Hooks& h) { h.on_message = std::move(hook); });
}
void WSManager::SetOnClientConnected(ClientHook hook) {
  UpdateHooks([&](Hooks& h) { h.on_connected = std::move(hook); });
}
void WSManager::SetOnClientDisconnected(ClientHook hook) {
  UpdateHooks([&](Hooks& h) { h.on_disconnected = std::move(hook); });
}

void WSManager::Publish(std::string_view topic, utils::Json payload) {
  if (bus_)
    bus_->Publish(topic, std::move(payload));
  else
    eventbus::Publish(topic, std::move(payload));
}

// Client hooks run in order on the hub's hook worker, so a slow hook never
// holds up the hub loop and no thread is started per connection. The
// destructor waits for hooks still running.
void WSManager::FireHook(const ClientHook& hook, const std::string& client_id) {
  if (!hook) return;
  {
    std::lock_guard lock(readers_mu_);
    // Counted before the submit, since the worker may finish the hook before Submit even returns
    // and the count must not fall below zero.
    ++hooks_running_;
  }
  // Runs once for each counted hook, either on the worker after the hook or below when the worker
  // refuses it. The notification wakes the destructor waiting for zero.
  auto done = [this] {
    std::lock_guard lock(readers_mu_);
    --hooks_running_;
    readers_cv_.notify_all();
  };
  const bool taken = hook_worker_->Submit([hook, client_id, done] {
    try {
      // An exception is logged and goes no further, so done() below still runs and the count comes
      // back down.
      hook(client_id);
    } catch (const std::exception& e) {
      WSLog("[WS] 🚨 client hook failed for %s: %v", client_id, e.what());
    }
    done();
  });
  if (!taken) {
    WSLog("[WS] 🚨 cannot run client hook for %s", client_id);
    done();
  }
}

// ---- hub loop ----

void WSManager::Loop() {
  std::unique_lock lock(loop_mu_);
  for (;;) {
    loop_cv_.wait(lock, [&] { return !ops_.empty() || loop_stop_; });
    // Reached with an empty queue only after a stop was asked for, so operations queued before the
    // stop are still applied first.
    if (ops_.empty()) break;
    auto op = std::move(ops_.front());
    ops_.pop_front();
    // Released while the operation is applied, so other threads can queue theirs meanwhile; taken
    // again because done is guarded by it.
    lock.unlock();
    Apply(*op);
    lock.lock();
    op->done = true;
    done_cv_.notify_all();
  }
  // Set under the lock as the loop leaves: later submitters apply their own operations, and those
  // already waiting wake up to check theirs.
  loop_done_ = true;
  done_cv_.notify_all();
}

// Returns only when the operation has been applied, so after a registration the client is already
// in its map. Don't call it with mutex_ or readers_mu_ held: Apply locks mutex_ and, through
// FireHook, readers_mu_, possibly on this very thread.
void WSManager::Submit(bool registering, const std::shared_ptr<Client>& client) {
  auto op = std::make_shared<Op>();
  op->registering = registering;
  op->client = client;
  std::unique_lock lock(loop_mu_);
  if (loop_done_) {
    lock.unlock();
    Apply(*op);
    return;
  }
  ops_.push_back(op);
  loop_cv_.notify_one();
  done_cv_.wait(lock, [&] { return op->done || loop_done_; });
  // The loop ended before reaching this operation, so it is applied here rather than lost.
  if (!op->done) {
    lock.unlock();
    Apply(*op);
  }
}

// Changes the map under mutex_, then logs and fires hooks after releasing it, so a hook that asks
// the hub about its clients finds the lock free.
void WSManager::Apply(const Op& op) {
  const auto& c = op.client;
  const bool frontend = c->IsFrontend();
  size_t plugins = 0;
  {
    std::unique_lock lock(mutex_);
    auto& clients = frontend ? frontend_clients_ : plugin_clients_;
    if (op.registering) {
      // Numbers the UI pages in the order they join; SendToOneFrontend uses it to try the newest
      // first.
      if (frontend) c->SetJoined(++frontend_joins_);
      // Replaces an earlier connection under the same id. The earlier one is no longer found by
      // id, and when it unregisters later the pointer comparison below leaves this entry alone.
      clients[c->ID()] = c;
    } else {
      // A newer connection under the same id keeps its entry.
      auto it = clients.find(c->ID());
      if (it != clients.end() && it->second == c) clients.erase(it);
    }
    plugins = plugin_clients_.size();
  }
  auto hooks = CurrentHooks();
  if (op.registering) {
    if (!frontend)
      WSLog("[WS] 🔌 Plugin client connected, ID: %s, Name: %s, Total plugins: %d", c->ID(), MaskName(c->Name()),
            plugins);
    FireHook(hooks->on_connected, c->ID());
    return;
  }
  // Comes after the map entry is gone, so a new lookup can't find a client whose sending side is
  // being closed.
  c->CloseSend();
  if (!frontend)
    WSLog("[WS] 🔌 Plugin client disconnected, ID: %s, Name: %s, Total plugins: %d", c->ID(), MaskName(c->Name()),
          plugins);
  FireHook(hooks->on_disconnected, c->ID());
}

// ---- admission ----

template <class... A>
void WSManager::LogRefusal(std::string_view format, const A&... args) {
  // Refusals can be provoked by anyone who can connect, so their log lines are rationed. Skipped
  // ones are counted and reported with the next line that is let through.
  auto grant = refusal_log_.Take();
  if (!grant.allowed) return;
  if (grant.dropped_before > 0) WSLog("[WS] %d refusals not logged", grant.dropped_before);
  WSLog(format, args...);
}

// Accepts the plugin token, a token held by the page sessions, or the login token, tried in that
// order. The emptiness checks matter: a request without a token brings an empty string, which must
// not match a token that isn't set.
bool WSManager::Authenticate(const std::string& token) const {
  const std::string plugin = config::GetPluginToken();
  if (!plugin.empty() && utils::ConstantTimeEquals(token, plugin)) return true;
  host::TokenSource login;
  const host::PageSessions* sessions;
  {
    // The sources are copied out so that the calls on them run without deps_mu_ held.
    std::lock_guard lock(deps_mu_);
    login = login_token_;
    sessions = sessions_;
  }
  if (sessions && sessions->Holds(token)) return true;
  if (!login) return false;
  const std::string user = login();
  return !user.empty() && utils::ConstantTimeEquals(token, user);
}

// Decides the kind of client and counts it. After true the caller owes the slot back: ServeWS's
// guard returns it if the upgrade fails, otherwise GiveSlotLocked does when the reader ends. After
// false nothing was counted and out is untouched.
bool WSManager::TakeSlot(std::string id, std::string name, const std::string& origin, ClientIdentity& out) {
  if (id.empty()) id = utils::MustUUID();
  // Any page or extension holding the token can say it is the UI; only
  // the browser sets Origin, so only the UI's own page is filed as the UI.
  const bool frontend = name == kFrontendClientName && host::IsUIOrigin(origin);
  {
    std::lock_guard lock(readers_mu_);
    // Keeps some places for UI pages. With 100 connections allowed and 8 of them for UIs,
    // extensions stop at 92 while a UI may still take any free place. The min keeps the unsigned
    // subtraction from wrapping when more UI slots than connections are configured; the extension
    // limit is then 0.
    const size_t plugin_limit = options_.max_connections - std::min(options_.frontend_slots, options_.max_connections);
    if (connections_ >= options_.max_connections || (!frontend && plugin_connections_ >= plugin_limit)) {
      WSLog("[WS] ❌ Refused a connection: %d are open (%d of extensions), the limit", connections_,
            plugin_connections_);
      return false;
    }
    ++connections_;
    if (!frontend) ++plugin_connections_;
  }
  out = {std::move(id), std::move(name), frontend ? ClientKind::kFrontend : ClientKind::kExtension};
  return true;
}

// Runs on the request's thread and returns once a reader has the client or the request is refused.
// Each check before TakeOver can still refuse with an ordinary HTTP status.
void WSManager::ServeWS(host::ResponseWriter& w, const host::Request& r) {
  {
    std::lock_guard lock(readers_mu_);
    if (closing_) {
      HTTPError(w, "Service Unavailable", 503);
      return;
    }
    // Raised under the same lock that checked closing_, so the destructor either sees this request
    // and waits for it, or has already turned it away.
    ++serving_;
  }
  // Lowers the count on each way out. It notifies while holding the lock, so the destructor can't
  // go on and destroy the condition variable in the middle of the call. Being declared before the
  // slot guard, it runs after it, when the connection counts are already settled.
  struct Done {
    WSManager* m;
    ~Done() {
      std::lock_guard lock(m->readers_mu_);
      --m->serving_;
      m->readers_cv_.notify_all();
    }
  } done{this};
  // Each new request clears up the threads of readers that have ended since the last one.
  JoinFinishedReaders();

  const std::string challenge = r.Query("challenge");
  if (!challenge.empty()) return ServeChallenge(w, r, challenge);

  std::string token = r.Query("token");
  if (token.empty()) token = r.Header("Authorization");
  // "Bearer abc" becomes "abc", whether it came from the query or the header. A bare "Bearer " of
  // exactly 7 characters is left as it is and has to pass as a token in that form.
  if (token.size() > 7 && token.starts_with("Bearer ")) token.erase(0, 7);
  std::string name = r.Query("name");
  if (name.empty()) name = i18n::T("ws.unnamedClient");

  if (!Authenticate(token)) {
    LogRefusal("[WS] ❌ Authentication failed - RemoteAddr: %s, ClientName: %s", r.remote_addr, MaskName(name));
    HTTPError(w, "Unauthorized", 401);
    return;
  }
  if (!Upgradable(w, r)) return;
  std::string id = r.Query("clientId");
  if (auto bad = ClientIdProblem(id, options_.max_client_id_bytes)) {
    WSLog("[WS] ❌ Refused client id: %s", *bad);
    HTTPError(w, "Bad Request: " + *bad, 400);
    return;
  }
  ClientIdentity identity;
  if (!TakeSlot(std::move(id), std::move(name), r.Header("Origin"), identity)) {
    HTTPError(w, "Service Unavailable: too many WebSocket connections", 503);
    return;
  }
  const bool frontend = identity.kind == ClientKind::kFrontend;
  // Holds the counted place until a reader is responsible for it; a failed takeover returns early
  // and the destructor gives the place back.
  struct Slot {
    WSManager* m;
    bool frontend;
    bool kept = false;
    ~Slot() {
      if (kept) return;
      std::lock_guard lock(m->readers_mu_);
      --m->connections_;
      if (!frontend) --m->plugin_connections_;
    }
  } slot{this, frontend};
  auto client = TakeOver(w, std::move(identity));
  if (!client) return;
  // Filed before its reader starts, so a message hook that answers the client's first message can
  // already find it by id.
  Submit(true, client);
  slot.kept = true;  // given back when its reader ends
  StartReader(client);
}

bool WSManager::Upgradable(host::ResponseWriter& w, const host::Request& r) {
  auto problem = UpgradeProblem(r);
  if (!problem) return true;
  WSLog("[WS] ❌ Upgrade failed: %v", *problem);
  // Sent with each failed upgrade check, not just a wrong version, so the client learns which
  // version is spoken here.
  w.Header().Set("Sec-Websocket-Version", "13");
  HTTPError(w, "Bad Request", 400);
  return false;
}

// Without an identity the client starts out awaiting its hello, as ServeChallenge wants. Null
// means the failure has been logged; the caller just returns and its guard gives the place back.
std::shared_ptr<Client> WSManager::TakeOver(host::ResponseWriter& w, std::optional<ClientIdentity> identity) {
  host::UpgradeHandle conn = w.TakeConnection();
  if (!conn) {
    WSLog("[WS] ❌ Upgrade failed: %v", "websocket: the connection cannot be taken over");
    HTTPError(w, "Internal Server Error", 500);
    return nullptr;
  }
  auto client = Client::Upgrade(*pool_, std::move(conn), std::move(identity), options_, &memory_);
  if (!client) {
    WSLog("[WS] ❌ Upgrade failed: %v", client.error());
    return nullptr;
  }
  return std::move(*client);
}

// The program answers the challenge before anything else, so a client can
// tell it from whoever else may hold the port while the program is down.
void WSManager::ServeChallenge(host::ResponseWriter& w, const host::Request& r, const std::string& challenge) {
  if (!host::IsChallenge(challenge)) {
    LogRefusal("[WS] ❌ Refused a challenge that is not 64 lower-case hex digits - RemoteAddr: %s", r.remote_addr);
    HTTPError(w, "Bad Request: the challenge must be 64 lower-case hex digits", 400);
    return;
  }
  const std::string key_name = r.Query("key");
  if (!key_name.empty() && key_name != "page") {
    HTTPError(w, "Bad Request: key must be \"page\" when given", 400);
    return;
  }
  const std::string token = config::GetPluginToken();
  // Without a key name the proof is made with the plugin token itself; "page" uses the key that
  // PageKey makes from that token. If the result is empty there is nothing to prove with, and the
  // request ends with 503.
  const std::string key = key_name == "page" ? host::PageKey(token) : token;
  if (key.empty()) {
    HTTPError(w, "Service Unavailable: no local token to prove the program with", 503);
    return;
  }
  if (!Upgradable(w, r)) return;
  {
    // Clients that haven't authenticated yet count against a limit of their own, so however many
    // there are, they take no places from admitted connections.
    std::lock_guard lock(readers_mu_);
    if (proving_ >= options_.max_proving) {
      LogRefusal("[WS] ❌ Refused a connection: %d are still to say who they are, the limit", proving_);
      HTTPError(w, "Service Unavailable: too many WebSocket connections", 503);
      return;
    }
    ++proving_;
  }
  struct Slot {
    WSManager* m;
    bool kept = false;
    ~Slot() {
      if (kept) return;
      std::lock_guard lock(m->readers_mu_);
      --m->proving_;
    }
  } slot{this};
  auto client = TakeOver(w, std::nullopt);
  if (!client) return;
  client->SetOrigin(r.Header("Origin"));
  client->SetRemote(r.remote_addr);
  slot.kept = true;  // given back when its reader ends
  const utils::Json proof = {{"type", "proof"}, {"proof", host::ProgramProof(key, challenge)}};
  // Queued before the reader exists, so nothing the reader sends, such as a pong, can get ahead of
  // the proof.
  client->TrySend(std::make_shared<const std::string>(utils::DumpJson(proof)));
  StartReader(client);
}

// Runs on the reader's thread and takes the first message as the hello. True means the client is
// identified, counted as a connection and filed. On false it still counts as proving, and ReadPump
// closes it and gives that place back.
bool WSManager::Greet(const std::shared_ptr<Client>& client) {
  auto hello = client->NextMessage();
  if (!hello) {
    LogRefusal("[WS] ❌ No hello after the proof - RemoteAddr: %s: %v", client->Remote(), client->EndReason().text);
    return false;
  }
  auto json = utils::ParseJson(*hello);
  std::string token, name, id;
  bool readable = json && json->is_object();
  // The message counts as a hello only if it is an object whose type is the string "hello" and
  // whose fields the reader accepts. Each test runs only if the one before it held, so the
  // iterator isn't used when the type is absent.
  if (readable) {
    auto type = json->find("type");
    readable = type != json->end() && type->is_string() && *type == "hello" &&
               utils::JsonReader(*json, "hello")
                   .Field("token", token)
                   .Field("name", name)
                   .Field("clientId", id)
                   .Done()
                   .has_value();
  }
  if (!readable) {
    LogRefusal("[WS] ❌ The first message after the proof is no hello - RemoteAddr: %s", client->Remote());
    return false;
  }
  if (name.empty()) name = i18n::T("ws.unnamedClient");
  if (!Authenticate(token)) {
    LogRefusal("[WS] ❌ Authentication failed - RemoteAddr: %s, ClientName: %s", client->Remote(), MaskName(name));
    return false;
  }
  if (auto bad = ClientIdProblem(id, options_.max_client_id_bytes)) {
    WSLog("[WS] ❌ Refused client id: %s", *bad);
    return false;
  }
  ClientIdentity identity;
  // From here until the block below the client is counted twice, as proving and as a connection.
  // If no place is free, only the proving count remains to be given back.
  if (!TakeSlot(std::move(id), std::move(name), client->Origin(), identity)) return false;
  {
    // GiveSlotLocked picks the counter by whether the client still awaits its hello, so lowering
    // proving_ and identifying the client must happen under one lock. The block ends before
    // Submit, which may need readers_mu_ itself.
    std::lock_guard lock(readers_mu_);
    --proving_;
    client->Identify(std::move(identity));
  }
  Submit(true, client);
  return true;
}

// ---- reading ----

void WSManager::StartReader(const std::shared_ptr<Client>& client) {
  // Held across the thread's start, so a reader that ends at once waits in EndReader until its
  // entry is in the table.
  std::lock_guard lock(readers_mu_);
  auto t = utils::StartThread("hub-read", [this, client] { ReadPump(client); });
  if (t) {
    // The table holds only a weak reference; the reader's own captured pointer keeps the client
    // alive while it runs. The address can serve as the key because the entry is erased before
    // that reader lets go of the client.
    readers_[client.get()] = {client, std::move(*t)};
  } else {
    WSLog("[WS-READ-%s] 🚨 cannot start reader: %v", client->ID(), t.error());
    client->Close();
    // No reader will ever run EndReader for this client, so its place is given back here, under
    // the lock already held.
    GiveSlotLocked(*client);
    if (client->AwaitingHello()) return;  // never filed
    // No reader will unregister it; the hook worker does, off the lock.
    if (!hook_worker_->Submit([this, client] { Submit(false, client); }))
      WSLog("[WS-READ-%s] 🚨 cannot unregister", client->ID());
    return;
  }
  client->Start();
}

// The life of one client's reader: greet if needed, handle messages until NextMessage gives none,
// then unregister, close and leave the table. The message hook runs on this thread, so a slow one
// delays this client's next message but no other client's.
void WSManager::ReadPump(const std::shared_ptr<Client>& client) {
  // A client that fails the greeting was never filed, so there is nothing to unregister and no
  // disconnect hook to fire.
  if (client->AwaitingHello() && !Greet(client)) {
    client->Close();
    EndReader(client);
    return;
  }
  const std::string& id = client->ID();
  while (auto msg = client->NextMessage()) {
    // Only a text spelling "ping" or escaping a letter can be a ping; the
    // rest skip this read, the router parses them once for all it does.
    const bool maybe_ping = msg->find("ping") != std::string::npos || msg->find("\\u") != std::string::npos;
    std::string type = maybe_ping ? MessageType(*msg) : std::string();
    // The hub's one reply of its own; dropped when the queue is full.
    if (type == "ping") client->TrySend(pong_);
    // Fetched anew for each message, so a changed hook takes effect from the next one. A ping goes
    // on to the hook as well, after its pong.
    auto hooks = CurrentHooks();
    if (!hooks->on_message) {
      // The type was already read above if the text could be a ping; otherwise it is read now,
      // just to keep frequent message types out of the log.
      if (!maybe_ping) type = MessageType(*msg);
      if (type != "ping" && type != "task_heartbeat" && type != "task_queue_update")
        WSLog("[WS-READ-%s] ⚠️ OnMessage callback not set", id);
      continue;
    }
    const auto start = Clock::now();
    // A hook that throws costs only its own message; the loop goes on reading.
    try {
      hooks->on_message(id, *msg);
    } catch (const std::exception& e) {
      WSLog("[WS-READ-%s] 🚨 OnMessage(%s) failed: %v", id, MessageType(*msg), e.what());
    }
    const auto took = Clock::now() - start;
    if (took > options_.slow_hook)
      WSLog("[WS-READ-%s] 🐢 OnMessage(%s) blocked the read loop for %s", id, MessageType(*msg),
            utils::DurationText(std::chrono::round<std::chrono::milliseconds>(took)));
  }
  ReadEnd end = client->EndReason();
  if (end.UnexpectedClose())
    WSLog("[WS-READ-%s] ❌ Unexpected close error: %v", id, end.text);
  else
    WSLog("[WS-READ-%s] ⚠️ Connection closed: %v (Type: %s)", id, end.text, end.type_name);
  // Unregistered while this reader is still in the table: the destructor waits for the table to
  // empty before it stops the loop, so the loop is still there to apply this.
  Submit(false, client);
  client->Close();
  EndReader(client);
}

// Runs on the reader's own thread, which can't join itself, so its handle is moved to the finished
// list for another thread to join. The notification lets the destructor see the table empty.
void WSManager::EndReader(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(readers_mu_);
  auto it = readers_.find(client.get());
  if (it != readers_.end()) {
    finished_readers_.push_back(std::move(it->second.second));
    readers_.erase(it);
  }
  GiveSlotLocked(*client);
  readers_cv_.notify_all();
}

// The caller holds readers_mu_. A client that was never identified gives back its proving place;
// any other gives back a connection and, if it is an extension, an extension place too.
void WSManager::GiveSlotLocked(const Client& client) {
  if (client.AwaitingHello()) {
    --proving_;
    return;
  }
  --connections_;
  if (!client.IsFrontend()) --plugin_connections_;
}

// The handles are swapped out first and joined without the lock, so waiting for a thread to finish
// holds up nobody who needs readers_mu_.
void WSManager::JoinFinishedReaders() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(readers_mu_);
    done.swap(finished_readers_);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

// ---- sending ----

utils::Result<void> WSManager::SendTo(Lookup lookup, const std::string& client_id, const WireMessage& wire) {
  // A strong reference, so the client outlives the lock and the push runs without it. With the
  // automatic lookup the extensions are searched first, so an extension wins over a UI page with
  // the same id.
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mutex_);
    if (lookup != Lookup::kFrontend) {
      auto it = plugin_clients_.find(client_id);
      if (it != plugin_clients_.end()) client = it->second;
    }
    if (!client && lookup != Lookup::kPlugin) {
      auto it = frontend_clients_.find(client_id);
      if (it != frontend_clients_.end()) client = it->second;
    }
  }
  if (!client) return utils::Fail(i18n::T("ws.clientNotFound", client_id), utils::ErrorKind::kNotExist);
  size_t dropped = 0;
  // A page waits for its answers: they push a busier source's forwards out
  // of its queue rather than being refused.
  auto pushed = client->IsFrontend() ? client->SendFair(wire, {kAnswerSource, true}, dropped) : client->TrySend(wire);
  switch (pushed) {
    case SendQueue::Push::kQueued:
      return {};
    case SendQueue::Push::kFull:
      return utils::Fail(i18n::T("ws.clientChannelFull", client_id));
    case SendQueue::Push::kClosed:
      break;
  }
  // Unregistered since we looked it up: it is gone.
  return utils::Fail(i18n::T("ws.clientNotFound", client_id), utils::ErrorKind::kNotExist);
}

utils::Result<void> WSManager::SendToPluginClient(const std::string& client_id, const utils::Json& message) {
  VELK_ASSIGN_OR_RETURN(auto wire, Encode(message));
  return SendTo(Lookup::kPlugin, client_id, wire);
}

utils::Result<void> WSManager::SendToFrontendClient(const std::string& client_id, const utils::Json& message) {
  VELK_ASSIGN_OR_RETURN(auto wire, Encode(message));
  return SendTo(Lookup::kFrontend, client_id, wire);
}

utils::Result<void> WSManager::SendToClientAuto(const std::string& client_id, const utils::Json& message) {
  VELK_ASSIGN_OR_RETURN(auto wire, Encode(message));
  return SendTo(Lookup::kAuto, client_id, wire);
}

// Returns strong references in order of id, so callers can send, wait or close without holding
// mutex_. A client may unregister meanwhile; its push then reports closed.
std::vector<std::shared_ptr<Client>> WSManager::FindEligibleClients() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(plugin_clients_.size());
  for (const auto& [id, c] : plugin_clients_) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<Client>> WSManager::FrontendSnapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(frontend_clients_.size());
  for (const auto& [id, c] : frontend_clients_) out.push_back(c);
  return out;
}

// Gives the message to the first extension, in order of id, whose queue takes it, and returns
// which one that was. With none connected it asks the UI for the install guide, launches the
// browser if it has a launcher, and looks once more.
utils::Result<ClientInfo> WSManager::SendToAnyPluginClient(const utils::Json& message) {
  auto wire = Encode(message);
  if (!wire) {
    WSLog("[Debug-WS] ❌ Task Marshal Failed: %v", wire.error());
    return utils::Fail(wire.error());
  }
  auto clients = FindEligibleClients();
  if (clients.empty()) {
    WSLog("[Debug-WS] ❌ No active worker clients found (BrowserFrontend ignored)");
    Publish("show-plugin-install-guide", nullptr);
    BrowserLauncher* browser;
    {
      std::lock_guard lock(deps_mu_);
      browser = browser_;
    }
    if (browser) {
      WSLog("[Debug-WS] 🚀 Attempting to auto-launch browser...");
      std::string name;
      if (message.is_object()) {
        auto it = message.find("pluginName");
        // A missing or non-string name leaves it empty, and the launcher is called all the same.
        if (it != message.end() && it->is_string()) name = it->get<std::string>();
      }
      auto launched = browser->OpenBrowserWithUrl(name, "");
      if (!launched) {
        WSLog("[Debug-WS] ❌ Failed to auto-launch browser (name=%s): %v", MaskName(name), launched.error());
      } else {
        WSLog("[Debug-WS] ✅ Browser launch command issued (name=%s)", MaskName(name));
        WSLog("[Debug-WS] ⏳ Waiting %d seconds for browser to connect...",
              std::chrono::duration_cast<std::chrono::seconds>(options_.launch_wait).count());
        // Blocks the calling thread for the full wait even if the browser connects sooner. The
        // clients are then looked up anew, since the earlier list was empty.
        std::this_thread::sleep_for(options_.launch_wait);
        clients = FindEligibleClients();
        if (!clients.empty()) WSLog("[Debug-WS] ✅ Browser connected after retry!");
      }
    }
  }
  if (clients.empty()) return utils::Fail(i18n::T("ws.noClientsConnected"));
  for (const auto& c : clients) {
    auto r = c->TrySend(*wire);
    // Stops at the first success, so no more than one client gets the message. A closed queue is
    // passed over silently, a full one with a log line.
    if (r == SendQueue::Push::kQueued) return ClientInfo{c->ID(), c->Name()};
    if (r == SendQueue::Push::kFull) WSLog("[Debug-WS] ⚠️ Client %s channel full", c->ID());
  }
  WSLog("[Debug-WS] ❌ All clients failed (channels full)");
  return utils::Fail(i18n::T("ws.allChannelsFull"));
}

// Succeeds whenever the message could be encoded, even if nobody is connected or some queues
// refuse it; how many took it is only logged.
utils::Result<void> WSManager::BroadcastToPluginClients(const utils::Json& message, BroadcastMode mode) {
  auto wire = Encode(message);
  if (!wire) {
    WSLog("[Debug-WS] ❌ Broadcast Marshal Failed: %v", wire.error());
    return utils::Fail(wire.error());
  }
  auto clients = FindEligibleClients();
  if (clients.empty()) {
    WSLog("[Debug-WS] ⚠️ BroadcastToPluginClients: No active plugin clients to receive message");
    return {};
  }
  const bool force = mode == BroadcastMode::kForceClose;
  WSLog("[Debug-WS] 📢 Broadcasting to %d plugin clients (forceClose=%v)", clients.size(), force);
  size_t delivered = 0;
  for (const auto& c : clients) {
    if (!force) {
      auto r = c->TrySend(*wire);
      if (r == SendQueue::Push::kQueued)
        ++delivered;
      else if (r == SendQueue::Push::kFull)
        WSLog("[Debug-WS] ⚠️ Client %s channel full during broadcast", c->ID());
      continue;
    }
    // The clients are waited for one after another, so the waits add up: with a 2-second limit and
    // three full queues the caller may be held for about 6 seconds. A client still full after its
    // wait is closed, while one already closed is passed over.
    auto r = c->SendWithin(*wire, options_.force_wait);
    if (r == SendQueue::Push::kQueued) {
      ++delivered;
    } else if (r == SendQueue::Push::kFull) {
      WSLog("[Debug-WS] ⚠️ Client %s blocked during forced broadcast. CLOSING CONNECTION.", c->ID());
      c->Close();
    }
  }
  WSLog("[Debug-WS] ✅ Broadcast sent to %d/%d clients", delivered, clients.size());
  return {};
}

void WSManager::BroadcastToFrontend(const utils::Json& message) {
  // Nothing is encoded for no one: the reports dropped extensions leave
  // behind are handled, and their memory freed, sooner once the UIs are gone.
  const auto clients = FrontendSnapshot();
  if (clients.empty()) return;
  auto wire = Encode(message);
  if (!wire) {
    WSLog("Error marshaling frontend message: %v", wire.error());
    return;
  }
  // The bridged copy of a report (the extension's text as the payload)
  // gives way in a full queue like the forward it doubles; other events
  // go last.
  SendQueue::Tag tag{kEventSource, true};
  // A step-update whose payload is a string is a bridged report and is kept only if that text ends
  // a run. One whose payload is an object, like any other message, stays an event that is kept.
  if (message.is_object() && message.value("type", "") == "step-update") {
    auto payload = message.find("payload");
    if (payload != message.end() && payload->is_string())
      tag = {kBridgedSource, IsRunEnd(std::string_view(payload->get_ref<const std::string&>()))};
  }
  for (const auto& c : clients) {
    size_t dropped = 0;
    if (c->SendFair(*wire, tag, dropped) == SendQueue::Push::kFull)
      WSLog("[WS] Frontend client %s channel full, skipping broadcast", c->ID());
  }
}

// Sends an extension's message to each UI page under the given source, so under pressure the
// busiest source gives way. The lagging flag limits the log to one line per stall: the first drop
// logs and sets it, further drops are silent, and the first push that displaces nothing clears it.
// A closed queue with nothing dropped leaves the flag as it was.
void WSManager::ForwardToFrontends(const utils::Json& message, const SendQueue::Tag& tag) {
  const auto clients = FrontendSnapshot();
  if (clients.empty()) return;
  auto wire = Encode(message);
  if (!wire) {
    WSLog("Error marshaling frontend message: %v", wire.error());
    return;
  }
  for (const auto& c : clients) {
    // Read before the push, so the lines below can tell the start of a stall from its
    // continuation.
    const bool lagging = c->Lagging();
    size_t dropped = 0;
    auto r = c->SendFair(*wire, tag, dropped);
    if (r == SendQueue::Push::kFull || dropped > 0) {
      if (!lagging) WSLog("[WS] Frontend client %s is not reading, forwards to it are dropped", c->ID());
      c->SetLagging(true);
    } else if (r == SendQueue::Push::kQueued && lagging) {
      c->SetLagging(false);
    }
  }
}

utils::Result<void> WSManager::SendToOneFrontend(const utils::Json& message) {
  VELK_ASSIGN_OR_RETURN(auto wire, Encode(message));
  auto clients = FrontendSnapshot();
  // Newest page first. If that one's queue is full or closed, the next older one is tried, and
  // when all refuse the caller gets the same error as when none is connected.
  std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) { return a->Joined() > b->Joined(); });
  for (const auto& c : clients)
    if (c->TrySend(wire) == SendQueue::Push::kQueued) return {};
  return utils::Fail(i18n::T("ws.noClientsConnected"));
}

// ---- getters ----

int WSManager::GetClientCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(plugin_clients_.size());
}

bool WSManager::HasActiveWorker() const { return GetClientCount() > 0; }

std::vector<ClientInfo> WSManager::GetClients() const {
  std::shared_lock lock(mutex_);
  return Infos(plugin_clients_);
}

// Exact matches win over those differing only in case. With clients named "Work" and "work",
// asking for "work" gives just the second, while "WORK" gives both. Names needn't be unique, so
// several clients may be returned.
std::vector<ClientInfo> WSManager::GetClientsByName(std::string_view name) const {
  std::shared_lock lock(mutex_);
  std::vector<ClientInfo> exact, folded;
  for (const auto& [id, c] : plugin_clients_)
    if (c->Name() == name)
      exact.push_back({id, c->Name()});
    else if (utils::EqualFold(c->Name(), name))
      folded.push_back({id, c->Name()});
  return exact.empty() ? folded : exact;
}

std::vector<ClientInfo> WSManager::GetFrontendClients() const {
  std::shared_lock lock(mutex_);
  return Infos(frontend_clients_);
}

// True only for the moment of the call: the client may unregister before the caller acts on it, so
// a send can still fail.
bool WSManager::IsPluginClient(const std::string& client_id) const {
  std::shared_lock lock(mutex_);
  return plugin_clients_.contains(client_id);
}

}  // namespace browser
