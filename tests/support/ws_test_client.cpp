/*
 * A WebSocket client with a blocking interface over asynchronous I/O. Connect does the handshake
 * on the caller's thread, then starts one I/O thread that reads messages into an inbox and writes
 * them from an outbox. Callers meet that thread through two mutexes, one for sending and one for
 * received messages and the closed state, and post to it whatever touches the stream. Receive and
 * WaitClosed sleep on a condition variable that the I/O thread signals.
 */
#include "support/ws_test_client.h"

#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Percent-encodes what is not a letter, digit or one of "-_.~": a space (0x20) becomes "%20". The
// unsigned char keeps bytes above 127 valid for isalnum and as indexes into hex.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// One I/O thread; every operation on the stream runs on it.
struct WSTestClient::Impl {
  net::io_context ioc;
  // Keeps run() from returning while no read or write is pending, as when reading is paused or
  // held.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  int status = 0;
  std::string body;

  // Shared with senders; the writer runs only while `writing`.
  mutable std::mutex out_mu;
  std::deque<std::string> outbox;
  // Set by Send and cleared by WriteNext, both under out_mu, so a message can't be queued just as
  // the writer stops and then be left lying.
  bool writing = false;
  // async_write only refers to these bytes, so they must stay unchanged until it completes.
  std::string current;  // I/O thread: the message being written

  // I/O thread only
  bool reading = false;
  bool paused = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  size_t max_pending = 0;
  bool held = false;  // reading waits for a taker (max_pending)
  bool closed = false;
  int pings = 0;
  int close_code = 0;

  // The stream allows one read at a time. Several places post this call, so `reading` turns the
  // extra ones into no-ops.
  void ReadNext() {
    if (reading || paused) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        close_code = ws.reason().code;
        cv.notify_all();
        return;
      }
      // Takers wait only on an empty inbox.
      if (inbox.empty()) cv.notify_all();
      inbox.push_back(beast::buffers_to_string(buffer.cdata()));
      buffer.consume(buffer.size());
      // With max_pending 2, the second unread message stops reading, and later data waits in the
      // socket. Receive starts it again once one is taken.
      if (max_pending > 0 && inbox.size() >= max_pending) {
        held = true;
        return;
      }
      net::post(ioc, [this] { ReadNext(); });
    });
  }

  // Writes one message and calls itself on completion, which keeps messages in order and never has
  // two writes under way.
  void WriteNext() {
    {
      std::lock_guard lock(out_mu);
      if (outbox.empty()) {
        writing = false;
        return;
      }
      current = std::move(outbox.front());
      outbox.pop_front();
    }
    ws.async_write(net::buffer(current), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
        return;  // the writer stays busy: nothing more is sent
      }
      WriteNext();
    });
  }

  void Stop() {
    if (!thread.joinable()) return;
    // Closing the socket makes pending operations finish with an error. With the guard gone too,
    // run() returns and the join ends before the members that handlers use are destroyed.
    net::post(ioc, [this] {
      beast::error_code ec;
      ws.next_layer().close(ec);
    });
    work.reset();
    thread.join();
  }
};

WSTestClient::WSTestClient() : impl_(std::make_unique<Impl>()) {}

WSTestClient::~WSTestClient() { impl_->Stop(); }

utils::Result<void> WSTestClient::Connect(uint16_t port, const WSDialOptions& o, std::string_view path) {
  Impl& im = *impl_;
  beast::error_code ec;
  tcp::socket& sock = im.ws.next_layer();
  sock.open(tcp::v4(), ec);
  if (ec) return utils::Fail("open: " + ec.message());
  im.max_pending = o.max_pending;
  // Set before connecting, because TCP settles its window scaling during the connection setup.
  if (o.receive_buffer > 0) sock.set_option(net::socket_base::receive_buffer_size(o.receive_buffer), ec);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return utils::Fail("connect: " + ec.message());

  std::string target(path);
  char sep = '?';
  // Empty values are left out. For path "/ws", token "a b" and name "x" the target becomes
  // "/ws?token=a%20b&name=x".
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    target += sep;
    target += key;
    target += '=';
    target += QueryEscape(value);
    sep = '&';
  };
  add("token", o.token);
  add("name", o.name);
  add("clientId", o.client_id);
  if (!o.authorization.empty() || !o.origin.empty()) {
    im.ws.set_option(
        websocket::stream_base::decorator([auth = o.authorization, origin = o.origin](websocket::request_type& req) {
          if (!auth.empty()) req.set(http::field::authorization, auth);
          if (!origin.empty()) req.set(http::field::origin, origin);
        }));
  }
  im.ws.read_message_max(64u << 20);
  // Beast calls this from within a read, so pings that arrive while no read is running are counted
  // only after reading resumes.
  im.ws.control_callback([&im](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(im.mu);
    ++im.pings;
  });

  websocket::response_type res;
  im.ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Kept before the error check, so a test can look at the answer to a refused handshake.
  im.status = res.result_int();
  im.body = res.body();
  if (ec) return utils::Fail("handshake: " + ec.message() + " (status " + std::to_string(im.status) + ")");

  im.thread = std::thread([&im] { im.ioc.run(); });
  net::post(im.ioc, [&im] { im.ReadNext(); });
  return {};
}

int WSTestClient::HandshakeStatus() const { return impl_->status; }
std::string WSTestClient::HandshakeBody() const { return impl_->body; }

utils::Result<void> WSTestClient::Send(std::string text) {
  if (!impl_->thread.joinable()) return utils::Fail("not connected");
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.out_mu);
    im.outbox.push_back(std::move(text));
    // A running writer picks the message up itself; a second one would overlap its write. Success
    // here means queued, not sent.
    if (im.writing) return {};
    im.writing = true;
  }
  net::post(im.ioc, [&im] { im.WriteNext(); });
  return {};
}

std::optional<std::string> WSTestClient::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Messages that came in before the connection closed are still handed out; nullopt then follows
  // once the inbox is empty.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; })) return std::nullopt;
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  if (impl_->held && impl_->inbox.size() < impl_->max_pending) {
    impl_->held = false;
    net::post(impl_->ioc, [&im = *impl_] { im.ReadNext(); });
  }
  return m;
}

std::optional<utils::Json> WSTestClient::ReceiveType(std::string_view type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Receive(left);
    if (!m) return std::nullopt;
    auto j = utils::ParseJson(*m);
    // Messages of other types are taken from the inbox and dropped while looking.
    if (j && j->is_object() && j->value("type", "") == type) return *j;
  }
}

size_t WSTestClient::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inbox.size();
}

size_t WSTestClient::Unsent() const {
  std::lock_guard lock(impl_->out_mu);
  // Leaves out the message being written, which has already moved to `current`.
  return impl_->outbox.size();
}

void WSTestClient::PauseReading() {
  std::promise<void> done;
  net::post(impl_->ioc, [&] {
    impl_->paused = true;
    done.set_value();
  });
  // Waiting makes the pause take effect before the return, and needs the I/O thread that Connect
  // starts. A read already under way may still deliver one message.
  done.get_future().wait();
}

void WSTestClient::ResumeReading() {
  net::post(impl_->ioc, [&im = *impl_] {
    im.paused = false;
    im.ReadNext();
  });
}

bool WSTestClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

int WSTestClient::PingsReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

int WSTestClient::CloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_code;
}

void WSTestClient::Close() {
  if (!impl_->thread.joinable()) return;
  net::post(impl_->ioc, [&im = *impl_] {
    // Marks the connection closed even when the closing handshake fails, so the wait below ends
    // early in either case.
    im.ws.async_close(websocket::close_code::normal, [&im](beast::error_code) {
      std::lock_guard lock(im.mu);
      im.closed = true;
      im.cv.notify_all();
    });
  });
  WaitClosed(std::chrono::seconds(2));
}

}  // namespace testsupport
