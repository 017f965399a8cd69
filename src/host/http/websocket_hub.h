// What the local HTTP server needs of the WebSocket hub: the handler of
// "/ws", which may take the connection over with
// ResponseWriter::TakeConnection. The hub runs and joins its own threads;
// it must outlive the server it is handed to.
#pragma once

#include "host/http/handler_func.h"

namespace host {

class WebSocketHub {
 public:
  virtual ~WebSocketHub() = default;
  virtual void ServeWS(ResponseWriter& w, const Request& r) = 0;
};

}  // namespace host
