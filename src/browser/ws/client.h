// One WebSocket connection of the hub: its send queue and writer, its
// reader, and the timers that keep it alive or drop it, on the server's
// WebSocket connection. The messages a client sends are handed, in order,
// to whichever thread calls NextMessage (the hub's reader thread for that
// client), so a slow message handler holds up only its own client.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/ws/client_info.h"
#include "browser/ws/send_queue.h"
#include "browser/ws/ws_options.h"
#include "host/http/upgrade_handle.h"
#include "host/http/websocket_conn.h"
#include "utils/error.h"

namespace browser {

// Why a client's reading ended.
using ReadEnd = host::WSReadEnd;

// Who a client is: its id, name and kind.
struct ClientIdentity {
  std::string id;
  std::string name;
  ClientKind kind = ClientKind::kExtension;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Completes the WebSocket handshake on a connection the HTTP server
  // handed over. The error is the handshake's.
  // What the client holds past its floors is drawn from `memory`.
  // Without an identity the client is still to say who it is: its first
  // message must come within the options' hello deadline and size, and
  // Identify names it before anyone else sees it.
  static utils::Result<std::shared_ptr<Client>> Upgrade(host::SocketPool& pool, host::UpgradeHandle conn,
                                                        std::optional<ClientIdentity> identity,
                                                        const WSManagerOptions& options, utils::ByteCap* memory);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  bool IsFrontend() const { return kind_ == ClientKind::kFrontend; }
  // Until Identify: the client has yet to say who it is.
  bool AwaitingHello() const { return awaiting_hello_; }
  // Once, on the thread that reads the client, before it is filed.
  void Identify(ClientIdentity identity);
  // Where the connection came from, as its upgrade said; set before Start.
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  void SetRemote(std::string remote) { remote_ = std::move(remote); }
  const std::string& Origin() const { return origin_; }
  const std::string& Remote() const { return remote_; }
  // Filing order among UI clients, set once by the hub loop when it files
  // the client; later connections have higher numbers.
  uint64_t Joined() const { return joined_; }
  void SetJoined(uint64_t n) { joined_ = n; }

  // Never waits.
  SendQueue::Push TrySend(WireMessage m);
  // Never waits; as SendQueue::PushFair.
  SendQueue::Push SendFair(WireMessage m, SendQueue::Tag tag, size_t& dropped);
  // Waits up to `timeout` for room in the queue.
  SendQueue::Push SendWithin(WireMessage m, std::chrono::milliseconds timeout);
  // Set while forwards to this client find its queue full or push others out.
  bool Lagging() const { return lagging_.load(std::memory_order_relaxed); }
  void SetLagging(bool on) { lagging_.store(on, std::memory_order_relaxed); }

  // Refuses later sends; the writer sends what is queued, then a close frame.
  void CloseSend();
  // Drops the connection; safe from any thread, any number of times.
  void Close();

  // Starts reading and the keep-alive timer.
  void Start();
  // The next message the peer sent, waiting for it; nullopt once reading
  // has ended (then EndReason says why).
  std::optional<std::string> NextMessage();
  ReadEnd EndReason() const;

 private:
  Client(ClientIdentity identity, bool awaiting_hello, const WSManagerOptions& options, utils::ByteCap* memory);

  void Wake();
  void WriteNext();
  void StartPing();
  void OnOversize(size_t size, std::string_view head, std::string_view tail);
  void OnRefused(size_t size, std::string_view head, std::string_view tail);
  void Answer(std::string_view head, std::string_view tail, const std::string& error);

  // Set once before the client is filed, read-only from then on.
  std::string id_;
  std::string name_;
  ClientKind kind_;
  bool awaiting_hello_;
  std::string origin_;
  std::string remote_;
  const WSManagerOptions options_;
  const size_t max_message_bytes_;
  SendQueue queue_;
  std::atomic<bool> lagging_{false};
  uint64_t joined_ = 0;
  std::shared_ptr<host::WSConn> conn_;
  bool ping_due_ = false;  // on the connection's I/O thread
};

}  // namespace browser
