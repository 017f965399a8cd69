#include "host/http/websocket_conn.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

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
using Strand = net::strand<net::io_context::executor_type>;

namespace {

// The I/O threads of every blocking WebSocket (terminal sockets). Never destroyed: a socket may
// still be finishing when the process ends, and it needs its context.
net::io_context& IoContext() {
  struct Pool {
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    Pool() {
      for (int i = 0; i < 2; ++i) {
        std::thread([this] {
          for (;;) {
            try {
              ioc.run();
              return;
            } catch (const std::exception& e) {
              utils::Logf("[WS] terminal I/O thread recovered from: %v", e.what());
            }
          }
        }).detach();
      }
    }
  };
  static Pool* pool = new Pool();
  return pool->ioc;
}

}  // namespace

// Fields marked "strand" are touched only on the strand.
struct WSConn::Impl {
  Impl(Strand s, tcp::socket sock, const WSConnOptions& o)
      : strand(s), ws(std::move(sock)), watchdog(s), options(o) {}

  Strand strand;
  websocket::stream<tcp::socket> ws;
  net::steady_timer watchdog;
  const WSConnOptions options;

  // strand
  beast::flat_buffer rd_buf;
  bool socket_closed = false;
  bool timed_out = false;
  bool close_sent = false;
  Clock::time_point read_deadline{};

  std::mutex read_mu;   // one Next at a time
  std::mutex write_mu;  // one write at a time: pump, pongs, pings, close
  mutable std::mutex end_mu;
  bool ended = false;
  WSReadEnd end;

  // strand
  void CloseSocketNow() {
    if (socket_closed) return;
    socket_closed = true;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    watchdog.cancel();
  }

  // strand
  WSReadEnd Classify(beast::error_code ec) const {
    auto e = websocket_stream::ClassifyReadEnd(ws, ec, timed_out);
    return {std::move(e.text), e.close_code};
  }

  static void ArmWatchdog(const std::shared_ptr<Impl>& self) {
    auto period = std::clamp(self->options.read_timeout / 10, std::chrono::milliseconds(10),
                             std::chrono::milliseconds(1000));
    self->watchdog.expires_after(period);
    self->watchdog.async_wait([self](beast::error_code) {
      if (self->socket_closed) return;
      if (Clock::now() >= self->read_deadline) {
        self->timed_out = true;
        self->CloseSocketNow();
        return;
      }
      ArmWatchdog(self);
    });
  }

  using Done = std::function<void(beast::error_code)>;

  // Starts `op` on the strand and waits for it, at most `timeout`; past
  // that the socket is dropped, which ends the operation.
  static utils::Result<void> RunWrite(const std::shared_ptr<Impl>& self, std::chrono::milliseconds timeout,
                                      std::function<void(const std::shared_ptr<Impl>&, Done)> op) {
    std::lock_guard lock(self->write_mu);
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    net::post(self->strand, [self, p, op = std::move(op)] {
      if (self->socket_closed) return p->set_value(net::error::operation_aborted);
      op(self, [p](beast::error_code ec) { p->set_value(ec); });
    });
    if (f.wait_for(timeout) != std::future_status::ready) {
      net::post(self->strand, [self] { self->CloseSocketNow(); });
      f.wait();
      return utils::Fail("i/o timeout", utils::ErrorKind::Timeout);
    }
    beast::error_code ec = f.get();
    if (!ec) return {};
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == websocket::error::closed)
      return utils::Fail("websocket: close sent");
    return utils::Fail(ec.message());
  }
};

utils::Result<std::shared_ptr<WSConn>> WSConn::Accept(UpgradeHandle conn, const WSConnOptions& options) {
  Strand strand = net::make_strand(IoContext());
  VELK_ASSIGN_OR_RETURN(tcp::socket sock, websocket_stream::Adopt(strand, conn));

  auto im = std::make_shared<Impl>(strand, std::move(sock), options);
  im->ws.read_message_max(options.max_message_bytes);
  im->ws.write_buffer_bytes(4096);
  im->ws.auto_fragment(false);
  im->ws.binary(true);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  im->ws.set_option(timeouts);

  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto result = done->get_future();
  websocket_stream::AsyncAccept(im->ws, std::move(conn), [im, done](beast::error_code ec) {
    if (!ec) {
      im->read_deadline = Clock::now() + im->options.read_timeout;
      im->ws.control_callback([raw = im.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) raw->read_deadline = Clock::now() + raw->options.read_timeout;
      });
      Impl::ArmWatchdog(im);
    }
    done->set_value(ec);
  });
  if (result.wait_for(options.handshake_timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    net::post(strand, [im] { im->CloseSocketNow(); });
    return utils::Fail("websocket: handshake timed out");
  }
  if (auto err = result.get()) {
    net::post(strand, [im] { im->CloseSocketNow(); });
    return utils::Fail("websocket: " + err.message());
  }
  return std::shared_ptr<WSConn>(new WSConn(std::move(im)));
}

WSConn::~WSConn() { CloseSocket(); }

std::optional<WSMessage> WSConn::Next() {
  std::lock_guard lock(impl_->read_mu);
  {
    std::lock_guard end_lock(impl_->end_mu);
    if (impl_->ended) return std::nullopt;
  }
  struct Outcome {
    std::optional<WSMessage> msg;
    WSReadEnd end;
  };
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  net::post(impl_->strand, [im = impl_, p] {
    if (im->socket_closed) return p->set_value({std::nullopt, im->Classify(net::error::operation_aborted)});
    im->ws.async_read(im->rd_buf, [im, p](beast::error_code ec, std::size_t) {
      if (ec) return p->set_value({std::nullopt, im->Classify(ec)});
      WSMessage m{beast::buffers_to_string(im->rd_buf.cdata()), im->ws.got_text() ? 1 : 2};
      im->rd_buf.consume(im->rd_buf.size());
      p->set_value({std::move(m), {}});
    });
  });
  Outcome out = f.get();
  if (!out.msg) {
    std::lock_guard end_lock(impl_->end_mu);
    impl_->ended = true;
    impl_->end = std::move(out.end);
  }
  return std::move(out.msg);
}

WSReadEnd WSConn::EndReason() const {
  std::lock_guard lock(impl_->end_mu);
  return impl_->end;
}

utils::Result<void> WSConn::WriteBinary(std::string data, std::chrono::milliseconds timeout) {
  auto buf = std::make_shared<std::string>(std::move(data));
  return Impl::RunWrite(impl_, timeout, [buf](const std::shared_ptr<Impl>& im, Impl::Done done) {
    im->ws.binary(true);
    im->ws.async_write(net::buffer(*buf), [buf, done](beast::error_code ec, std::size_t) { done(ec); });
  });
}

utils::Result<void> WSConn::Ping(std::chrono::milliseconds timeout) {
  return Impl::RunWrite(impl_, timeout, [](const std::shared_ptr<Impl>& im, Impl::Done done) {
    im->ws.async_ping({}, [done](beast::error_code ec) { done(ec); });
  });
}

utils::Result<void> WSConn::CloseWith(int code, std::string reason, std::chrono::milliseconds timeout) {
  auto result = Impl::RunWrite(
      impl_, timeout, [code, reason = std::move(reason)](const std::shared_ptr<Impl>& im, Impl::Done done) {
        if (im->close_sent) return done(net::error::operation_aborted);
        im->close_sent = true;
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        im->ws.async_close(why, [done](beast::error_code ec) { done(ec); });
      });
  CloseSocket();
  return result;
}

void WSConn::CloseSocket() {
  net::post(impl_->strand, [im = impl_] { im->CloseSocketNow(); });
}

}  // namespace service
