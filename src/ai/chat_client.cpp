/*
 * Turns a chat request into an HTTP POST and the answer back into JSON, whole or chunk by chunk.
 * Complete and Stream both build their request with MakeRequest and run it through utils::HttpDo,
 * whose on_data callback collects or parses the body and stops the transfer by returning false.
 * The callbacks leave their verdict in local variables, which are read after HttpDo returns and
 * before its own result, since a stop made here also ends the exchange early.
 */
#include "ai/chat_client.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/secrets/redact.h"
#include "mcpclient/sse_parser.h"
#include "utils/format.h"
#include "utils/http_client.h"

namespace ai {

using utils::Json;

namespace {

constexpr std::chrono::milliseconds kConnectLimit{10000};
// Kept of an error answer's body to explain the failure.
constexpr size_t kErrorBodyLimit = 4096;

// Trailing slashes go first, so "host/v1" and "host/v1//" both give "host/v1/chat/completions".
std::string Endpoint(const std::string& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/chat/completions";
}

utils::HttpRequest MakeRequest(const ChatClientOptions& o, const Json& body, std::chrono::milliseconds limit,
                               const char* accept) {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = Endpoint(o.base_url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", accept}};
  if (!o.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + o.api_key);
  req.body = utils::DumpJson(body, {-1, false});
  req.timeout = limit;
  // A short overall limit also caps the connect: 3000 ms gives 3000 for both, 60000 ms leaves
  // 10000 to connect.
  req.connect_timeout = std::min(kConnectLimit, limit);
  req.proxy = o.proxy_url;
  return req;
}

// The message an error answer carries ({"error": {"message"}}), else its
// body's start.
utils::Error StatusError(long status, const std::string& body) {
  std::string message = body.substr(0, 512);
  if (auto j = utils::ParseJson(body); j && j->is_object()) {
    // Takes {"error": {"message": "x"}}, {"error": "x"} and a bare {"message": "x"}; other shapes
    // keep the first 512 bytes of the body.
    const Json& err = j->contains("error") ? (*j)["error"] : *j;
    if (err.is_object() && err.contains("message") && err["message"].is_string())
      message = err["message"].get<std::string>();
    else if (err.is_string())
      message = err.get<std::string>();
  }
  return utils::Error(utils::Format("error, status code: %d, message: %s", status, message));
}

// Transport errors name the URL; it must not show what its user-info holds.
utils::Error TransportError(const utils::Error& e, const std::string& url) {
  std::string text = e.What();
  if (auto at = text.find(url); at != std::string::npos) text.replace(at, url.size(), secrets::RedactURL(url));
  // The kind is carried over, so callers can still tell causes apart after the text has changed.
  return utils::Error(text, e.Kind());
}

}  // namespace

ChatClient::ChatClient(ChatClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.base_url.empty()) opts_.base_url = kDefaultChatBaseURL;
}

utils::Result<Json> ChatClient::Complete(const Json& request, std::chrono::milliseconds limit) const {
  utils::HttpRequest req = MakeRequest(opts_, request, limit, "application/json");
  std::string text;
  bool too_large = false;
  req.on_data = [&](std::string_view chunk) {
    // Compares with the room left; text never outgrows the limit, so the subtraction can't wrap.
    // With 10 bytes left, a chunk of 10 fits and one of 11 stops the transfer.
    if (chunk.size() > kAnswerLimit - text.size()) {
      too_large = true;
      return false;
    }
    text.append(chunk);
    return true;
  };
  auto resp = utils::HttpDo(req);
  if (too_large) return utils::Fail(utils::Format("invalid answer: larger than %d bytes", kAnswerLimit));
  if (!resp) return utils::Fail(TransportError(resp.error(), req.url));
  if (resp->status < 200 || resp->status > 299) return utils::Fail(StatusError(resp->status, text));
  auto body = utils::ParseJson(text);
  if (!body) return utils::Fail("invalid answer: not a JSON object");
  if (!body->is_object()) return utils::Fail(utils::TypeMismatch("invalid answer", *body, "an object"));
  return *body;
}

utils::Result<void> ChatClient::Stream(const Json& request, std::chrono::milliseconds limit,
                                       const ChunkHandler& on_chunk, bool* opened) const {
  Json body = request;
  body["stream"] = true;
  utils::HttpRequest req = MakeRequest(opts_, body, limit, "text/event-stream");
  if (opened) *opened = false;
  long status = 0;
  // status stays 0 until an answer begins, which later separates a refused request from a failed
  // connection.
  req.on_response = [opened, &status](long s) {
    status = s;
    if (opened) *opened = s >= 200 && s <= 299;
  };
  // One event holds one chunk: none may be larger than a whole answer.
  mcpclient::SSEParser parser(kAnswerLimit);
  std::string raw;  // the start of the body, for an error answer
  bool done = false;
  std::optional<utils::Error> bad_chunk;
  req.on_data = [&](std::string_view chunk) {
    // Fills up to the cap: with 4000 bytes held, a 500-byte chunk adds 96.
    if (raw.size() < kErrorBodyLimit) raw.append(chunk.substr(0, kErrorBodyLimit - raw.size()));
    // An error answer's body is only kept for its text.
    if (status < 200 || status > 299) return raw.size() < kErrorBodyLimit;
    const bool fits = parser.Feed(chunk, [&](const mcpclient::SSEEvent& ev) {
      // One chunk can hold several events, and those after the end mark or a bad one must not
      // reach on_chunk.
      if (done || bad_chunk) return;
      if (ev.data == "[DONE]") {
        done = true;
        return;
      }
      auto j = utils::ParseJson(ev.data);
      if (!j || !j->is_object()) {
        bad_chunk = utils::Error(utils::Format("invalid stream chunk: %s", ev.data.substr(0, 200)));
        return;
      }
      // An error can arrive inside an accepted stream; it has no HTTP status of its own, so 0 is
      // passed.
      if (j->contains("error")) {
        bad_chunk = StatusError(0, ev.data);
        return;
      }
      on_chunk(*j);
    });
    // The rest of the stream would be lost: the stream failed, it did not end.
    if (!fits && !done && !bad_chunk)
      bad_chunk = utils::Error(utils::Format("invalid stream: an event is larger than %d bytes", parser.MaxBytes()));
    return !done && !bad_chunk;
  };
  auto resp = utils::HttpDo(req);
  // Checked first: a long error body is cut off by on_data itself, and the resulting transport
  // failure would hide the server's message.
  if (status != 0 && (status < 200 || status > 299)) return utils::Fail(StatusError(status, raw));
  if (bad_chunk) return utils::Fail(*bad_chunk);
  // Stopping at "[DONE]" comes back as kCanceled, which here means success.
  if (!resp && done && resp.error().Is(utils::ErrorKind::kCanceled)) return {};
  if (!resp) return utils::Fail(TransportError(resp.error(), req.url));
  if (resp->status < 200 || resp->status > 299) return utils::Fail(StatusError(resp->status, raw));
  return {};
}

utils::Result<void> CheckProxyURL(const std::string& url) {
  CURLU* u = curl_url();
  // The flag admits schemes this libcurl can't fetch; asking for the host next rejects a URL
  // without one.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return utils::Fail(utils::Format("parse %q: %s", secrets::RedactURL(url), curl_url_strerror(rc)));
  return {};
}

}  // namespace ai
