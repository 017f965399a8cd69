// The seam between the MCP client and the way its JSON-RPC messages travel:
// a child process's standard streams, an SSE stream with a POST endpoint, or
// streamable HTTP. The client owns one transport and never touches sockets
// or pipes itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "mcpclient/context.h"
#include "utils/error.h"
#include "utils/json.h"

namespace mcpclient {

// The largest message any transport takes from a server (a line, an event,
// a body); a server that sends more loses its connection.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

class Transport {
 public:
  // Called for every message that arrives, on a thread of the transport (or,
  // for streamable HTTP, on the thread that sent the request being answered).
  using MessageHandler = std::function<void(const utils::Json& message)>;
  // Called once when the transport can carry no more messages.
  using ClosedHandler = std::function<void(const utils::Error& why)>;

  virtual ~Transport() = default;

  // Set before Start and not changed afterwards.
  virtual void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) = 0;
  // Opens whatever must be open before the first message (the SSE stream and
  // its endpoint); `ctx` bounds only that opening.
  virtual utils::Result<void> Start(const Context& ctx) = 0;
  // Sends one message; safe to call from several threads.
  virtual utils::Result<void> Send(const utils::Json& message, const Context& ctx) = 0;
  // The version agreed in initialize, for transports that repeat it on every
  // request.
  virtual void SetProtocolVersion(const std::string& /*version*/) {}
  // Ends the connection (and a child process); idempotent.
  virtual void Close() = 0;
};

}  // namespace mcpclient
