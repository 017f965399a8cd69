// WSManager: the hub behind "/ws" on the local HTTP server. Browser
// extensions (one client per browser profile, named after it) and the UI
// (clients named "BrowserFrontend") connect here with a token. The hub files
// each client under its kind, gives it a bounded send queue, hands every
// incoming message to one hook, and offers the send operations the rest of
// the system uses. It interprets nothing of a message but its "type".
//
// A client that must first know it reached the program connects with
// "?challenge=<64 hex>" and no token (and "&key=page" from a UI page): the
// hub's first message is {"type":"proof","proof":...}, the challenge's
// digest under the local token (the page key), and the client's first
// message is {"type":"hello","token","name","clientId"}, carrying what the
// address carries otherwise. Until then nothing else is read or sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/ws/browser_launcher.h"
#include "browser/ws/client_info.h"
#include "browser/ws/plugin_hub.h"
#include "browser/ws/send_queue.h"
#include "browser/ws/ws_options.h"
#include "host/http/auth_middleware.h"
#include "host/http/page_sessions.h"
#include "host/http/websocket_hub.h"
#include "utils/line_budget.h"
#include "utils/byte_cap.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/worker_pool.h"

namespace eventbus {
class EventBus;
}  // namespace eventbus

namespace host {
class SocketPool;
}  // namespace host

namespace browser {

class Client;
struct ClientIdentity;

class WSManager : public host::WebSocketHub, public PluginHub {
 public:
  // Message bytes as the client sent them.
  using MessageHook = std::function<void(const std::string& client_id, std::string_view message)>;
  using ClientHook = std::function<void(const std::string& client_id)>;

  // A null bus means the process-wide one. Starts the hub loop, which files
  // and removes clients, on a thread the hub owns.
  explicit WSManager(WSManagerOptions options = {}, eventbus::EventBus* bus = nullptr);
  // Drops every connection and joins the hub loop. The HTTP server must no
  // longer hand over connections.
  ~WSManager() override;
  WSManager(const WSManager&) = delete;
  WSManager& operator=(const WSManager&) = delete;

  // The "/ws" handler: admits by token, upgrades, registers, starts the
  // client's reader and writer.
  void ServeWS(host::ResponseWriter& w, const host::Request& r) override;

  // The signed-in user's login token, also accepted for admission; unset
  // means no authentication service.
  void SetAuthService(host::TokenSource login_token);
  // May be null.
  void SetBrowserService(BrowserLauncher* browser);
  // The UI pages' session keys, also taken for admission; may be null.
  void SetPageSessions(const host::PageSessions* sessions);

  // Set before the server starts. OnMessage runs on the sending client's
  // reader thread, one message at a time in arrival order; the two client
  // hooks run in order on one worker of the hub's.
  void SetOnMessage(MessageHook hook);
  void SetOnClientConnected(ClientHook hook);
  void SetOnClientDisconnected(ClientHook hook);

  utils::Result<void> SendToPluginClient(const std::string& client_id, const utils::Json& message) override;
  utils::Result<void> SendToFrontendClient(const std::string& client_id, const utils::Json& message);
  // Extension clients first, then UI clients.
  utils::Result<void> SendToClientAuto(const std::string& client_id, const utils::Json& message);
  // With no extension connected: publishes "show-plugin-install-guide",
  // launches the message's "pluginName" profile when a browser service is
  // set, and waits once for an extension to connect (on the caller's thread).
  utils::Result<ClientInfo> SendToAnyPluginClient(const utils::Json& message) override;
  utils::Result<void> BroadcastToPluginClients(const utils::Json& message, BroadcastMode mode) override;
  // Queues to every UI client as ForwardToFrontends does, the bridged
  // reports as one source and other events as another; reports nothing.
  void BroadcastToFrontend(const utils::Json& message);
  // Queues to every UI client without waiting, so a UI that stopped
  // reading paces nobody. A full queue is shared fairly between sources
  // (SendQueue::PushFair): the source holding the most gives way, its run
  // ends last (logged once until the client keeps up again).
  void ForwardToFrontends(const utils::Json& message, const SendQueue::Tag& tag = {});
  // Queues to one UI client only, the latest connected that has room: for
  // requests that exactly one page must carry out. Fails when none took it.
  utils::Result<void> SendToOneFrontend(const utils::Json& message);

  int GetClientCount() const override;
  bool HasActiveWorker() const;
  std::vector<ClientInfo> GetClients() const override;
  std::vector<ClientInfo> GetClientsByName(std::string_view name) const override;
  std::vector<ClientInfo> GetFrontendClients() const;
  bool IsPluginClient(const std::string& client_id) const;

  // What the connections hold past their floors (WSManagerOptions::total_bytes);
  // the router's work in flight may draw on it too.
  utils::ByteCap& Memory() { return memory_; }

 private:
  struct Hooks {
    MessageHook on_message;
    ClientHook on_connected;
    ClientHook on_disconnected;
  };
  enum class Lookup { kPlugin, kFrontend, kAuto };
  struct Op;

  void Loop();
  bool Authenticate(const std::string& token) const;
  // The client's identity, with the slot its kind takes; false (logged)
  // when none is left. An empty id gets a new one.
  bool TakeSlot(std::string id, std::string name, const std::string& origin, ClientIdentity& out);
  void ServeChallenge(host::ResponseWriter& w, const host::Request& r, const std::string& challenge);
  // False after answering when the request is no WebSocket handshake.
  bool Upgradable(host::ResponseWriter& w, const host::Request& r);
  // The connection taken over and its handshake done; null (answered or
  // logged) when that fails.
  std::shared_ptr<Client> TakeOver(host::ResponseWriter& w, std::optional<ClientIdentity> identity);
  // Reads a proving client's hello and files it; false when it may not stay.
  bool Greet(const std::shared_ptr<Client>& client);
  // Lines about callers that showed no token, on a budget of their own.
  template <class... A>
  void LogRefusal(std::string_view format, const A&... args);
  void Submit(bool registering, const std::shared_ptr<Client>& client);
  void Apply(const Op& op);
  void StartReader(const std::shared_ptr<Client>& client);
  void ReadPump(const std::shared_ptr<Client>& client);
  // The reader's thread handed to be joined and the client's slot given back.
  void EndReader(const std::shared_ptr<Client>& client);
  void JoinFinishedReaders();
  void GiveSlotLocked(const Client& client);  // under readers_mu_
  void FireHook(const ClientHook& hook, const std::string& client_id);
  utils::Result<void> SendTo(Lookup lookup, const std::string& client_id, const WireMessage& wire);
  std::vector<std::shared_ptr<Client>> FindEligibleClients() const;
  std::vector<std::shared_ptr<Client>> FrontendSnapshot() const;
  std::shared_ptr<const Hooks> CurrentHooks() const { return hooks_.load(); }
  void UpdateHooks(const std::function<void(Hooks&)>& change);
  void Publish(std::string_view topic, utils::Json payload);

  const WSManagerOptions options_;
  eventbus::EventBus* bus_;
  utils::ByteCap memory_;  // before the pool: its handlers hold clients that draw on it
  std::unique_ptr<host::SocketPool> pool_;
  const WireMessage pong_;

  // Lock order: loop_mu_, readers_mu_ and deps_mu_ are never held together
  // with mutex_ or with each other.
  mutable std::shared_mutex mutex_;  // over the two maps; written only by the hub loop
  std::map<std::string, std::shared_ptr<Client>> plugin_clients_;
  std::map<std::string, std::shared_ptr<Client>> frontend_clients_;
  uint64_t frontend_joins_ = 0;  // under mutex_

  mutable std::mutex deps_mu_;
  host::TokenSource login_token_;
  BrowserLauncher* browser_ = nullptr;
  const host::PageSessions* sessions_ = nullptr;
  utils::LineBudget refusal_log_{30, std::chrono::seconds(5)};

  std::mutex hooks_write_mu_;
  std::atomic<std::shared_ptr<const Hooks>> hooks_;

  // The hub loop's queue of registrations and removals.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<Op>> ops_;
  bool loop_stop_ = false;
  bool loop_done_ = false;  // no loop runs: operations apply on the caller
  std::thread loop_thread_;

  // Reader threads, joined once they end; ServeWS calls and client hooks
  // in progress.
  std::mutex readers_mu_;
  std::condition_variable readers_cv_;
  std::map<const Client*, std::pair<std::weak_ptr<Client>, std::thread>> readers_;
  std::vector<std::thread> finished_readers_;
  int serving_ = 0;
  int hooks_running_ = 0;
  size_t connections_ = 0;         // upgraded and not yet ended
  size_t plugin_connections_ = 0;  // of them, extension clients
  size_t proving_ = 0;             // upgraded, awaiting their hello; not counted above
  bool closing_ = false;

  // Last: its worker runs hooks on this hub, so it goes first.
  std::unique_ptr<utils::WorkerPool> hook_worker_;
};

}  // namespace browser
