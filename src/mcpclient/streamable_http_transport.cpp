/*
 * Sends each message as its own POST on the caller's thread and passes what the answer carries to
 * the message handler before Send returns. There is no reading thread and no standing connection,
 * so Start only checks the URL. Send and Close share the session id and the protocol version under
 * `mu_`, which is released before a network call or a handler runs. `closed_` turns true once: it
 * refuses new sends, asks those in flight to stop and lets Close do its work a single time.
 */
#include "mcpclient/streamable_http_transport.h"

#include "mcpclient/sse_parser.h"
#include "utils/format.h"
#include "utils/log.h"

namespace mcpclient {

namespace {
constexpr std::chrono::milliseconds kDeleteTimeout{3000};
}  // namespace

StreamableHTTPTransport::~StreamableHTTPTransport() { Close(); }

void StreamableHTTPTransport::SetHandlers(MessageHandler on_message, ClosedHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
}

utils::Result<void> StreamableHTTPTransport::Start(const Context&) {
  if (!detail::IsHttpURL(opts_.url)) return utils::Fail(utils::Format("invalid URL %q", opts_.url));
  return {};
}

void StreamableHTTPTransport::SetProtocolVersion(const std::string& version) {
  std::lock_guard lk(mu_);
  protocol_version_ = version;
}

// Runs on the thread inside Send with `mu_` free, so the handler may itself call Send, for
// instance to answer a request the server makes mid-stream.
void StreamableHTTPTransport::Deliver(const utils::Json& message) {
  if (on_message_) on_message_(message);
}

utils::Result<void> StreamableHTTPTransport::Send(const utils::Json& message, const Context& ctx) {
  if (closed_) return utils::Fail("transport closed");
  detail::HttpCall call;
  call.method = "POST";
  call.url = opts_.url;
  call.headers = opts_.headers;
  call.headers.emplace_back("Content-Type", "application/json");
  call.headers.emplace_back("Accept", "application/json, text/event-stream");
  {
    // Both values are empty until the server has given an id and SetProtocolVersion was called, so
    // the first request goes out without these headers.
    std::lock_guard lk(mu_);
    if (!session_id_.empty()) call.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) call.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
  }
  call.body = utils::DumpJson(message, utils::DumpOptions{-1, false});
  call.connect_timeout = opts_.connect_timeout;
  if (auto left = ctx.Remaining()) call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
  // Holds `ctx` by reference, which is sound because the call ends within this function. Reading
  // `closed_` here lets a Close on another thread end a POST under way.
  call.should_stop = [this, &ctx] { return closed_.load() || ctx.Done(); };

  // An event-stream answer is read as it comes, so that a request the
  // server makes before its answer is seen (and answered) in time.
  SSEParser parser;
  std::string body;
  bool too_big = false;
  // Anything but a 2xx event stream is gathered as text: a 500 answer labelled text/event-stream
  // lands in `body` and so in the error message below.
  call.on_body = [&](const detail::HttpHead& head, std::string_view chunk) {
    if (head.status >= 200 && head.status < 300 && head.MediaType() == "text/event-stream") {
      const bool fits = parser.Feed(chunk, [&](const SSEEvent& ev) {
        if (ev.event != "message" || ev.data.empty()) return;
        auto msg = utils::ParseJson(ev.data);
        // One unreadable event is skipped and the stream read on, whereas an unreadable JSON body
        // fails the send.
        if (!msg) {
          utils::Logf("[MCPClient] ignoring an event that is not JSON: %v", msg.error());
          return;
        }
        Deliver(*msg);
      });
      too_big = too_big || !fits;
      return fits;
    }
    // Tested before appending, so `body` never passes the limit; a body of exactly
    // kMaxMessageBytes is still taken.
    if (body.size() + chunk.size() > kMaxMessageBytes) {
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto answer = detail::Perform(call);
  if (!answer) {
    // The context's own error goes first, so the caller sees its deadline or cancellation and not
    // the broken-off transfer that followed from it.
    if (ctx.Done()) return utils::Fail(ctx.Err());
    return utils::Fail(answer.error());
  }
  if (too_big) return utils::Fail("the server's answer is too large");
  const auto& head = answer->head;
  if (std::string sid = head.Header("mcp-session-id"); !sid.empty()) {
    std::lock_guard lk(mu_);
    // The first id wins; one in a later answer does not replace it.
    if (session_id_.empty()) session_id_ = sid;
  }
  if (head.status == 404) {
    std::lock_guard lk(mu_);
    if (!session_id_.empty()) return utils::Fail("session expired (HTTP status 404)");
  }
  if (head.status < 200 || head.status >= 300)
    return utils::Fail(utils::Format("HTTP status %d: %s", head.status, body.substr(0, detail::kErrorBodyLimit)));
  // Streamed messages were delivered already. A 2xx answer with an empty body is a success that
  // delivers nothing.
  if (head.MediaType() == "application/json" && !body.empty()) {
    auto msg = utils::ParseJson(body);
    if (!msg) return utils::Fail(utils::Errorf("the server's answer is not JSON: %w", msg.error()));
    Deliver(*msg);
  }
  return {};
}

void StreamableHTTPTransport::Close() {
  // The exchange lets one caller through; a second, such as the destructor after an explicit
  // Close, returns at once, so `on_closed_` is called at most once.
  if (closed_.exchange(true)) return;
  std::string sid;
  {
    std::lock_guard lk(mu_);
    sid = session_id_;
  }
  if (!sid.empty()) {
    detail::HttpCall call;
    call.method = "DELETE";
    call.url = opts_.url;
    call.headers = opts_.headers;
    call.headers.emplace_back("Mcp-Session-Id", sid);
    {
      std::lock_guard lk(mu_);
      if (!protocol_version_.empty()) call.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    }
    // With the default connect timeout of 10000 ms the minimum is 3000 ms, so a silent server does
    // not hold up closing for long.
    call.connect_timeout = std::min(opts_.connect_timeout, kDeleteTimeout);
    call.timeout = kDeleteTimeout;
    (void)detail::Perform(call);  // the server may not support ending sessions
  }
  // Runs on the closing thread, possibly from the destructor, so what the handler refers to must
  // still be alive then.
  if (on_closed_) on_closed_(utils::Error("transport closed"));
}

}  // namespace mcpclient
