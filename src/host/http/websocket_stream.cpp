/*
 * Turns a taken-over HTTP connection into a WebSocket and describes why reading from one ended.
 * Adopt comes first: it moves the descriptor into an Asio socket and leaves the request and any
 * early bytes in the handle. AsyncAccept then consumes that same handle to run the server
 * handshake on a stream. Once a read fails, ClassifyReadEnd maps its error to a text, a type name
 * and a close code.
 */
#include "host/http/websocket_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "host/http/upgrade_connection.h"
#include "utils/format.h"

namespace service::websocket_stream {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Only the descriptor leaves the handle, so a second call with the same handle fails on fd -1.
utils::Result<tcp::socket> Adopt(const net::any_io_executor& executor, const UpgradeHandle& conn) {
  if (!conn || conn->fd < 0) return utils::Fail("websocket: connection is no longer available");
  int fd = conn->ReleaseSocket();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto proto = tcp::v4();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6) proto = tcp::v6();
  tcp::socket sock(executor);
  beast::error_code ec;
  sock.assign(proto, fd, ec);
  // The handle has already given up the descriptor and a failed assign doesn't take it, so it
  // would leak unless closed here.
  if (ec) {
    ::close(fd);
    return utils::Fail("websocket: " + ec.message());
  }
  return sock;
}

// `ws` is captured by reference and must outlive the call to `done`; `conn` must not be null.
void AsyncAccept(Stream& ws, UpgradeHandle conn, std::function<void(beast::error_code)> done) {
  // Lives until the handshake ends, which may be after a caller gave up.
  struct Handshake {
    UpgradeHandle conn;
    std::string raw;
  };
  auto hs = std::make_shared<Handshake>();
  hs->conn = std::move(conn);
  net::post(ws.get_executor(), [&ws, hs, done = std::move(done)]() mutable {
    auto on_accept = [hs, done = std::move(done)](beast::error_code ec) { done(ec); };
    if (hs->conn->buffer.size() == 0) {
      ws.async_accept(hs->conn->request, std::move(on_accept));
      return;
    }
    // The request is already parsed, so it is written out as text again with the early bytes
    // behind it: a 300-byte request and a 6-byte frame make 306 bytes to accept from.
    std::ostringstream os;
    os << hs->conn->request;
    hs->raw = os.str();
    hs->raw += beast::buffers_to_string(hs->conn->buffer.data());
    ws.async_accept(net::buffer(hs->raw), std::move(on_accept));
  });
}

// An unlisted code such as 4000 gives "", which reads "websocket: close 4000 ()".
const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

ReadEnd ClassifyReadEnd(const Stream& ws, beast::error_code ec, bool timed_out) {
  // Tested before `ec`, since closing a socket on a deadline makes its read end as merely aborted.
  if (timed_out) return {"i/o timeout", "TimeoutError", 0};
  if (ec == websocket::error::closed) {
    int code = ws.reason().code;
    // A close frame may carry no code; 1005 stands for that.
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

}  // namespace service::websocket_stream
