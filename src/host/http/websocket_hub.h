// What the local HTTP server needs of the WebSocket hub: its loop, which the
// server starts once, and the handler of "/ws", which may take the
// connection over with ResponseWriter::TakeConnection.
#pragma once

#include "host/http/handler_func.h"

namespace service {

class WebSocketHub {
 public:
  virtual ~WebSocketHub() = default;
  // The hub's loop; the server runs it on a thread of its own.
  virtual void Run() = 0;
  virtual void ServeWS(ResponseWriter& w, const Request& r) = 0;
};

}  // namespace service
