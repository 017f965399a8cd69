// Outgoing HTTP through libcurl, with bounded connect and total times on
// every call. Used for the cloud, webhooks, the hand-off and downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};
  // Honour proxy variables from the environment (off for loopback calls).
  bool use_env_proxy = true;
  // A fixed proxy for this call ("http://host:port", "socks5://..."); it
  // wins over use_env_proxy.
  std::string proxy;
  // Called with each chunk as it arrives (streaming answers); when set the
  // answer's body stays empty. Return false to stop the transfer.
  std::function<bool(std::string_view chunk)> on_data;
  // Called with the status once an answer's headers are in (again for each
  // answer of a redirect), before its body.
  std::function<void(long status)> on_response;
  // Bounds the body kept in memory (0: no bound): a longer answer fails
  // with "answer larger than N bytes". Not used with on_data.
  std::size_t max_body = 0;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  std::string Header(std::string_view name) const;  // first value, "" when absent
};

// Loads libcurl when first asked (every call does); fails, with the
// loader's own text, when it can't be loaded.
Result<void> HttpClientReady();

// A transport failure (no answer) is an error; any HTTP status is a result.
// A request with a header that fails CheckHeader is never sent.
Result<HttpResponse> HttpDo(const HttpRequest& req);

// A name that is not an HTTP token, or a value with CR, LF or NUL, would end
// the header early and smuggle in lines of the sender's choosing. Fails with
// "invalid header name %q" or "invalid header value for %q" (the name; the
// value, often a secret, is never shown).
Result<void> CheckHeader(std::string_view name, std::string_view value);

}  // namespace utils
