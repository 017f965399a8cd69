/*
 * Turns a Response into the bytes sent back, and holds the steps a route runs around its handler.
 * A request first meets the wrapper from WithCORS, which sets headers and ends a preflight; after
 * that come the method check, ReadBodyJson and the service check, each of which can end the
 * request with its own answer. What a handler returns goes through Send, and so do the
 * SendResponse, SendError and Answer shortcuts. Nothing is shared between requests; the functions
 * work on the writer and request handed to them.
 */
#include "routes/base/response.h"

#include "routes/base/frame.h"

#include <algorithm>

#include "host/http/local_door.h"
#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "utils/text.h"

namespace base {

namespace {

using utils::Json;

// Deeper bodies would only serve to exhaust the stack of the code that
// walks decoded values.
constexpr int kMaxDepth = 1000;

// Counts open brackets in the raw text, so the limit holds before a parser or tree walker
// recurses. Exactly 1000 nested levels pass; the 1001st opening bracket returns true.
bool TooDeep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Brackets inside a string are data and must not count. A backslash skips the character after
    // it, so the quote in \" does not end the string early.
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Headers must be set before WriteHeader, and the status must be written before the body, so the
// steps below keep that order. The text and status-only forms return early, since they share
// nothing with the JSON path.
void Send(host::ResponseWriter& w, Response r) {
  using Form = Response::Form;
  switch (r.body_form) {
    case Form::kText:
      return host::HTTPError(w, r.error, r.status);
    case Form::kEmpty:
      return w.WriteHeader(r.status);
    case Form::kEnvelope:
    case Form::kJson:
    case Form::kUntypedJson:
      break;
  }
  if (r.body_form != Form::kUntypedJson) w.Header().Set("Content-Type", "application/json");
  // A status of 200 is left implicit; the body write then sends it.
  if (r.status != 200) w.WriteHeader(r.status);
  std::string text;
  // The envelope is built by hand to fix the key order. Error("EOF") grows from {"success":false
  // through ,"error":"EOF" to the closing brace. When both are set, data_text wins over data.
  if (r.body_form == Form::kEnvelope) {
    std::string_view head = r.success ? R"({"success":true)" : R"({"success":false)";
    if (r.data_text) {
      // The envelope is put around the data's own text: a list of
      // thousands of rows is neither copied nor given fresh memory.
      text = std::move(*r.data_text);
      text.insert(0, std::string(head) + R"(,"data":)");
    } else {
      text = head;
      if (r.data) {
        text += R"(,"data":)";
        text += utils::DumpJson(*r.data);
      }
    }
    if (!r.error.empty()) {
      text += R"(,"error":)";
      utils::AppendJsonString(text, r.error);
    }
    text += '}';
  } else {
    // Outside the envelope there is no key to leave out, so a missing value is written as null and
    // the body stays valid JSON.
    text = r.data ? utils::DumpJson(*r.data) : "null";
  }
  text += '\n';
  w.WriteOwned(std::move(text));
}

Response Reply(const utils::Result<void>& result) {
  if (!result) return Error(result.error().What());
  return Ok();
}

// The prefix and element are joined with nothing between them, so the prefix must bring its own
// final slash: "/api/v1/browser/" and "list" give "/api/v1/browser/list".
void Mount(host::ServeMux& mux, std::string_view prefix, std::initializer_list<Entry> routes) {
  for (const auto& route : routes) mux.HandleFunc(std::string(prefix) + route.path, WithCORS(route.handler));
}

void SendResponse(host::ResponseWriter& w) { Send(w, Response{true, std::nullopt, ""}); }

void SendResponse(host::ResponseWriter& w, const Json& data) { Send(w, Response{true, data, ""}); }

void SendError(host::ResponseWriter& w, std::string_view message) {
  Send(w, Response{false, std::nullopt, std::string(message)});
}

// The headers are set before the handler runs, so they are also on its failures, such as a 405 or
// a body that does not decode. The returned function owns the handler it was given.
host::HandlerFunc WithCORS(host::HandlerFunc handler) {
  return [handler = std::move(handler)](host::ResponseWriter& w, const host::Request& r) {
    const std::string origin = r.Header("Origin");
    if (origin.empty()) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Access-Control-Allow-Credentials", "true");
    } else if (host::IsOwnOrigin(origin)) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Access-Control-Allow-Credentials", "true");
    }
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
    w.Header().Set("Access-Control-Allow-Headers",
                   "Accept, Accept-Language, Content-Language, Content-Type, Authorization, X-Requested-With, "
                   "Origin, Cache-Control, Pragma, X-CSRF-Token");
    w.Header().Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Content-Type, Authorization");
    w.Header().Set("Access-Control-Max-Age", "86400");
    // A preflight has to end here: passed on, its OPTIONS method would be answered 405 by a route
    // that takes just GET or POST.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    handler(w, r);
  };
}

bool AllowMethods(host::ResponseWriter& w, const host::Request& r, std::initializer_list<std::string_view> methods) {
  for (auto m : methods)
    if (r.method == m) return true;
  host::HTTPError(w, "Method not allowed", 405);
  return false;
}

// Compares exact names, so HEAD is refused even where GET is allowed. kAnyMethod has no bits set
// and would be refused for every request, which is why the frame skips this call for it.
bool AllowMethods(host::ResponseWriter& w, const host::Request& r, Methods methods) {
  if (((methods & kGet) && r.method == "GET") || ((methods & kPost) && r.method == "POST")) return true;
  host::HTTPError(w, "Method not allowed", 405);
  return false;
}

bool RequireService(host::ResponseWriter& w, const void* service, std::string_view name) {
  if (service) return true;
  Send(w, NotInitialized(name));
  return false;
}

void Answer(host::ResponseWriter& w, const utils::Result<void>& result) {
  if (!result) return SendError(w, result.error().What());
  SendResponse(w);
}

// The tests run from cheapest to dearest, and all of them before parsing: size, blank text, then a
// depth scan over the whole body. A body of exactly 16777216 bytes still passes the first.
utils::Result<Json> ReadBodyJson(const host::Request& r) {
  if (r.body.size() > kMaxBodyBytes) return utils::Fail("http: request body too large", utils::ErrorKind::kInvalid);
  if (utils::IsBlank(r.body)) return utils::Fail("EOF", utils::ErrorKind::kInvalid);
  if (TooDeep(r.body)) return utils::Fail("exceeded max depth", utils::ErrorKind::kInvalid);
  return utils::ParseFirstJson(r.body);
}

// The cap is applied while the value is still in seconds, before the conversion to milliseconds
// multiplies it by 1000. A request for 100000 becomes 86400 seconds, and 0 or -5 gives the
// fallback, which is not capped itself.
std::chrono::milliseconds SecondsLimit(int64_t seconds, std::chrono::seconds fallback) {
  constexpr int64_t kMostSeconds = 24 * 60 * 60;
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::min(seconds, kMostSeconds));
}

}  // namespace base
