// The Beast side of the server's WebSocket connections, shared by the hub
// and the terminal: taking over an upgraded connection, the handshake
// (with the bytes the client sent after its request), and what a read's
// end means. Only code built on Beast includes this header.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "host/http/upgrade_handle.h"
#include "utils/error.h"

namespace service::websocket_stream {

using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The socket of an upgraded connection, on `executor`. The handle keeps
// the request and the bytes after it for Accept.
utils::Result<boost::asio::ip::tcp::socket> Adopt(const boost::asio::any_io_executor& executor,
                                                  const UpgradeHandle& conn);

// Starts the server handshake on `ws`'s executor; `done` gets its result.
// Bytes the client sent right after its request belong to the WebSocket and
// are handed over with the request.
void AsyncAccept(Stream& ws, UpgradeHandle conn, std::function<void(boost::beast::error_code)> done);

// "normal", "going away", ...; empty for codes without a name.
const char* CloseCodeName(int code);

// Why reading ended, in the texts the logs use.
struct ReadEnd {
  std::string text;       // "websocket: close 1000 (normal)", "i/o timeout", ...
  std::string type_name;  // "CloseError", "TimeoutError", "OpError"
  int close_code = 0;     // the peer's close code; 1006 when it vanished; 0 otherwise
};
ReadEnd ClassifyReadEnd(const Stream& ws, boost::beast::error_code ec, bool timed_out);

}  // namespace service::websocket_stream
