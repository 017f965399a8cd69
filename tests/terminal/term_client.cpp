/*
 * Gives the tests a blocking client on top of an asynchronous WebSocket, and a one-shot HTTP
 * request. Each TermClient owns an I/O thread; public calls post their work to it, so the stream
 * is used from that thread alone. Received frames go into an inbox guarded by a mutex, and the
 * waiting calls sleep on its condition variable until a frame or the close arrives. Connect() has
 * to succeed before anything is sent, since it does the handshake and starts the first read.
 */
#include "terminal/term_client.h"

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
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "utils/format.h"

namespace termtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Names match in any case, and the first of several equal headers wins. A missing header and an
// empty one both give "".
std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return "";
}

// Uses a new connection for each request. Failures to connect, write or read throw; an HTTP error
// status is a normal answer.
HttpAnswer HttpDo(std::uint16_t port, const std::string& method, const std::string& target, const HeaderList& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // set() replaces an earlier value, so a caller's Host header takes the place of the default
  // above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  HttpAnswer out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  beast::error_code ec;
  // The answer is complete by now, so an error here, such as the server having closed first, does
  // not matter.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// Every operation on the stream runs on the one I/O thread.
struct TermClient::Impl {
  // Declared first because the guard and the stream are built on it; members are destroyed in
  // reverse order, so it also outlives them.
  net::io_context ioc;
  // Keeps run() from returning while there is nothing to do, as before Connect().
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  // I/O thread
  std::deque<std::shared_ptr<std::string>> outbox;
  // Beast allows one write at a time on a stream; this flag keeps the rest waiting in outbox.
  bool writing = false;
  bool paused = false;

  // Guards inbox, closed and the close code and reason. The status needs no lock: it is set before
  // Connect() gets its result.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool closed = false;
  int close_code = 0;
  std::string close_reason;
  int status = 0;

  void ReadNext() {
    // The pause is looked at just here, so a read already under way still finishes and delivers
    // its frame.
    if (paused) return;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        // Without a close frame from the server the code is 0 and the reason empty.
        close_code = ws.reason().code;
        close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buffer.cdata()));
      // Without this the next message would be added behind the old one in the buffer.
      buffer.consume(buffer.size());
      cv.notify_all();
      // Posted, so the next read starts after this handler has let go of the mutex.
      net::post(ioc, [this] { ReadNext(); });
    });
  }

  void WriteNext() {
    if (writing || outbox.empty()) return;
    writing = true;
    auto msg = outbox.front();
    outbox.pop_front();
    ws.binary(true);
    // The handler holds msg as well, because the bytes must stay alive until the write is done.
    ws.async_write(net::buffer(*msg), [this, msg](beast::error_code, std::size_t) {
      writing = false;
      WriteNext();
    });
  }
};

TermClient::TermClient() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([im = impl_.get()] { im->ioc.run(); });
}

TermClient::~TermClient() {
  // stop() may end the thread before this runs; the socket is then closed when Impl is destroyed.
  // The join comes before that, because the thread works on Impl through a plain pointer.
  net::post(impl_->ioc, [im = impl_.get()] {
    beast::error_code ec;
    im->ws.next_layer().close(ec);
  });
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

utils::Result<void> TermClient::Connect(std::uint16_t port, const std::string& target, const HeaderList& headers) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  // Connect and handshake block the I/O thread while the caller waits on the future. An empty
  // string means success, other text is the error.
  net::post(impl_->ioc, [im = impl_.get(), port, target, headers, done] {
    beast::error_code ec;
    im->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return done->set_value(ec.message());
    im->ws.read_message_max(16u << 20);
    // Has to be set before the handshake, whose request it changes; a caller's Host replaces the
    // usual one here too.
    im->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    im->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    // Stored before the error check, so a refusal such as 403 can be read afterwards. If the TCP
    // connection itself fails, the status stays 0.
    im->status = static_cast<int>(res.result_int());
    if (ec) return done->set_value(ec.message());
    // Started before the caller is released, so a read is under way once Connect() returns.
    im->ReadNext();
    done->set_value("");
  });
  std::string err = result.get();
  if (!err.empty()) return utils::Fail(err);
  return {};
}

int TermClient::HandshakeStatus() const { return impl_->status; }

void TermClient::SendRaw(std::string bytes) {
  auto msg = std::make_shared<std::string>(std::move(bytes));
  // Posted work runs in order, so frames sent from one thread leave in the order of the calls.
  net::post(impl_->ioc, [im = impl_.get(), msg] {
    im->outbox.push_back(msg);
    im->WriteNext();
  });
}

void TermClient::SendResize(int cols, int rows) {
  // The values are not checked, which lets a test send a size the server should drop. 100 and 30
  // give {"cols":100,"rows":30}.
  SendRaw(protocol::Encoder{}.Encode(protocol::kOpResize, utils::Format(R"({"cols":%d,"rows":%d})", cols, rows)));
}

std::optional<protocol::Packet> TermClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Waits on the inbox alone: frames that came before a close can still be read, and a close does
  // not end the wait early.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  std::string raw = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  auto p = protocol::Decoder{}.Decode(raw);
  // A frame that cannot be decoded gives the same empty result as a timeout, and it has left the
  // inbox.
  if (!p) return std::nullopt;
  return *p;
}

std::optional<std::string> TermClient::WaitOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                                  int count) {
  auto found = [&](const std::string& text) {
    int n = 0;
    // Counts matches that don't overlap: "hi\r\nhi\r\n" holds "hi\r\n" twice. The needle must not
    // be empty, or the search would never move on.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n >= count;
  };
  // One deadline covers the whole call, so a steady stream of frames cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string seen;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto p = Next(left);
    if (!p) return std::nullopt;
    // Frames of other kinds are lost here, error frames included, so a later WaitError() won't
    // find them.
    if (p->op_code != protocol::kOpData) continue;
    // Text is gathered across frames, since a needle may be split between two of them.
    seen += p->payload;
    if (found(seen)) return seen;
  }
}

std::optional<std::string> TermClient::WaitError(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Data frames passed over here are gone for a later WaitOutput().
    auto p = Next(left);
    if (!p) return std::nullopt;
    if (p->op_code == protocol::kOpError) return p->payload;
  }
}

void TermClient::PauseReading() {
  net::post(impl_->ioc, [im = impl_.get()] { im->paused = true; });
}

bool TermClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The flag is set by a read that fails, so a paused client with no read under way does not
  // notice a close.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

int TermClient::CloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_code;
}

std::string TermClient::CloseReason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_reason;
}

void TermClient::Close() {
  // Starts the closing handshake with code 1000. The server's answer ends the read under way,
  // which sets the flag; after two seconds without it the call returns anyway.
  net::post(impl_->ioc,
            [im = impl_.get()] { im->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  WaitClosed(std::chrono::seconds(2));
}

}  // namespace termtest
