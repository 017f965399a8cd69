/*
 * Cleans the request path, then picks a handler by exact lookup. An unclean path ends in a
 * redirect before any lookup, and the client's next request reaches the route.
 */
#include "host/http/serve_mux.h"

#include <vector>

namespace host {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem == "..") {
      // At the root ".." has nothing to remove, so "/a/../../b" becomes "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  // Only a final slash survives: "/a/b/" keeps it, "/a/." becomes "/a".
  if (p.back() == '/') out += '/';
  return out;
}

void ServeMux::HandleFunc(std::string pattern, HandlerFunc handler) {
  auto [it, inserted] = routes_.emplace(std::move(pattern), std::move(handler));
  // The first handler stays in the table; the path is read from there because `pattern` was moved
  // from.
  if (!inserted && duplicate_.empty()) duplicate_ = it->first;
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string location = clean;
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end()) {
    HTTPError(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

}  // namespace host
