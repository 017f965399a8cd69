// One HTTP request as route code sees it: the server has read the whole
// body and decoded the path before any handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/http/headers.h"

namespace host {

struct Request {
  std::string method;     // "GET", as sent
  std::string target;     // the request target as sent ("/a%20b?x=1")
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the part after "?", not decoded
  Headers headers;
  std::string body;
  std::string remote_addr;       // the peer as "ip:port"
  std::uint16_t local_port = 0;  // the port the request came in on; 0: unknown

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, empty when absent.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
};

// Fills `path` and `raw_query` from `target`; false when the path does not
// begin with "/" or holds a malformed escape (the server answers 400).
bool ReadTarget(Request& r);

// "a=1&b=x+y" as decoded pairs in order; a pair with a bad escape or a
// ";" is left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Percent-decoding; nullopt on a malformed escape. With `plus_as_space`
// a "+" stands for a blank, as in query strings.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

}  // namespace host
