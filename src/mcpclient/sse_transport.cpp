/*
 * Start launches a reading thread that holds one GET open, then blocks until the stream has named
 * the endpoint, has ended, or the context is done. Send copies that endpoint and posts the message
 * on the caller's thread, while the server's messages reach the handler from the reading thread.
 * `mu_` guards the endpoint and the stream's end, which Stream sets and Start and Send read. The
 * handlers are stored without a lock, so they have to be set before Start.
 */
#include "mcpclient/sse_transport.h"

#include "mcpclient/sse_parser.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace mcpclient {

namespace {
// Posting a message only hands it over; the answer comes on the stream.
constexpr std::chrono::milliseconds kPostTimeout{30000};
// A POST's own answer says no more than "accepted": past this it is a
// server misbehaving, and the exchange is ended.
constexpr size_t kPostAnswerLimit = 64u << 10;
}  // namespace

SSETransport::~SSETransport() { Close(); }

void SSETransport::SetHandlers(MessageHandler on_message, ClosedHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
}

utils::Result<void> SSETransport::Start(const Context& ctx) {
  if (!detail::IsHttpURL(opts_.url)) return utils::Fail(utils::Format("invalid URL %q", opts_.url));
  {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return utils::Fail("SSE transport already started");
  }
  VELK_ASSIGN_OR_RETURN(thread_, utils::StartThread("mcp-sse-read", [this] { Stream(); }));
  std::unique_lock lk(mu_);
  while (!endpoint_ && !stream_ended_) {
    if (ctx.Done()) {
      // Stream takes `mu_` to record its end and Close joins it, so joining with the lock held
      // would deadlock.
      lk.unlock();
      Close();
      return utils::Fail(ctx.Err());
    }
    // Nothing signals `cv_` when the context ends, so the wait is cut into 50 ms steps to look at
    // it again.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  if (endpoint_) return {};
  utils::Error why = stream_error_.value_or(utils::Error("SSE stream ended before naming its endpoint"));
  lk.unlock();
  Close();
  return utils::Fail(why);
}

void SSETransport::Stream() {
  detail::HttpCall call;
  call.method = "GET";
  call.url = opts_.url;
  call.headers = opts_.headers;
  call.headers.emplace_back("Accept", "text/event-stream");
  call.headers.emplace_back("Cache-Control", "no-cache");
  call.connect_timeout = opts_.connect_timeout;
  call.should_stop = [this] { return stop_.load(); };

  SSEParser parser;
  std::optional<utils::Error> failure;
  std::string error_body;
  call.on_body = [&](const detail::HttpHead& head, std::string_view chunk) {
    if (head.status != 200) {
      // Keeps at most kErrorBodyLimit bytes over all chunks; the inner min stops the subtraction
      // from wrapping.
      error_body.append(
          chunk.substr(0, detail::kErrorBodyLimit - std::min(detail::kErrorBodyLimit, error_body.size())));
      return true;
    }
    const bool fits = parser.Feed(chunk, [&](const SSEEvent& ev) {
      if (ev.event == "endpoint") {
        auto url = detail::ResolveURL(opts_.url, ev.data);
        auto a = detail::Origin(opts_.url);
        auto b = url ? detail::Origin(*url) : a;
        std::lock_guard lk(mu_);
        // The first endpoint stands; later ones are ignored.
        if (endpoint_) return;
        // The endpoint must stay on the server we connected to; otherwise
        // our messages (and headers) would go wherever the stream says.
        if (!url || !a || !b || *a != *b) {
          failure = utils::Error(utils::Format("SSE endpoint %q is not on %q", ev.data, opts_.url));
          // Start wakes but sees neither an endpoint nor an end yet, so it goes on waiting until
          // Stream has stored the reason below.
          stop_ = true;
        } else {
          endpoint_ = *url;
        }
        cv_.notify_all();
        return;
      }
      if (ev.event != "message") return;
      auto msg = utils::ParseJson(ev.data);
      if (!msg) {
        utils::Logf("[MCPClient] ignoring an SSE message that is not JSON: %v", msg.error());
        return;
      }
      // Runs on the reading thread with `mu_` free, so the handler can call Send, but nothing more
      // is read until it returns.
      if (on_message_) on_message_(*msg);
    });
    if (!fits) {
      failure = utils::Error(utils::Format("SSE stream: an event exceeds %d bytes", parser.MaxBytes()));
      return false;
    }
    return true;
  };

  auto answer = detail::Perform(call);
  utils::Error why("SSE stream closed");
  // The specific reason goes first, as a refused endpoint or an oversized event also ends the call
  // early; after a plain Close the default text stays.
  if (failure)
    why = *failure;
  else if (!answer && !stop_)
    why = answer.error();
  else if (answer && answer->head.status != 200)
    why = utils::Error(utils::Format("SSE stream: HTTP status %d: %s", answer->head.status, error_body));
  {
    std::lock_guard lk(mu_);
    stream_ended_ = true;
    stream_error_ = why;
  }
  cv_.notify_all();
  if (on_closed_) on_closed_(why);
}

utils::Result<void> SSETransport::Send(const utils::Json& message, const Context& ctx) {
  std::string endpoint;
  {
    std::lock_guard lk(mu_);
    if (!endpoint_) return utils::Fail("SSE transport not started");
    if (stream_ended_)
      return utils::Fail(utils::Errorf("SSE stream closed: %w", stream_error_.value_or(utils::Error("closed"))));
    endpoint = *endpoint_;
  }
  detail::HttpCall call;
  call.method = "POST";
  call.url = endpoint;
  call.headers = opts_.headers;
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = utils::DumpJson(message, utils::DumpOptions{-1, false});
  call.connect_timeout = opts_.connect_timeout;
  call.timeout = kPostTimeout;
  // The shorter limit wins: 5 s left on the context gives 5 s, 45 s left keeps the 30 s of
  // kPostTimeout.
  if (auto left = ctx.Remaining(); left && *left < *call.timeout)
    call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
  call.should_stop = [this, &ctx] { return stop_.load() || ctx.Done(); };
  // Only the start is kept, for an error's text.
  std::string body;
  size_t received = 0;
  call.on_body = [&](const detail::HttpHead&, std::string_view chunk) {
    received += chunk.size();
    if (body.size() < detail::kErrorBodyLimit) body.append(chunk.substr(0, detail::kErrorBodyLimit - body.size()));
    return received <= kPostAnswerLimit;
  };
  auto answer = detail::Perform(call);
  // Looked at before the call's own result, so that ending it from on_body is reported as the size
  // limit.
  if (received > kPostAnswerLimit)
    return utils::Fail(utils::Format("SSE message endpoint: answer larger than %d bytes", kPostAnswerLimit));
  if (!answer) {
    if (ctx.Done()) return utils::Fail(ctx.Err());
    return utils::Fail(answer.error());
  }
  if (answer->head.status < 200 || answer->head.status >= 300)
    return utils::Fail(utils::Format("HTTP status %d: %s", answer->head.status, body));
  return {};
}

void SSETransport::Close() {
  stop_ = true;
  // A handler runs on the reading thread, which can't join itself; from there Close only sets the
  // flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mcpclient
