/*
 * Drives one WebSocket peer, with a bounded queue between the threads that send and a single chain
 * of asynchronous writes. A push that finds the writer parked posts WriteNext to the connection,
 * and each finished write calls WriteNext again until the queue is empty. Pings take their turn in
 * the same chain, so they do not overlap a message write. A failed write or ping closes the socket
 * and ends the chain. Upgrade must come first, since it sets the connection that the other methods
 * use unchecked; a peer without an identity also needs Identify.
 */
#include "browser/ws/client.h"

#include <utility>

#include "browser/ws/client_info.h"
#include "browser/ws/message_type.h"
#include "browser/ws/ws_log.h"
#include "utils/format.h"
#include "utils/json.h"

namespace browser {

namespace {

// UI clients have their own limits. Identify calls both helpers again, as the kind may change
// there.
size_t QueueCapacity(ClientKind kind, const WSManagerOptions& o) {
  return kind == ClientKind::kFrontend ? o.frontend_queue_capacity : o.queue_capacity;
}

size_t QueueBytes(ClientKind kind, const WSManagerOptions& o) {
  return kind == ClientKind::kFrontend ? o.frontend_queue_bytes : o.queue_bytes;
}

}  // namespace

// The kind is still good after the two moves, which take only the strings. The connection stays
// null until Upgrade sets it.
Client::Client(ClientIdentity identity, bool awaiting_hello, const WSManagerOptions& options, utils::ByteCap* memory)
    : id_(std::move(identity.id)),
      name_(std::move(identity.name)),
      kind_(identity.kind),
      awaiting_hello_(awaiting_hello),
      options_(options),
      max_message_bytes_(options.max_message_bytes),
      queue_(QueueCapacity(identity.kind, options), QueueBytes(identity.kind, options), memory, options.floor_bytes) {}

Client::~Client() = default;

// Upgrade set the queue and socket up for an extension because the kind was not yet known. A peer
// that turns out to be the UI gets its own queue limits and send buffer here.
void Client::Identify(ClientIdentity identity) {
  id_ = std::move(identity.id);
  name_ = std::move(identity.name);
  kind_ = identity.kind;
  awaiting_hello_ = false;
  queue_.SetLimits(QueueCapacity(kind_, options_), QueueBytes(kind_, options_));
  if (kind_ == ClientKind::kFrontend) conn_->SetSendBuffer(options_.frontend_socket_send_buffer);
}

utils::Result<std::shared_ptr<Client>> Client::Upgrade(host::SocketPool& pool, host::UpgradeHandle conn,
                                                       std::optional<ClientIdentity> identity,
                                                       const WSManagerOptions& options, utils::ByteCap* memory) {
  const ClientKind kind = identity ? identity->kind : ClientKind::kExtension;
  host::WSConnOptions co;
  co.max_message_bytes = options.max_message_bytes;
  // An oversized message is dropped and answered; the connection goes on.
  co.drop_oversize = true;
  co.binary = false;
  // What a slow UI has yet to read waits in its queue, where a busy
  // source's progress can give way, not in a kernel buffer behind it.
  if (kind == ClientKind::kFrontend) co.send_buffer_bytes = options.frontend_socket_send_buffer;
  co.read_timeout = options.read_deadline;
  co.write_timeout = options.write_timeout;
  co.handshake_timeout = options.write_timeout;
  co.ping_period = options.ping_period;
  co.memory = memory;
  co.memory_floor = options.floor_bytes;
  // Only a peer that has yet to name itself is held to a deadline and a size for its first
  // message.
  if (!identity) {
    co.first_message_deadline = options.hello_deadline;
    co.first_message_bytes = options.max_hello_bytes;
  }
  // The handshake comes before the client is built, so a failed one returns its error and leaves
  // no client behind.
  VELK_ASSIGN_OR_RETURN(auto ws, host::WSConn::Accept(pool, std::move(conn), co));
  const bool awaiting = !identity;
  std::shared_ptr<Client> client(
      new Client(identity ? std::move(*identity) : ClientIdentity{}, awaiting, options, memory));
  client->conn_ = std::move(ws);
  return client;
}

void Client::Start() {
  // The connection keeps its events for its life, so they hold the client
  // weakly: the hub lets go of a client whose reader ended.
  std::weak_ptr<Client> weak = weak_from_this();
  host::WSConn::Events events;
  events.ping_due = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Claiming the parked writer means no write is under way, so the ping may start the chain
    // itself. Otherwise a chain is running, and the flag makes its next WriteNext send the ping.
    if (self->queue_.ClaimParkedWriter())
      self->StartPing();
    else
      self->ping_due_ = true;
  };
  events.oversize = [weak](size_t size, std::string_view head, std::string_view tail) {
    if (auto self = weak.lock()) self->OnOversize(size, head, tail);
  };
  events.refused = [weak](size_t size, std::string_view head, std::string_view tail) {
    if (auto self = weak.lock()) self->OnRefused(size, head, tail);
  };
  conn_->Start(std::move(events));
}

void Client::OnOversize(size_t size, std::string_view head, std::string_view tail) {
  WSLog("[WS-READ-%s] ⚠️ Dropped a message of %d bytes (limit %d)", id_, size, max_message_bytes_);
  Answer(head, tail, utils::Format("message of %d bytes exceeds the limit of %d bytes", size, max_message_bytes_));
}

void Client::OnRefused(size_t size, std::string_view head, std::string_view tail) {
  WSLog("[WS-READ-%s] ⚠️ Dropped a message of %d bytes: the server's buffers are full", id_, size);
  Answer(head, tail, "server busy: buffers full, try again later");
}

// A sender waiting for an answer to a dropped message must not wait for ever.
void Client::Answer(std::string_view head, std::string_view tail, const std::string& error) {
  // Without an id the sender could not match an answer to its message, so none is sent.
  const std::string id = OversizeMessageId(head, tail);
  if (id.empty()) return;
  // For the id a1 this gives type response, messageId a1, status error and the text. It goes
  // through the ordinary queue and the push result is ignored, so a full queue loses the answer.
  utils::Json reply = {{"type", "response"}, {"messageId", id}, {"status", "error"}, {"error", error}};
  (void)TrySend(std::make_shared<const std::string>(utils::DumpJson(reply)));
}

std::optional<std::string> Client::NextMessage() {
  auto msg = conn_->Next();
  if (!msg) return std::nullopt;
  return std::move(msg->data);
}

ReadEnd Client::EndReason() const { return conn_->EndReason(); }

// The writer: one chain on the connection's I/O thread, from a wake-up
// until the queue is empty (then it parks) or closed.
void Client::WriteNext() {
  // A due ping goes ahead of queued messages. The return matters: StartPing carries the chain on
  // when it finishes, and going on here would start a second write beside it.
  if (ping_due_ && !conn_->Dropped()) {
    ping_due_ = false;
    StartPing();
    return;
  }
  bool closed = false;
  // Three outcomes: a message to write, null with closed unset when the writer has parked, or null
  // with closed set when the queue is shut and drained.
  WireMessage msg = queue_.TakeOrPark(closed);
  if (msg) {
    if (conn_->Dropped()) {
      WSLog("[WS-WRITE-%s] ❌ Failed to get writer: %v", id_, "use of closed network connection");
      return;  // the writer ends; the reader unregisters the client
    }
    // The next write starts only from this callback, which keeps messages in order and one at a
    // time. The strong reference keeps the client alive until then.
    conn_->AsyncWrite(std::move(msg), [self = shared_from_this()](utils::Result<void> r) {
      if (!r) {
        WSLog("[WS-WRITE-%s] ❌ Failed to close writer: %v", self->id_, r.error().What());
        // The chain stops without parking, so later pushes may still queue but do not wake the
        // writer.
        self->conn_->CloseSocket();
        return;
      }
      self->WriteNext();
    });
    return;
  }
  if (!closed) return;  // parked until the next push
  WSLog("[WS-WRITE-%s] ⚠️ Send channel closed, sending close message", id_);
  // Whatever becomes of the close frame, the socket is closed afterwards.
  conn_->AsyncClose(0, {}, [self = shared_from_this()](utils::Result<void>) { self->conn_->CloseSocket(); });
}

// Call only while holding the writer's turn, that is from WriteNext or after ClaimParkedWriter
// succeeded.
void Client::StartPing() {
  conn_->AsyncPing([self = shared_from_this()](utils::Result<void> r) {
    if (!r) {
      WSLog("[WS-WRITE-%s] ❌ Failed to send Ping: %v", self->id_, r.error().What());
      self->conn_->CloseSocket();
      return;
    }
    self->WriteNext();
  });
}

// Moves the work to the connection's I/O thread, since the senders may be on other threads.
// Callers do this after the queue call has returned, so its lock is no longer held.
void Client::Wake() {
  conn_->Post([self = shared_from_this()] { self->WriteNext(); });
}

SendQueue::Push Client::TrySend(WireMessage m) {
  bool wake = false;
  auto r = queue_.TryPush(std::move(m), wake);
  if (wake) Wake();
  return r;
}

SendQueue::Push Client::SendFair(WireMessage m, SendQueue::Tag tag, size_t& dropped) {
  bool wake = false;
  auto r = queue_.PushFair(std::move(m), std::move(tag), wake, dropped);
  if (wake) Wake();
  return r;
}

SendQueue::Push Client::SendWithin(WireMessage m, std::chrono::milliseconds timeout) {
  bool wake = false;
  auto r = queue_.PushWithin(std::move(m), timeout, wake);
  if (wake) Wake();
  return r;
}

void Client::CloseSend() {
  bool wake = false;
  // A parked writer has to be woken to notice the close and send the close frame; a busy one finds
  // out when it has drained the queue.
  queue_.Close(wake);
  if (wake) Wake();
}

void Client::Close() { conn_->CloseSocket(); }

}  // namespace browser
