// The REST client of the cloud service. A caller names a path below the
// base URL and, for a write, a payload; the client adds the language and
// bearer headers, sends the request with bounded time-outs, reads the
// cloud's envelope {"success","data","message","error"} and hands back
// either the decoded "data" or an error that carries the HTTP status
// (0 when no answer arrived). It holds no mutable state: one instance may
// serve any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/auth_provider.h"
#include "utils/error.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/json_codec.h"

namespace cloud {

// A failed call: its text, and the status of the cloud's answer (0 when
// none arrived or the request was never sent).
struct CloudError {
  utils::Error error;
  int status = 0;
  const std::string& What() const { return error.What(); }
};

using CloudResult = std::expected<void, CloudError>;

// Receives the envelope's "data" on success; a failure becomes
// "decode data failed: ...".
using DataDecoder = std::function<utils::Result<void>(const utils::Json& data)>;

// Decodes "data" into a record with ReadJson; a null "data" leaves the
// record untouched.
template <class T>
DataDecoder Into(T& out) {
  return [&out](const utils::Json& data) -> utils::Result<void> {
    if (data.is_null()) return {};
    using utils::ReadJson;
    return ReadJson(data, out);
  };
}

// Builds a multipart/form-data body in memory.
class MultipartWriter {
 public:
  MultipartWriter();
  void WriteField(const std::string& name, const std::string& value);
  void WriteFile(const std::string& field, const std::string& filename, const std::string& content,
                 const std::string& content_type = "application/octet-stream");
  // Writes the closing boundary; later writes are refused.
  void Close();
  // "multipart/form-data; boundary=..."
  std::string FormDataContentType() const;
  const std::string& Body() const { return body_; }

 private:
  void Part(const std::string& disposition, const std::string& content_type, const std::string& content);
  std::string boundary_;
  std::string body_;
  bool closed_ = false;
};

using FormFunc = std::function<utils::Result<void>(MultipartWriter& form)>;

inline constexpr std::size_t kMaxCloudAnswerBytes = 32u << 20;

// Sends `req` and reads at most `cap` bytes of the answer's body. When the
// transfer fails after the answer's status line arrived (it broke off, or
// the body passed the cap), `status` holds that status; otherwise it is 0.
utils::Result<utils::HttpResponse> HttpDoCapped(utils::HttpRequest req, std::size_t cap, long& status);

struct APIClientOptions {
  // The base URL ending in "/api"; unset reads the configuration's.
  std::function<std::string()> base_url;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};
  // Multipart bodies may be large archives.
  std::chrono::milliseconds upload_timeout{600'000};
  // Envelopes are read whole into memory: a larger answer is refused.
  std::size_t max_answer_bytes = kMaxCloudAnswerBytes;
};

class APIClient {
 public:
  // `provider` may be null: no bearer header, and a 401 tells nobody.
  explicit APIClient(AuthProvider* provider = nullptr, APIClientOptions options = {});

  CloudResult Get(const std::string& path, const DataDecoder& into = {}) const;
  // Without a payload the request has no body and no Content-Type.
  CloudResult Post(const std::string& path, const std::optional<utils::Json>& payload,
                   const DataDecoder& into = {}) const;
  CloudResult PostMultipart(const std::string& path, const FormFunc& form, const DataDecoder& into = {}) const;

  // Sends a request the caller built (full URL) with the common headers and
  // returns the answer unread: for answers that are not envelopes, such as
  // downloads. A 401 is reported to the provider. The caller's time-outs
  // are kept.
  utils::Result<utils::HttpResponse> Do(utils::HttpRequest req) const;

  // The base URL followed by `path`.
  std::string URL(const std::string& path) const;
  const APIClientOptions& options() const { return options_; }

 private:
  CloudResult Send(utils::HttpRequest req, const char* verb, bool accept_created, const DataDecoder& into) const;
  // Adds the common headers; an error when the request can't go out.
  std::optional<utils::Error> Prepare(utils::HttpRequest& req) const;

  AuthProvider* provider_;
  APIClientOptions options_;
};

// "zh" is sent as "zh-CN"; other codes as they are.
std::string AcceptLanguage(const std::string& language);
// A query value in the standard form-encoding: unreserved bytes as they
// are, a blank as "+", everything else as %XX.
std::string QueryEscape(std::string_view s);
inline constexpr std::size_t kLogBodyLimit = 2000;
// A body for the log and for error texts: at most kLogBodyLimit bytes, cut
// on a character's edge, then "...(truncated)".
std::string LogBodySnippet(const std::string& body);

}  // namespace cloud
