// The envelope every task and workflow route answers in, the CORS wrapper
// around each route, and the steps every route handler shares: mounting,
// the method check, the decoding of the JSON body into the route's request
// record, the service check and the answer of a bare success or failure.
// The account, cloud, AI and system routes use the same pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/http/handler_func.h"
#include "host/http/serve_mux.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/json_codec.h"

namespace base {

// The body of every answer: {"success", "data", "error"} in that order;
// "data" is left out when the route passes no value, "error" when empty.
// A few routes answer another status, or outside the envelope: `error` as
// plain text (kText), `data` as the whole JSON body, with its type (kJson)
// or for the server to sniff (kUntypedJson), or nothing (kEmpty).
struct Response {
  enum class Form { kEnvelope, kText, kJson, kUntypedJson, kEmpty };
  bool success = false;
  std::optional<utils::Json> data;
  std::string error;
  int status = 200;
  Form body_form = Form::kEnvelope;
  // The envelope's data already written as JSON text, in place of Data:
  // a list of thousands of rows is written row by row, never held whole
  // as a tree.
  std::optional<std::string> data_text = std::nullopt;
};

// Answers {"success":true}: a success that passes no value.
void SendResponse(host::ResponseWriter& w);
// Answers {"success":true,"data":...}; a null value is written as null.
void SendResponse(host::ResponseWriter& w, const utils::Json& data);
// Answers {"success":false,"error":...}; an empty message is left out.
void SendError(host::ResponseWriter& w, std::string_view message);

// Sets the CORS headers on every answer of the route and answers a
// preflight with 204 without calling it.
host::HandlerFunc WithCORS(host::HandlerFunc handler);

// A request's limit in seconds: `fallback` when not positive, and at most
// a day, so that no value overflows once converted.
std::chrono::milliseconds SecondsLimit(int64_t seconds, std::chrono::seconds fallback);

// False after answering "<name> not initialized" when `service` is null.
bool RequireService(host::ResponseWriter& w, const void* service, std::string_view name);

// Answers an operation that returns nothing but its failure.
void Answer(host::ResponseWriter& w, const utils::Result<void>& result);
// Answers a failure, or the value as JSON (records through their ToJson,
// lists as arrays).
template <class T>
void Answer(host::ResponseWriter& w, const utils::Result<T>& result) {
  if (!result) return SendError(w, result.error().What());
  SendResponse(w, utils::EncodeJson(*result));
}

// False after answering 405 "Method not allowed" when the request's method
// is none of `methods`.
bool AllowMethods(host::ResponseWriter& w, const host::Request& r, std::initializer_list<std::string_view> methods);

// Bodies above this size are refused before they are parsed.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

// Reads the first JSON value of the body: "EOF" for an empty body,
// "http: request body too large" above kMaxBodyBytes, the parser's message
// for anything that is not JSON.
utils::Result<utils::Json> ReadBodyJson(const host::Request& r);

// How a route words a body it cannot decode.
enum class DecodeFailure {
  kReaderMessage,  // the JSON reader's own message
  kFixedText,      // "Invalid request body"
  kPlainText,      // "Invalid request body" in plain text, with 400
};
inline constexpr DecodeFailure kFixed = DecodeFailure::kFixedText;
inline constexpr DecodeFailure kReader = DecodeFailure::kReaderMessage;
inline constexpr DecodeFailure kPlain = DecodeFailure::kPlainText;

inline constexpr const char* kInvalidRequestBody = "Invalid request body";

// Decodes the body into a request record whose Read(JsonReader&) names its
// keys; keys are matched without regard to letter case and unknown keys are
// ignored. On failure the error is already answered and false returned;
// a fixed-text failure answers `fixed_text`.
template <class T>
bool DecodeBody(host::ResponseWriter& w, const host::Request& r, T& out, DecodeFailure failure,
                const char* fixed_text = kInvalidRequestBody) {
  auto body = ReadBodyJson(r);
  utils::Result<void> status;
  if (!body) {
    status = std::unexpected(body.error());
  } else {
    utils::JsonReader reader(*body, T::kName, true);
    out.Read(reader);
    status = reader.Done();
  }
  if (status) return true;
  if (failure == DecodeFailure::kPlainText)
    host::HTTPError(w, kInvalidRequestBody, 400);
  else
    SendError(w, failure == DecodeFailure::kFixedText ? std::string(fixed_text) : status.error().What());
  return false;
}

// A request record's optional unsigned id ("categoryId": null or absent
// means none).
using OptionalID = std::optional<uint64_t>;

}  // namespace base
