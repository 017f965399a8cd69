/*
 * Cuts the raw text of single values out of JSON text and puts JSON-RPC answers together around
 * such text. A small scanner finds where a value ends without converting it, which lets IdText
 * return a request's id as it was sent. Success and Failure paste that id text in unescaped, so it
 * must already be JSON.
 */
#include "mcp/server/jsonrpc.h"

#include <cmath>
#include <cstring>

namespace mcp::jsonrpc {
namespace {

size_t SkipSpace(std::string_view s, size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  return p;
}

// The end of the value that starts at p (after blanks).
size_t SkipValue(std::string_view s, size_t p) {
  p = SkipSpace(s, p);
  if (p >= s.size()) return p;
  if (s[p] == '"') {
    for (++p; p < s.size(); ++p) {
      // Steps over the escaped character too, so the quote in "a\"b" doesn't end the string.
      if (s[p] == '\\')
        ++p;
      else if (s[p] == '"')
        return p + 1;
    }
    return s.size();
  }
  if (s[p] == '{' || s[p] == '[') {
    // One counter serves braces and brackets alike, which is enough for valid JSON. Strings are
    // skipped whole, so the brace inside {"a":"}"} is not counted.
    int depth = 0;
    while (p < s.size()) {
      char c = s[p];
      if (c == '"') {
        p = SkipValue(s, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return p + 1;
      ++p;
    }
    return s.size();
  }
  while (p < s.size() && !std::strchr(",}] \t\r\n", s[p])) ++p;
  return p;
}

}  // namespace

std::optional<std::string_view> MemberText(std::string_view text, std::string_view key) {
  size_t p = SkipSpace(text, 0);
  if (p >= text.size() || text[p] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  ++p;
  while (true) {
    p = SkipSpace(text, p);
    if (p >= text.size() || text[p] != '"') break;
    size_t key_start = p;
    p = SkipValue(text, p);
    auto name = utils::ParseJson(text.substr(key_start, p - key_start));
    p = SkipSpace(text, p);
    if (p >= text.size() || text[p] != ':') break;
    p = SkipSpace(text, p + 1);
    size_t value_start = p;
    p = SkipValue(text, p);
    // No early return: a later member of the same name replaces the one found.
    if (name && name->is_string() && name->get_ref<const std::string&>() == key)
      found = text.substr(value_start, p - value_start);
    p = SkipSpace(text, p);
    if (p < text.size() && text[p] == ',') ++p;
  }
  return found;
}

std::vector<std::string_view> ElementTexts(std::string_view text) {
  std::vector<std::string_view> out;
  size_t p = SkipSpace(text, 0);
  if (p >= text.size() || text[p] != '[') return out;
  ++p;
  while (true) {
    p = SkipSpace(text, p);
    if (p >= text.size() || text[p] == ']') break;
    size_t start = p;
    p = SkipValue(text, p);
    // Nothing was consumed, as at the comma in "[,", so going on could loop without end.
    if (p == start) break;
    out.push_back(text.substr(start, p - start));
    p = SkipSpace(text, p);
    if (p < text.size() && text[p] == ',') ++p;
  }
  return out;
}

std::string IdText(const utils::Json& message, std::string_view raw_message) {
  if (!message.is_object() || !message.contains("id")) return "null";
  const auto& id = message["id"];
  if (id.is_number() || id.is_string()) {
    // Byte for byte, unless the text had to be mended on reading.
    if (auto raw = MemberText(raw_message, "id"); raw && (id.is_number() || utils::ValidUtf8(*raw) == *raw))
      return std::string(*raw);
  }
  return utils::DumpJson(id);
}

bool IsRequestId(const utils::Json& id) {
  if (id.is_string() || id.is_number_integer()) return true;
  if (!id.is_number_float()) return false;
  const double v = id.get<double>();
  // Infinities are ruled out first, since truncating one gives it back unchanged; 7.0 passes and
  // 7.5 does not.
  return std::isfinite(v) && std::trunc(v) == v;
}

std::string Success(std::string_view id_text, const utils::Json& result) {
  std::string out = "{\"id\":";
  out += id_text;
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += utils::DumpJson(result);
  out += '}';
  return out;
}

std::string Failure(std::string_view id_text, int code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":" + std::to_string(code) + ",\"data\":null,\"message\":";
  // Written out as a JSON string so that quotes and control characters in the message are escaped.
  out += utils::DumpJson(utils::Json(std::string(message)));
  out += "},\"id\":";
  out += id_text;
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

}  // namespace mcp::jsonrpc
