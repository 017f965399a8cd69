/*
 * Turns the request target into the path and query values that route code reads. ReadTarget splits
 * the target and decodes the path alone; the query stays raw, and each lookup parses it afresh
 * through ParseQuery. Unescape decodes for both.
 */
#include "host/http/request.h"

namespace host {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has i = 0 and size 2, so 2 >= 2 rejects it,
      // while "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ReadTarget(Request& r) {
  // The split comes before decoding, so "%3F" in the path becomes a "?" there and does not start
  // the query.
  auto q = r.target.find('?');
  std::string_view raw_path = std::string_view(r.target).substr(0, q);
  r.raw_query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  auto path = Unescape(raw_path, false);
  if (!raw_path.starts_with('/') || !path) return false;
  r.path = std::move(*path);
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Decoding follows the split at the first "=", so "a=b%26c=d" gives "a" and "b&c=d"; a bare
    // "a" gets an empty value.
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == key) return v;
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == key) out.push_back(std::move(v));
  return out;
}

}  // namespace host
