/*
 * Serves a terminal connection on the thread of its request: admission checks, the WebSocket
 * upgrade, attaching to a new or existing session, then a loop that turns client messages into
 * session writes and resizes. A detached pump carries shell output the other way, while a watcher
 * pings the client and reacts to a takeover; the done signal tells both to stop. When the loop
 * ends, the session is closed only if this connection still holds its current disconnect signal.
 * Shutdown closes the live sockets and waits for the requests being served, but not for the pumps,
 * which therefore own what they use.
 */
#include "terminal/transport/endpoint.h"

#include <algorithm>
#include <thread>

#include "host/http/response_writer.h"
#include "host/http/websocket_conn.h"
#include "terminal/protocol/packet.h"
#include "terminal/pty/pty.h"
#include "utils/format.h"
#include "utils/log_mask.h"
#include "utils/log.h"
#include "utils/thread_start.h"
#include "utils/time.h"

namespace transport {

using host::WSConnOptions;
using host::WSMessage;
using host::WSReadEnd;

namespace {

using namespace std::chrono_literals;

// Gives the client's connection slot back exactly once, whichever way the
// request ends.
class SlotGuard {
 public:
  SlotGuard(ratelimit::ConnectionLimiter& limit, std::string ip) : limit_(limit), ip_(std::move(ip)) {}
  ~SlotGuard() { limit_.Release(ip_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  ratelimit::ConnectionLimiter& limit_;
  std::string ip_;
};

// Shell output to the client, chunk by chunk, until the session's output
// ends, a write fails, the session is taken over or the connection is
// done. It neither closes the connection nor ends the session.
void PumpOutput(std::shared_ptr<session::Session> s, std::shared_ptr<WSConn> conn, session::SignalPtr attached,
                session::SignalPtr done) {
  const protocol::Encoder encoder;
  while (!done->Fired()) {
    auto chunk = s->Read(attached);
    if (!chunk) {
      // From here on the newer connection reads.
      if (attached->Fired()) break;
      // Reconnect fires the old signal before it interrupts reads, so a takeover has already been
      // caught above. Other interruptions are retried.
      if (pty::IsReadInterrupted(chunk.error())) continue;
      if (!pty::IsEOF(chunk.error())) {
        utils::Logf("[WS] Failed to read from PTY: %v", chunk.error());
        break;
      }
      utils::Log("[WS] PTY closed normally (EOF)");
      // The shell has ended: a connection left open would look like a
      // terminal that still takes input. A normal close is final for the UI.
      (void)conn->CloseWith(kShellExitedCloseCode, kShellExitedReason);
      break;
    }
    if (chunk->empty()) continue;
    // Read has already put this chunk in the history, so after a failed send a connection taking
    // over can still get it from the replay.
    if (auto sent = conn->WriteBinary(encoder.EncodeData(*chunk)); !sent) {
      if (sent.error().Is(utils::ErrorKind::kTimeout))
        utils::Logf("[WS] Failed to send to WebSocket: %v", sent.error());
      else
        utils::Logf("[WS] WebSocket closed while sending: %v", sent.error());
      break;
    }
  }
  utils::Log("[WS] readPTYOutput exiting for session");
}

// Set by the watcher before it closes the connection for a takeover and read by HandleConnection
// after its message loop, on another thread, hence the mutex.
struct TakenOver {
  std::mutex mu;
  bool set = false;
};

// Pings the client and watches for a newer connection taking the session
// over, until the connection is done.
void WatchConnection(const std::string& id, const std::shared_ptr<WSConn>& conn, const session::SignalPtr& attached,
                     const session::SignalPtr& done, const std::shared_ptr<TakenOver>& taken,
                     const EndpointOptions& options) {
  // One thread can't wait on two signals at once, so both set this one flag through their
  // callbacks.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  // Shared ownership, not a local: Forget can't stop a callback that Fire has already moved out,
  // so one may still run after this function returns.
  auto wake = std::make_shared<Wake>();
  auto notify = [wake] {
    {
      std::lock_guard lock(wake->mu);
      wake->set = true;
    }
    wake->cv.notify_all();
  };
  // OnFire calls back at once when the signal has already fired, so a takeover that came before
  // this point is not missed.
  const auto on_attached = attached->OnFire(notify);
  const auto on_done = done->OnFire(notify);

  bool pinging = true;
  auto next_ping = std::chrono::steady_clock::now() + options.ping_period;
  for (;;) {
    {
      std::unique_lock lock(wake->mu);
      // After a failed ping no more are sent. The far deadline then leaves waking up to the
      // signals, and reaching it merely starts another round.
      const auto until = pinging ? next_ping : std::chrono::steady_clock::now() + 24h;
      // The flag is never cleared. It is set only after a signal has fired, so one of the two
      // checks below then ends the loop.
      wake->cv.wait_until(lock, until, [&] { return wake->set; });
    }
    if (done->Fired()) break;
    if (attached->Fired()) {
      {
        // Comes before the close, because the close can end the message loop in HandleConnection,
        // which then looks at this flag.
        std::lock_guard lock(taken->mu);
        taken->set = true;
      }
      utils::Logf("[WS] Session %s: new connection taking over, closing this connection", utils::QuoteCut(id));
      (void)conn->CloseWith(kTakeOverCloseCode, kTakeOverReason);
      break;
    }
    if (pinging && std::chrono::steady_clock::now() >= next_ping) {
      pinging = conn->Ping().has_value();
      next_ping = std::chrono::steady_clock::now() + options.ping_period;
    }
  }
  attached->Forget(on_attached);
  done->Forget(on_done);
}

}  // namespace

// Cuts at the last colon, since an IPv6 host has colons of its own, then strips the brackets:
// "[host]:5000" becomes "[host]", then "host". The text after the last colon is taken for the port
// without a check, so an address passed in must carry one.
std::string GetClientIP(const host::Request& r) {
  std::string ip = r.remote_addr;
  if (auto colon = ip.rfind(':'); colon != std::string::npos) ip.resize(colon);
  auto first = ip.find_first_not_of("[]");
  if (first == std::string::npos) return "";
  auto last = ip.find_last_not_of("[]");
  return ip.substr(first, last - first + 1);
}

// The limiters read options_, not the moved-from parameter, so the class must declare options_
// before them.
Endpoint::Endpoint(std::shared_ptr<session::Manager> manager, EndpointOptions options)
    : manager_(std::move(manager)),
      options_(std::move(options)),
      conn_limit_(options_.max_conns_per_ip, options_.max_conns_total),
      rate_limiter_(options_.bytes_per_second, options_.burst_bytes, options_.rate_cleanup) {}

Endpoint::~Endpoint() { Shutdown(); }

// Closing the sockets is meant to end the message loops. The wait gives up live_mu_, which the
// requests need to untrack their connections and lower the count. The destructor relies on this
// wait to keep the members alive for them.
void Endpoint::Shutdown() {
  std::unique_lock lock(live_mu_);
  closing_ = true;
  for (const auto& c : live_) c->CloseSocket();
  live_cv_.wait(lock, [this] { return serving_ == 0; });
}

// An empty origin passes. Any other must equal a listed one exactly; there are no wildcards and
// case matters.
bool Endpoint::OriginAllowed(const std::string& origin) const {
  if (origin.empty()) return true;
  return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
         options_.allowed_origins.end();
}

// The check and the insert share one lock with Shutdown, so a connection is either in the set when
// the sockets are closed or refused here.
bool Endpoint::Track(const std::shared_ptr<WSConn>& conn) {
  std::lock_guard lock(live_mu_);
  if (closing_) return false;
  live_.insert(conn);
  return true;
}

void Endpoint::Untrack(const std::shared_ptr<WSConn>& conn) {
  std::lock_guard lock(live_mu_);
  live_.erase(conn);
}

void Endpoint::ServeHTTP(host::ResponseWriter& w, const host::Request& r) {
  {
    std::lock_guard lock(live_mu_);
    if (closing_) return host::HTTPError(w, "Service Unavailable", 503);
    ++serving_;
  }
  // Declared before the slot guard, so destroyed after it: the count drops only once this request
  // has given its slot back to the limiter, which Shutdown's caller may be about to destroy.
  struct Serving {
    Endpoint* h;
    ~Serving() {
      std::lock_guard lock(h->live_mu_);
      // Notified under the lock, so Shutdown can't return and let the endpoint be destroyed while
      // this thread still uses live_cv_.
      if (--h->serving_ == 0) h->live_cv_.notify_all();
    }
  } serving{this};

  Params p;
  p.ip = GetClientIP(r);
  if (!conn_limit_.TryAcquire(p.ip)) {
    utils::Logf("Connection limit exceeded for IP: %s", p.ip);
    return host::HTTPError(w, "Too many connections", 429);
  }
  // Built only after TryAcquire succeeded, so a refused request does not release a slot it never
  // had.
  SlotGuard slot(conn_limit_, p.ip);

  p.session_id = r.Query("session_id");
  // A client that names no session gets an id made from the clock, so it starts a new one instead
  // of joining another.
  if (p.session_id.empty()) p.session_id = "session-" + std::to_string(utils::Time::Now().UnixNanos());
  p.shell = r.Query("shell");
  if (p.shell.empty()) p.shell = manager_->GetDefaultShell();
  p.cwd = r.Query("cwd");
  if (p.cwd.empty()) p.cwd = r.Query("dir");

  // Checked while an HTTP status can still be sent; after this the raw connection is handed over
  // to the WebSocket.
  if (!OriginAllowed(r.Header("Origin"))) {
    utils::Logf("WebSocket upgrade failed: %v", "websocket: request origin not allowed");
    return host::HTTPError(w, "Forbidden", 403);
  }
  WSConnOptions co;
  co.max_message_bytes = options_.max_message_bytes;
  co.read_timeout = options_.read_timeout;
  co.write_timeout = options_.write_timeout;
  auto conn = WSConn::Accept(w.TakeConnection(), co);
  if (!conn) {
    utils::Logf("WebSocket upgrade failed: %v", conn.error());
    return;
  }
  // Shutdown may have begun since the check at the top. It has not seen this connection, so the
  // socket is closed here.
  if (!Track(*conn)) {
    (*conn)->CloseSocket();
    return;
  }
  (*conn)->Start();
  HandleConnection(*conn, p);
  Untrack(*conn);
}

void Endpoint::HandleConnection(const std::shared_ptr<WSConn>& conn, const Params& p) {
  const std::string& id = p.session_id;
  utils::Logf("[WS] HandleConnection started: session=%s, ip=%s, shell=%s", utils::QuoteCut(id), p.ip,
              utils::QuoteCut(p.shell));
  const protocol::Encoder encoder;
  const protocol::Decoder decoder;

  // Runs on the early return too, so the socket is also closed when no session could be attached.
  struct Exit {
    const std::string& id;
    const std::shared_ptr<WSConn>& conn;
    ~Exit() {
      utils::Logf("[WS] HandleConnection exiting: session=%s", utils::QuoteCut(id));
      conn->CloseSocket();
    }
  } exit_log{id, conn};

  auto attached_session = AttachSession(*conn, p, encoder);
  if (!attached_session) return;
  const std::shared_ptr<session::Session> s = attached_session->session;
  const session::SignalPtr attached = attached_session->signal;

  auto done = std::make_shared<session::Signal>();
  auto taken = std::make_shared<TakenOver>();
  // The pump may stay in a read after the connection ends (until the
  // shell prints again), so it is not waited for.
  auto pump = utils::StartDetached("term-pump", [s, conn, attached, done] { PumpOutput(s, conn, attached, done); });
  // Borrows locals by reference, so it must be joined before they go out of scope. The detached
  // pump copies its shared pointers instead.
  auto watcher = utils::StartThread("term-watch", [&] { WatchConnection(id, conn, attached, done, taken, options_); });

  // Without both the connection is not served: it ends here, as if closed.
  if (!pump || !watcher)
    utils::Logf("[WS] Session %s not served: %v", utils::QuoteCut(id), !pump ? pump.error() : watcher.error());
  else
    while (auto msg = conn->Next()) HandleMessage(*msg, *s, *conn, p, encoder, decoder);

  const WSReadEnd end = conn->EndReason();
  if (end.UnexpectedClose())
    utils::Logf("[WS] WebSocket error for session %s: %v", utils::QuoteCut(id), end.text);
  else
    utils::Logf("[WS] WebSocket closed for session %s: %v", utils::QuoteCut(id), end.text);

  bool taken_over;
  {
    std::lock_guard lock(taken->mu);
    taken_over = taken->set;
  }
  // The watcher may not have noticed a takeover yet. CloseIfAttached settles it: once Reconnect
  // has replaced the signal it returns false, and the newer connection keeps its shell.
  if (!taken_over && s->CloseIfAttached(attached)) {
    utils::Logf("[WS] Session %s disconnected (destroying process)", utils::QuoteCut(id));
  } else if (taken_over || attached->Fired()) {
    utils::Logf("[WS] Session %s: connection closed (taken over by new connection)", utils::QuoteCut(id));
  }
  // Must come before the join: without a takeover, nothing else ends the watcher's loop.
  done->Fire();
  if (watcher) watcher->join();
}

// Returns the session with the signal this connection holds it by, or nothing once the client has
// been sent an error. The shell is checked before anything is closed, so asking for a refused one
// can't end a running session.
std::optional<Endpoint::AttachedSession> Endpoint::AttachSession(WSConn& conn, const Params& p,
                                                                 const protocol::Encoder& encoder) {
  const std::string& id = p.session_id;
  auto fail_early = [&](const std::string& message) -> std::optional<AttachedSession> {
    (void)conn.WriteBinary(encoder.EncodeError(message));
    return std::nullopt;
  };

  if (auto ok = manager_->CheckShell(p.shell); !ok) {
    utils::Logf("[WS] Refused session %s: %v", utils::QuoteCut(id), ok.error());
    return fail_early(utils::Format("failed to create session: %v", ok.error()));
  }

  std::shared_ptr<session::Session> s = manager_->Get(id);
  // A session can't change its shell, so a request for another one under the same id replaces the
  // session.
  if (s && s->Shell() != p.shell) {
    utils::Logf("[WS] Shell mismatch for session %s: existing=%s, requested=%s. Closing old session.",
                utils::QuoteCut(id), s->Shell(), utils::QuoteCut(p.shell));
    (void)manager_->Close(id);
    s.reset();
  }

  session::SignalPtr attached;
  if (s) {
    utils::Logf("[WS] Reconnecting to existing session: %s", utils::QuoteCut(id));
    auto sig = s->Reconnect();
    if (!sig) {
      utils::Logf("[WS] Failed to reconnect session %s: %v", utils::QuoteCut(id), sig.error());
      return fail_early(utils::Format("reconnection failed: %v", sig.error()));
    }
    attached = *sig;
    // The pump starts only after this function returns, so the replay goes out ahead of new
    // output. A failed send is just logged; the connection's end is dealt with by the message
    // loop.
    if (std::string history = s->GetBufferedOutput(); !history.empty()) {
      utils::Logf("[WS] Replaying %d buffered bytes for session %s", history.size(), utils::QuoteCut(id));
      if (auto sent = conn.WriteBinary(encoder.EncodeData(history)); !sent)
        utils::Logf("[WS] Failed to send buffered output: %v", sent.error());
    }
  } else {
    // Checked for new sessions only; a reconnect ignores the requested folder and keeps the shell
    // where it is.
    if (auto ok = session::CheckWorkingDir(p.cwd); !ok) {
      utils::Logf("[WS] Refused session %s: %v", utils::QuoteCut(id), ok.error());
      return fail_early(utils::Format("failed to create session: %v", ok.error()));
    }
    // Create closes every other session, so a folder refused above leaves those running. The size
    // is a starting value until the client sends a resize.
    s = manager_->Create(id, p.shell, p.cwd, 80, 24);
    // Create has already registered the session, so after a failed start it is closed through the
    // manager.
    if (auto started = s->Start(); !started) {
      utils::Logf("[WS] Failed to start session %s: %v", utils::QuoteCut(id), started.error());
      (void)fail_early(utils::Format("failed to start session: %v", started.error()));
      (void)manager_->Close(id);
      return std::nullopt;
    }
    attached = s->GetDisconnectCh();
  }

  return AttachedSession{s, attached};
}

void Endpoint::HandleMessage(const WSMessage& msg, session::Session& s, WSConn& conn, const Params& p,
                             const protocol::Encoder& encoder, const protocol::Decoder& decoder) {
  const std::string& id = p.session_id;
  const std::string& ip = p.ip;
  const auto size = static_cast<std::int64_t>(msg.data.size());
  // Uses the raw message size and comes before decoding, so malformed messages and pings face the
  // limit too. The key is the address, which connections from one client share.
  if (!rate_limiter_.Allow(ip, size)) {
    utils::Logf("[WS] Rate limit exceeded for IP: %s", ip);
    // Dropped input must not go unnoticed: the user would think it was typed.
    (void)conn.WriteBinary(
        encoder.EncodeError(utils::Format("rate limit exceeded: message of %d bytes dropped", size)));
    return;
  }
  auto packet = decoder.Decode(msg.data);
  if (!packet) {
    utils::Logf("[WS] Failed to decode message from %s: %v (len=%d, type=%d)", utils::QuoteCut(id), packet.error(),
                size, msg.type);
    // Only this message is dropped; the connection and the session go on. The same holds for the
    // failures below, which are logged without ending the loop.
    return;
  }
  switch (packet->op_code) {
    case protocol::kOpData:
      // Bounded, so a shell that stops reading can't keep this reader
      // from the connection's close.
      if (auto wrote = s.Write(packet->payload, options_.write_timeout); !wrote)
        utils::Logf("[WS] Failed to write to PTY for session %s: %v", utils::QuoteCut(id), wrote.error());
      break;
    case protocol::kOpResize: {
      auto size_msg = packet->ParseResizePayload();
      if (!size_msg) {
        utils::Logf("[WS] Invalid resize payload from %s: %v", utils::QuoteCut(id), size_msg.error());
        break;
      }
      if (auto resized = s.Resize(size_msg->cols, size_msg->rows); !resized)
        utils::Logf("[WS] Failed to resize session %s: %v", utils::QuoteCut(id), resized.error());
      break;
    }
    // A ping inside the terminal protocol, answered with a data message; the watcher's pings are
    // separate and go the other way.
    case protocol::kOpPing:
      if (auto sent = conn.WriteBinary(encoder.EncodePong()); !sent)
        utils::Logf("[WS] Failed to send pong to %s: %v", utils::QuoteCut(id), sent.error());
      break;
    default:
      utils::Logf("[WS] Unknown opcode from %s: 0x%02x", utils::QuoteCut(id), packet->op_code);
  }
}

}  // namespace transport
