#include "host/http/websocket_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "host/http/upgrade_connection.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// A connection's operations all run on the one thread of its context, so
// they need no strand.
using IoExecutor = net::io_context::executor_type;

// One context per thread rather than one shared by all: a shared context
// hands small handlers between its threads, and those wake-ups cost more
// than the handlers.
struct SocketPool::Impl {
  struct Worker {
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;  // only those whose thread runs
  std::atomic<size_t> next{0};
  utils::Error start_error;  // why there is no worker at all

  IoExecutor Next() {
    return workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->ioc.get_executor();
  }
};

SocketPool::SocketPool(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(1, threads); ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  for (size_t i = 0; i < impl_->workers.size(); ++i) {
    auto t = utils::StartThread(utils::Format("ws-io%d", i), [w = impl_->workers[i].get()] {
      for (;;) {
        try {
          w->ioc.run();
          return;
        } catch (const std::exception& e) {
          utils::Logf("[WS] 🚨 I/O thread recovered from: %v", e.what());
        }
      }
    });
    if (!t) {
      utils::Logf("[WS] 🚨 %d of %d I/O threads started: %v", i, impl_->workers.size(), t.error());
      impl_->start_error = t.error();
      impl_->workers.resize(i);
      break;
    }
    impl_->workers[i]->thread = std::move(*t);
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

// Reading pauses while this much waits for the reader, so a peer whose
// reader is slow can't make the server buffer without bound.
constexpr size_t kInboundMessages = 64;
constexpr size_t kInboundBytes = 16u << 20;
// Payload taken per read; a small message still arrives in one.
constexpr size_t kReadChunk = 64u << 10;
// A read buffer grown past this by a large message is given back after it.
constexpr size_t kKeptReadBuffer = 1u << 20;
// What is kept of a dropped message, for the owner to find what it was.
constexpr size_t kOversizeHead = 64u << 10;
constexpr size_t kOversizeTail = 4u << 10;

std::chrono::milliseconds WatchdogPeriod(const WSConnOptions& o) {
  auto shortest = std::min(o.read_timeout, o.write_timeout);
  if (o.ping_period.count() > 0) shortest = std::min(shortest, o.ping_period);
  if (o.first_message_deadline.count() > 0) shortest = std::min(shortest, o.first_message_deadline);
  return std::clamp(shortest / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// The pool of callers that bring none. Never destroyed: a socket may still
// be finishing when the process ends, and it needs its context.
SocketPool& SharedPool() {
  static SocketPool* pool = new SocketPool(2);
  return *pool;
}

// The socket of an upgraded connection, on `executor`. The handle keeps
// the request and the bytes after it for the handshake.
utils::Result<tcp::socket> Adopt(const IoExecutor& executor, const UpgradeHandle& conn) {
  if (!conn || conn->fd < 0) return utils::Fail("websocket: connection is no longer available");
  int fd = conn->ReleaseSocket();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto proto = tcp::v4();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6) proto = tcp::v6();
  tcp::socket sock(executor);
  beast::error_code ec;
  sock.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return utils::Fail("websocket: " + ec.message());
  }
  return sock;
}

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return "";
  }
}

WSReadEnd ClassifyReadEnd(const websocket::stream<tcp::socket>& ws, beast::error_code ec, bool timed_out) {
  if (timed_out) return {"i/o timeout", "TimeoutError", 0};
  if (ec == websocket::error::closed) {
    int code = ws.reason().code;
    if (code == 0) code = 1005;
    std::string text = utils::Format("websocket: close %d (%s)", code, CloseCodeName(code));
    const auto& why = ws.reason().reason;
    if (!why.empty()) text += ": " + std::string(why.data(), why.size());
    return {text, "CloseError", code};
  }
  if (ec == websocket::error::message_too_big) return {"websocket: read limit exceeded", "OpError", 0};
  if (ec == net::error::eof || ec == beast::error::timeout || ec == net::error::connection_reset)
    return {"websocket: close 1006 (abnormal closure): unexpected EOF", "CloseError", 1006};
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
    return {"use of closed network connection", "OpError", 0};
  return {ec.message(), "OpError", 0};
}

}  // namespace

// Everything below that is marked "strand" is touched only on the
// connection's I/O thread; the inbound fields are shared with the reader
// under in_mu.
struct WSConn::Impl {
  Impl(IoExecutor s, tcp::socket sock, const WSConnOptions& o)
      : strand(s), ws(std::move(sock)), watchdog(s), options(o), draw(o.memory, o.memory_floor) {}

  IoExecutor strand;
  websocket::stream<tcp::socket> ws;
  net::steady_timer watchdog;
  const WSConnOptions options;

  // strand
  Events events;
  beast::flat_buffer rd_buf;
  bool socket_closed = false;
  bool reading = false;
  bool write_in_flight = false;
  bool close_sent = false;
  bool timed_out = false;
  bool refusing = false;        // the message being read is thrown away for want of memory
  bool awaiting_first = false;  // the first message has yet to arrive whole
  Clock::time_point first_deadline{};
  size_t message_bytes = 0;          // of the message being read
  std::string over_head, over_tail;  // of the message being read, once past the limit
  Clock::time_point last_read{};
  Clock::time_point write_started{};
  Clock::time_point last_ping{};

  std::mutex in_mu;
  std::condition_variable in_cv;
  std::deque<WSMessage> inbound;
  size_t inbound_bytes = 0;
  size_t handed_bytes = 0;   // the message the reader has
  size_t reading_bytes = 0;  // counted for the message being read
  utils::ByteDraw draw;      // of the three above
  bool paused = false;
  bool ended = false;
  WSReadEnd end;

  std::mutex read_mu;   // one Next at a time
  std::mutex write_mu;  // one blocking write at a time

  using Self = std::shared_ptr<WSConn>;
  static void ReadNext(const Self& self);
  // Counts the next chunk against the shared memory; false (reading
  // paused) when the reader must free some first.
  static bool ReserveChunk(const Self& self);
  static void OnRead(const Self& self, beast::error_code ec, std::size_t n);
  static void ArmWatchdog(const Self& self);
  static utils::Result<void> RunBlocking(const Self& self, std::function<void(Done)> op);

  // One large message must not leave its buffer behind for the
  // connection's life.
  void ReleaseReadBuffer() {
    rd_buf.clear();
    if (rd_buf.capacity() > kKeptReadBuffer) rd_buf.shrink_to_fit();
  }

  void KeepOversizeEnds() {
    std::string_view data(static_cast<const char*>(rd_buf.cdata().data()), rd_buf.size());
    if (over_head.empty()) over_head.assign(data.substr(0, kOversizeHead));
    over_tail.append(data.substr(data.size() - std::min(data.size(), kOversizeTail)));
    if (over_tail.size() > kOversizeTail) over_tail.erase(0, over_tail.size() - kOversizeTail);
    rd_buf.clear();
  }

  void CloseSocketNow() {
    if (socket_closed) return;
    socket_closed = true;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    watchdog.cancel();
  }

  void BeginWrite() {
    write_in_flight = true;
    write_started = Clock::now();
  }

  // The outcome of a write, ping or close.
  utils::Result<void> EndWrite(beast::error_code ec) {
    write_in_flight = false;
    if (!ec) return {};
    if (timed_out) return utils::Fail("i/o timeout", utils::ErrorKind::kTimeout);
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == websocket::error::closed)
      return utils::Fail(ec.message(), utils::ErrorKind::kCanceled);
    return utils::Fail(ec.message());
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WSConn::~WSConn() = default;

utils::Result<std::shared_ptr<WSConn>> WSConn::Accept(UpgradeHandle conn, const WSConnOptions& options) {
  return Accept(SharedPool(), std::move(conn), options);
}

utils::Result<std::shared_ptr<WSConn>> WSConn::Accept(SocketPool& pool, UpgradeHandle conn,
                                                      const WSConnOptions& options) {
  if (pool.impl().workers.empty()) return utils::Fail(pool.impl().start_error);
  IoExecutor strand = pool.impl().Next();
  VELK_ASSIGN_OR_RETURN(tcp::socket sock, Adopt(strand, conn));
  if (options.send_buffer_bytes > 0) {
    beast::error_code ignored;
    sock.set_option(net::socket_base::send_buffer_size(static_cast<int>(options.send_buffer_bytes)), ignored);
  }

  std::shared_ptr<WSConn> self(new WSConn(std::make_unique<Impl>(strand, std::move(sock), options)));
  Impl& im = *self->impl_;
  // A dropped oversized message is ours to enforce (OnRead), so that it
  // doesn't end the connection.
  im.ws.read_message_max(options.drop_oversize ? 0 : options.max_message_bytes);
  im.ws.auto_fragment(false);
  im.ws.binary(options.binary);
  websocket::stream_base::timeout timeouts{};
  // Bounds the handshake and the closing handshake; liveness after the
  // handshake is the watchdog's business.
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  im.ws.set_option(timeouts);

  // Lives until the handshake ends, which may be after this wait gave up.
  struct Handshake {
    UpgradeHandle conn;
    std::string raw;
    std::promise<beast::error_code> done;
  };
  auto hs = std::make_shared<Handshake>();
  hs->conn = std::move(conn);
  auto result = hs->done.get_future();
  net::post(strand, [self, hs] {
    auto on_accept = [self, hs](beast::error_code ec) { hs->done.set_value(ec); };
    Impl& im = *self->impl_;
    if (hs->conn->buffer.size() == 0) {
      im.ws.async_accept(hs->conn->request, std::move(on_accept));
      return;
    }
    // Bytes the client sent right after its request belong to the
    // WebSocket and are handed over with the request.
    std::ostringstream os;
    os << hs->conn->request;
    hs->raw = os.str();
    hs->raw += beast::buffers_to_string(hs->conn->buffer.data());
    im.ws.async_accept(net::buffer(hs->raw), std::move(on_accept));
  });
  if (result.wait_for(options.handshake_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    self->CloseSocket();
    return utils::Fail("websocket: handshake timed out");
  }
  beast::error_code err;
  try {
    err = result.get();
  } catch (const std::future_error&) {
    err = net::error::operation_aborted;  // the I/O threads are gone
  }
  if (err) {
    self->CloseSocket();
    return utils::Fail("websocket: " + err.message());
  }
  return self;
}

void WSConn::Start(Events events) {
  Post([self = shared_from_this(), events = std::move(events)]() mutable {
    Impl& im = *self->impl_;
    im.events = std::move(events);
    im.last_ping = Clock::now();
    if (im.options.first_message_deadline.count() > 0) {
      im.awaiting_first = true;
      im.first_deadline = im.last_ping + im.options.first_message_deadline;
    }
    im.ws.control_callback([&im](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) im.last_read = Clock::now();
    });
    Impl::ReadNext(self);
    Impl::ArmWatchdog(self);
  });
}

void WSConn::Impl::ReadNext(const Self& self) {
  Impl& im = *self->impl_;
  if (im.socket_closed || im.reading) {
    if (im.socket_closed && !im.reading) OnRead(self, net::error::operation_aborted, 0);
    return;
  }
  if (!ReserveChunk(self)) return;
  im.reading = true;
  im.last_read = Clock::now();
  im.ws.async_read_some(im.rd_buf, kReadChunk, [self](beast::error_code ec, std::size_t n) { OnRead(self, ec, n); });
}

bool WSConn::Impl::ReserveChunk(const Self& self) {
  Impl& im = *self->impl_;
  std::lock_guard lock(im.in_mu);
  const size_t others = im.inbound_bytes + im.handed_bytes;
  const size_t want = (im.refusing ? 0 : im.message_bytes) + kReadChunk;
  if (im.draw.Set(others + want)) {
    im.reading_bytes = want;
    return true;
  }
  if (others > 0) {
    im.paused = true;  // the reader's next message gives room back
    return false;
  }
  // Nothing of this connection's own is left to free: the message is
  // thrown away as it streams past. One chunk fits in the floor.
  if (!im.refusing) {
    im.refusing = true;
    im.KeepOversizeEnds();
  }
  im.reading_bytes = kReadChunk;
  im.draw.Set(kReadChunk);
  return true;
}

void WSConn::Impl::OnRead(const Self& self, beast::error_code ec, std::size_t n) {
  Impl& im = *self->impl_;
  im.reading = false;
  if (!ec) {
    im.last_read = Clock::now();
    im.message_bytes += n;
    if (im.awaiting_first && im.message_bytes > im.options.first_message_bytes) {
      const std::string why =
          utils::Format("websocket: first message larger than %d bytes", im.options.first_message_bytes);
      {
        std::lock_guard lock(im.in_mu);
        if (!im.ended) {
          im.ended = true;
          im.end = {why, "OpError", 0};
          im.in_cv.notify_all();
        }
      }
      im.CloseSocketNow();
      return;
    }
    // Past the limit the rest of the message is read and thrown away, so
    // memory stays bounded and the peer stays connected.
    if (im.refusing || (im.options.drop_oversize && im.message_bytes > im.options.max_message_bytes))
      im.KeepOversizeEnds();
    if (!im.ws.is_message_done()) {
      ReadNext(self);
      return;
    }
    const size_t size = std::exchange(im.message_bytes, 0);
    const bool refused = std::exchange(im.refusing, false);
    if (refused || (im.options.drop_oversize && size > im.options.max_message_bytes)) {
      const std::string head = std::exchange(im.over_head, {});
      const std::string tail = std::exchange(im.over_tail, {});
      if (auto& told = refused ? im.events.refused : im.events.oversize) told(size, head, tail);
      im.ReleaseReadBuffer();
      ReadNext(self);
      return;
    }
  }
  if (ec) {
    WSReadEnd end = ClassifyReadEnd(im.ws, ec, im.timed_out);
    std::lock_guard lock(im.in_mu);
    if (im.ended) return;
    im.ended = true;
    im.end = std::move(end);
    im.in_cv.notify_all();
    return;
  }
  im.awaiting_first = false;
  WSMessage msg{beast::buffers_to_string(im.rd_buf.cdata()), im.ws.got_text() ? 1 : 2};
  im.ReleaseReadBuffer();
  bool more;
  {
    std::lock_guard lock(im.in_mu);
    // The reader waits only on an empty queue.
    if (im.inbound.empty()) im.in_cv.notify_one();
    im.inbound_bytes += msg.data.size();
    im.reading_bytes = 0;
    im.draw.Set(im.inbound_bytes + im.handed_bytes);
    im.inbound.push_back(std::move(msg));
    more = im.inbound.size() < kInboundMessages && im.inbound_bytes < kInboundBytes;
    im.paused = !more;
  }
  if (more) ReadNext(self);
}

std::optional<WSMessage> WSConn::Next() {
  std::lock_guard reader(impl_->read_mu);
  Impl& im = *impl_;
  std::unique_lock lock(im.in_mu);
  auto resume = [&] {
    if (im.paused && im.inbound.size() < kInboundMessages / 2 && im.inbound_bytes < kInboundBytes / 2) {
      im.paused = false;
      net::post(im.strand, [self = shared_from_this()] { Impl::ReadNext(self); });
    }
  };
  // The reader is done with the message it had.
  im.handed_bytes = 0;
  im.draw.Set(im.inbound_bytes + im.reading_bytes);
  resume();
  im.in_cv.wait(lock, [&] { return !im.inbound.empty() || im.ended; });
  if (im.inbound.empty()) return std::nullopt;
  WSMessage msg = std::move(im.inbound.front());
  im.inbound.pop_front();
  im.inbound_bytes -= msg.data.size();
  im.handed_bytes = msg.data.size();
  resume();
  return msg;
}

WSReadEnd WSConn::EndReason() const {
  std::lock_guard lock(impl_->in_mu);
  return impl_->end;
}

// One timer per connection checks the read deadline, the write deadline
// and the ping period, so a message in either direction costs no timer
// work.
void WSConn::Impl::ArmWatchdog(const Self& self) {
  Impl& im = *self->impl_;
  im.watchdog.expires_after(WatchdogPeriod(im.options));
  im.watchdog.async_wait([self](beast::error_code) {
    Impl& im = *self->impl_;
    if (im.socket_closed) return;
    const auto now = Clock::now();
    if ((im.reading && now - im.last_read >= im.options.read_timeout) ||
        (im.write_in_flight && now - im.write_started >= im.options.write_timeout) ||
        (im.awaiting_first && now >= im.first_deadline)) {
      im.timed_out = true;
      im.CloseSocketNow();
      return;
    }
    if (im.options.ping_period.count() > 0 && now - im.last_ping >= im.options.ping_period) {
      im.last_ping = now;
      if (im.events.ping_due) im.events.ping_due();
    }
    ArmWatchdog(self);
  });
}

void WSConn::Post(std::function<void()> fn) { net::post(impl_->strand, std::move(fn)); }

bool WSConn::Dropped() const { return impl_->socket_closed; }

void WSConn::SetSendBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  Post([self = shared_from_this(), bytes] {
    beast::error_code ignored;
    self->impl_->ws.next_layer().set_option(net::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
  });
}

void WSConn::AsyncWrite(std::shared_ptr<const std::string> data, Done done) {
  Impl& im = *impl_;
  im.BeginWrite();
  im.ws.async_write(net::buffer(*data), [self = shared_from_this(), data, done = std::move(done)](
                                            beast::error_code ec, std::size_t) { done(self->impl_->EndWrite(ec)); });
}

void WSConn::AsyncPing(Done done) {
  impl_->BeginWrite();
  impl_->ws.async_ping({}, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
    done(self->impl_->EndWrite(ec));
  });
}

void WSConn::AsyncClose(int code, std::string reason, Done done) {
  Impl& im = *impl_;
  if (im.close_sent || im.socket_closed || !im.ws.is_open())
    return done(utils::Fail("use of closed network connection", utils::ErrorKind::kCanceled));
  im.close_sent = true;
  websocket::close_reason why;
  if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  im.BeginWrite();
  im.ws.async_close(why, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
    done(self->impl_->EndWrite(ec));
  });
}

// Waits for `op` on the I/O thread, at most the write time-out and a
// second: the watchdog ends it before, unless it never started.
utils::Result<void> WSConn::Impl::RunBlocking(const Self& self, std::function<void(Done)> op) {
  Impl& im = *self->impl_;
  std::lock_guard lock(im.write_mu);
  auto p = std::make_shared<std::promise<utils::Result<void>>>();
  auto f = p->get_future();
  self->Post([self, p, op = std::move(op)] {
    if (self->impl_->socket_closed)
      return p->set_value(utils::Fail("websocket: close sent", utils::ErrorKind::kCanceled));
    op([p](utils::Result<void> r) { p->set_value(std::move(r)); });
  });
  if (f.wait_for(im.options.write_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    self->CloseSocket();
    f.wait();
    return utils::Fail("i/o timeout", utils::ErrorKind::kTimeout);
  }
  utils::Result<void> r = f.get();
  if (!r && r.error().Is(utils::ErrorKind::kCanceled))
    return utils::Fail("websocket: close sent", utils::ErrorKind::kCanceled);
  return r;
}

utils::Result<void> WSConn::WriteBinary(std::string data) {
  auto buf = std::make_shared<const std::string>(std::move(data));
  return Impl::RunBlocking(shared_from_this(),
                           [self = this, buf](Done done) { self->AsyncWrite(buf, std::move(done)); });
}

utils::Result<void> WSConn::Ping() {
  return Impl::RunBlocking(shared_from_this(), [self = this](Done done) { self->AsyncPing(std::move(done)); });
}

utils::Result<void> WSConn::CloseWith(int code, std::string reason) {
  auto result = Impl::RunBlocking(shared_from_this(), [self = this, code, reason = std::move(reason)](Done done) {
    self->AsyncClose(code, reason, std::move(done));
  });
  CloseSocket();
  return result;
}

void WSConn::CloseSocket() {
  Post([self = shared_from_this()] { self->impl_->CloseSocketNow(); });
}

}  // namespace host
