// One HTTP exchange through libcurl for the SSE and streamable-HTTP
// transports: the body can be streamed as it arrives and the exchange
// stopped from outside, which the SSE stream and cancelled calls need.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace mcpclient::detail {

// How much of a failed answer's body an error message quotes.
inline constexpr size_t kErrorBodyLimit = 512;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpHead {
  long status = 0;
  Headers headers;  // names lower-case
  std::string Header(std::string_view name) const;
  // The media type without parameters, lower-case ("text/event-stream").
  std::string MediaType() const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::chrono::milliseconds> timeout;  // none: until done or stopped
  // Polled during the exchange (about every second while idle, and with
  // every chunk); true stops it.
  std::function<bool()> should_stop;
  // When set, body bytes go here instead of into the answer; false stops.
  std::function<bool(const HttpHead& head, std::string_view chunk)> on_body;
};

struct HttpAnswer {
  HttpHead head;
  std::string body;
};

// A transport failure is an error; any HTTP status is an answer. A stopped
// exchange fails with an error of kind Canceled.
utils::Result<HttpAnswer> Perform(const HttpCall& call);

// True for an absolute http or https URL that libcurl can parse.
bool IsHttpURL(const std::string& url);
// `ref` resolved against `base`.
utils::Result<std::string> ResolveURL(const std::string& base, const std::string& ref);
// "scheme://host:port", the port spelled out even when it is the default.
utils::Result<std::string> Origin(const std::string& url);

}  // namespace mcpclient::detail
