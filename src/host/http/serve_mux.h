// The route table of the local HTTP server. Paths match exactly and with
// letter case; "/" takes every path no other route claims. A path that is
// not in clean form is redirected to its clean form first, so a route never
// sees "//", "." or "..".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "host/http/handler_func.h"

namespace host {

class ServeMux {
 public:
  // Registering a path twice is a programming error; the first such path
  // is kept in Duplicate() and the server refuses to start.
  void HandleFunc(std::string pattern, HandlerFunc handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  const std::string& Duplicate() const { return duplicate_; }

 private:
  std::unordered_map<std::string, HandlerFunc> routes_;
  std::string duplicate_;
};

// The clean form of a URL path: rooted, no empty, "." or ".." elements,
// a trailing slash kept.
std::string CleanPath(std::string_view p);

}  // namespace host
