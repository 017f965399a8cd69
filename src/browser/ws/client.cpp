#include "browser/ws/client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "browser/ws/client_info.h"
#include "browser/ws/message_type.h"
#include "browser/ws/ws_log.h"
#include "host/http/upgrade_connection.h"
#include "host/http/websocket_stream.h"
#include "utils/format.h"
#include "utils/log.h"

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// A connection's operations all run on the one thread of its context, so
// they need no strand.
using Strand = net::io_context::executor_type;

// One context per thread rather than one shared by all: a shared context
// hands small handlers between its threads, and those wake-ups cost more
// than the handlers.
struct SocketPool::Impl {
  struct Worker {
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<size_t> next{0};

  Strand Next() { return workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->ioc.get_executor(); }
};

SocketPool::SocketPool(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(1, threads); ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  for (auto& w : impl_->workers) {
    w->thread = std::thread([w = w.get()] {
      for (;;) {
        try {
          w->ioc.run();
          return;
        } catch (const std::exception& e) {
          utils::Logf("[WS] 🚨 I/O thread recovered from: %v", e.what());
        }
      }
    });
  }
}

SocketPool::~SocketPool() {
  for (auto& w : impl_->workers) {
    w->work.reset();
    w->ioc.stop();
  }
  for (auto& w : impl_->workers) w->thread.join();
}

namespace {

// Reading pauses while this much waits for the reader thread, so a client
// whose handler is slow can't make the hub buffer without bound.
constexpr size_t kInboundMessages = 64;
constexpr size_t kInboundBytes = 16u << 20;
// Payload taken per read; a small message still arrives in one.
constexpr size_t kReadChunk = 64u << 10;
// A read buffer grown past this by a large message is given back after it.
constexpr size_t kKeptReadBuffer = 1u << 20;
// What is kept of a message over the size limit, to find its "messageId".
constexpr size_t kOversizeHead = 64u << 10;
constexpr size_t kOversizeTail = 4u << 10;

std::chrono::milliseconds WatchdogPeriod(const WSManagerOptions& o) {
  auto shortest = std::min({o.read_deadline, o.write_timeout, o.ping_period});
  return std::clamp(shortest / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

// Everything below that is marked "strand" is touched only on the client's
// I/O thread; the inbound fields are shared with the reader thread under
// in_mu.
struct Client::Impl {
  Impl(Strand s, tcp::socket sock, const WSManagerOptions& o)
      : strand(s), ws(std::move(sock)), watchdog(s), options(o) {}

  Strand strand;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer rd_buf;

  // One large message must not leave its buffer behind for the
  // connection's life.
  void ReleaseReadBuffer() {
    rd_buf.clear();
    if (rd_buf.capacity() > kKeptReadBuffer) rd_buf.shrink_to_fit();
  }
  net::steady_timer watchdog;
  const WSManagerOptions options;

  // strand
  bool socket_closed = false;
  bool reading = false;
  bool write_in_flight = false;
  bool ping_due = false;
  bool timed_out = false;
  size_t message_bytes = 0;  // of the message being read
  std::string over_head, over_tail;  // of the message being read, once past the limit
  Clock::time_point last_read{};
  Clock::time_point write_started{};
  Clock::time_point last_ping{};

  std::mutex in_mu;
  std::condition_variable in_cv;
  std::deque<std::string> inbound;
  size_t inbound_bytes = 0;
  bool paused = false;
  bool ended = false;
  ReadEnd end;

  static void ReadNext(const std::shared_ptr<Client>& self);
  static void OnRead(const std::shared_ptr<Client>& self, beast::error_code ec, std::size_t n);
  static void WriteNext(const std::shared_ptr<Client>& self);
  static void StartPing(const std::shared_ptr<Client>& self);
  static void ArmWatchdog(const std::shared_ptr<Client>& self);
  static void Wake(const std::shared_ptr<Client>& self);

  void KeepOversizeEnds() {
    std::string_view data(static_cast<const char*>(rd_buf.cdata().data()), rd_buf.size());
    if (over_head.empty()) over_head.assign(data.substr(0, kOversizeHead));
    over_tail.append(data.substr(data.size() - std::min(data.size(), kOversizeTail)));
    if (over_tail.size() > kOversizeTail) over_tail.erase(0, over_tail.size() - kOversizeTail);
    rd_buf.clear();
  }

  void CloseSocket() {
    if (socket_closed) return;
    socket_closed = true;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    watchdog.cancel();
  }

  ReadEnd Classify(beast::error_code ec) const {
    auto e = websocket_stream::ClassifyReadEnd(ws, ec, timed_out);
    return {std::move(e.text), std::move(e.type_name), e.close_code};
  }
};

Client::Client(std::string id, std::string name, const WSManagerOptions& options)
    : id_(std::move(id)),
      name_(std::move(name)),
      queue_(name_ == kFrontendClientName ? options.frontend_queue_capacity : options.queue_capacity,
             name_ == kFrontendClientName ? options.frontend_queue_bytes : options.queue_bytes) {}

Client::~Client() = default;

bool Client::IsFrontend() const { return name_ == kFrontendClientName; }

utils::Result<std::shared_ptr<Client>> Client::Upgrade(SocketPool& pool, UpgradeHandle conn, std::string id,
                                                       std::string name, const WSManagerOptions& options) {
  Strand strand = pool.impl().Next();
  VELK_ASSIGN_OR_RETURN(tcp::socket sock, websocket_stream::Adopt(strand, conn));
  // What a slow UI has yet to read waits in its queue, where a busy
  // source's progress can give way, not in a kernel buffer behind it.
  if (name == kFrontendClientName && options.frontend_socket_send_buffer > 0) {
    beast::error_code ignored;
    sock.set_option(net::socket_base::send_buffer_size(static_cast<int>(options.frontend_socket_send_buffer)), ignored);
  }

  std::shared_ptr<Client> client(new Client(std::move(id), std::move(name), options));
  client->impl_ = std::make_unique<Impl>(strand, std::move(sock), options);
  Impl& im = *client->impl_;
  // The size limit is ours to enforce (OnRead), so that an oversized
  // message is dropped instead of ending the connection.
  im.ws.read_message_max(0);
  im.ws.auto_fragment(false);
  im.ws.text(true);
  websocket::stream_base::timeout timeouts{};
  // Bounds the handshake and the closing handshake; liveness after the
  // handshake is the watchdog's business.
  timeouts.handshake_timeout = options.write_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  im.ws.set_option(timeouts);

  // Shared with the handshake's handler, which may outlive a wait that
  // gave up.
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto result = done->get_future();
  websocket_stream::AsyncAccept(im.ws, std::move(conn), [client, done](beast::error_code ec) { done->set_value(ec); });
  if (result.wait_for(options.write_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    client->Close();
    return utils::Fail("websocket: handshake timed out");
  }
  beast::error_code err;
  try {
    err = result.get();
  } catch (const std::future_error&) {
    err = net::error::operation_aborted;  // the I/O threads are gone
  }
  if (err) {
    client->Close();
    return utils::Fail("websocket: " + err.message());
  }
  return client;
}

void Client::Start() {
  net::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    im.last_ping = Clock::now();
    im.ws.control_callback([&im](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) im.last_read = Clock::now();
    });
    Impl::ReadNext(self);
    Impl::ArmWatchdog(self);
  });
}

void Client::Impl::ReadNext(const std::shared_ptr<Client>& self) {
  Impl& im = *self->impl_;
  if (im.socket_closed || im.reading) {
    if (im.socket_closed && !im.reading) OnRead(self, net::error::operation_aborted, 0);
    return;
  }
  im.reading = true;
  im.last_read = Clock::now();
  im.ws.async_read_some(im.rd_buf, kReadChunk, [self](beast::error_code ec, std::size_t n) { OnRead(self, ec, n); });
}

void Client::Impl::OnRead(const std::shared_ptr<Client>& self, beast::error_code ec, std::size_t n) {
  Impl& im = *self->impl_;
  im.reading = false;
  if (!ec) {
    im.last_read = Clock::now();
    im.message_bytes += n;
    // Past the limit the rest of the message is read and thrown away, so
    // memory stays bounded and the peer stays connected.
    if (im.message_bytes > im.options.max_message_bytes) im.KeepOversizeEnds();
    if (!im.ws.is_message_done()) {
      ReadNext(self);
      return;
    }
    const size_t size = std::exchange(im.message_bytes, 0);
    if (size > im.options.max_message_bytes) {
      wsLog("[WS-READ-%s] ⚠️ Dropped a message of %d bytes (limit %d)", self->id_, size, im.options.max_message_bytes);
      // A sender waiting for an answer must not wait for ever.
      const std::string id = OversizeMessageId(im.over_head, im.over_tail);
      im.over_head.clear();
      im.over_tail.clear();
      if (!id.empty()) {
        utils::Json reply = {{"type", "response"},
                             {"messageId", id},
                             {"status", "error"},
                             {"error", utils::Format("message of %d bytes exceeds the limit of %d bytes", size,
                                                     im.options.max_message_bytes)}};
        (void)self->TrySend(std::make_shared<const std::string>(utils::DumpJson(reply)));
      }
      im.ReleaseReadBuffer();
      ReadNext(self);
      return;
    }
  }
  if (ec) {
    ReadEnd end = im.Classify(ec);
    std::lock_guard lock(im.in_mu);
    if (im.ended) return;
    im.ended = true;
    im.end = std::move(end);
    im.in_cv.notify_all();
    return;
  }
  std::string msg = beast::buffers_to_string(im.rd_buf.cdata());
  im.ReleaseReadBuffer();
  bool more;
  {
    std::lock_guard lock(im.in_mu);
    // The reader thread waits only on an empty queue.
    if (im.inbound.empty()) im.in_cv.notify_one();
    im.inbound_bytes += msg.size();
    im.inbound.push_back(std::move(msg));
    more = im.inbound.size() < kInboundMessages && im.inbound_bytes < kInboundBytes;
    im.paused = !more;
  }
  if (more) ReadNext(self);
}

std::optional<std::string> Client::NextMessage() {
  Impl& im = *impl_;
  std::unique_lock lock(im.in_mu);
  im.in_cv.wait(lock, [&] { return !im.inbound.empty() || im.ended; });
  if (im.inbound.empty()) return std::nullopt;
  std::string msg = std::move(im.inbound.front());
  im.inbound.pop_front();
  im.inbound_bytes -= msg.size();
  if (im.paused && im.inbound.size() < kInboundMessages / 2 && im.inbound_bytes < kInboundBytes / 2) {
    im.paused = false;
    net::post(im.strand, [self = shared_from_this()] { Impl::ReadNext(self); });
  }
  return msg;
}

ReadEnd Client::EndReason() const {
  std::lock_guard lock(impl_->in_mu);
  return impl_->end;
}

void Client::Impl::Wake(const std::shared_ptr<Client>& self) {
  net::post(self->impl_->strand, [self] { WriteNext(self); });
}

void Client::Impl::WriteNext(const std::shared_ptr<Client>& self) {
  Impl& im = *self->impl_;
  if (im.ping_due && !im.socket_closed) {
    im.ping_due = false;
    StartPing(self);
    return;
  }
  bool closed = false;
  WireMessage msg = self->queue_.TakeOrPark(closed);
  if (msg) {
    if (im.socket_closed) {
      wsLog("[WS-WRITE-%s] ❌ Failed to get writer: %v", self->id_, "use of closed network connection");
      return;  // the writer ends; the reader unregisters the client
    }
    im.write_in_flight = true;
    im.write_started = Clock::now();
    im.ws.async_write(net::buffer(*msg), [self, msg](beast::error_code ec, std::size_t) {
      Impl& im = *self->impl_;
      im.write_in_flight = false;
      if (ec) {
        wsLog("[WS-WRITE-%s] ❌ Failed to close writer: %v", self->id_, im.timed_out ? "i/o timeout" : ec.message());
        im.CloseSocket();
        return;
      }
      WriteNext(self);
    });
    return;
  }
  if (!closed) return;  // parked until the next push
  wsLog("[WS-WRITE-%s] ⚠️ Send channel closed, sending close message", self->id_);
  if (im.socket_closed || !im.ws.is_open()) {
    im.CloseSocket();
    return;
  }
  im.write_in_flight = true;
  im.write_started = Clock::now();
  im.ws.async_close(websocket::close_reason{}, [self](beast::error_code) {
    self->impl_->write_in_flight = false;
    self->impl_->CloseSocket();
  });
}

void Client::Impl::StartPing(const std::shared_ptr<Client>& self) {
  Impl& im = *self->impl_;
  im.write_in_flight = true;
  im.write_started = Clock::now();
  im.ws.async_ping({}, [self](beast::error_code ec) {
    Impl& im = *self->impl_;
    im.write_in_flight = false;
    if (ec) {
      wsLog("[WS-WRITE-%s] ❌ Failed to send Ping: %v", self->id_, im.timed_out ? "i/o timeout" : ec.message());
      im.CloseSocket();
      return;
    }
    WriteNext(self);
  });
}

// One timer per client checks the read deadline, the write deadline and
// the ping period, so a message in either direction costs no timer work.
void Client::Impl::ArmWatchdog(const std::shared_ptr<Client>& self) {
  Impl& im = *self->impl_;
  im.watchdog.expires_after(WatchdogPeriod(im.options));
  im.watchdog.async_wait([self](beast::error_code) {
    Impl& im = *self->impl_;
    if (im.socket_closed) return;
    const auto now = Clock::now();
    if ((im.reading && now - im.last_read >= im.options.read_deadline) ||
        (im.write_in_flight && now - im.write_started >= im.options.write_timeout)) {
      im.timed_out = true;
      im.CloseSocket();
      return;
    }
    if (now - im.last_ping >= im.options.ping_period) {
      im.last_ping = now;
      if (self->queue_.ClaimParkedWriter()) StartPing(self);
      else im.ping_due = true;
    }
    ArmWatchdog(self);
  });
}

SendQueue::Push Client::TrySend(WireMessage m) {
  bool wake = false;
  auto r = queue_.TryPush(std::move(m), wake);
  if (wake) Impl::Wake(shared_from_this());
  return r;
}

SendQueue::Push Client::SendFair(WireMessage m, SendQueue::Tag tag, size_t& dropped) {
  bool wake = false;
  auto r = queue_.PushFair(std::move(m), std::move(tag), wake, dropped);
  if (wake) Impl::Wake(shared_from_this());
  return r;
}

SendQueue::Push Client::SendWithin(WireMessage m, std::chrono::milliseconds timeout) {
  bool wake = false;
  auto r = queue_.PushWithin(std::move(m), timeout, wake);
  if (wake) Impl::Wake(shared_from_this());
  return r;
}

void Client::CloseSend() {
  bool wake = false;
  queue_.Close(wake);
  if (wake) Impl::Wake(shared_from_this());
}

void Client::Close() {
  net::post(impl_->strand, [self = shared_from_this()] { self->impl_->CloseSocket(); });
}

}  // namespace service
