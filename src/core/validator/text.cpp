/*
 * Text helpers for the validators, the largest being a test of whether a string has the form of a
 * request URI. IsRequestUri takes off the scheme, drops the query, splits the authority from the
 * path and passes the pieces to smaller checks for host, port, user info and escapes. Nothing is
 * decoded or changed; the answer is only yes or no.
 */
#include "core/validator/text.h"

#include <cstdint>
#include <string>

namespace validator {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// c must already be a hex digit, as ValidEscapes makes sure; other characters give meaningless
// numbers.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII characters a host may hold unescaped.
bool HostChar(char c) {
  if (IsAlnum(c)) return true;
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return kAllowed.find(c) != std::string_view::npos;
}

// Percent escapes must be complete; in a host they may only stand for
// non-ASCII bytes (or "%25"), and other ASCII must be host characters.
bool ValidEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      // A first digit below 8 means an ASCII byte: in a host "%41" is refused and "%C3" allowed.
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 3;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) return false;
    ++i;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // Only digits are checked, not the range, and a lone ":" passes.
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for after the last
    // "]": "[::1]:80" leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return ValidEscapes(host, true);
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (!IsAlnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(s, false);
}

bool ValidAuthority(std::string_view authority) {
  // The last "@" is the divider, so an earlier one stays in the user info, which allows it.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return ValidHost(authority);
  return ValidHost(authority.substr(at + 1)) && ValidUserinfo(authority.substr(0, at));
}

}  // namespace

std::string JoinValues(std::span<const std::string_view> values) {
  std::string out;
  for (std::string_view v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool OneOf(std::string_view v, std::span<const std::string_view> values) {
  for (std::string_view x : values)
    if (v == x) return true;
  return false;
}

bool IsRequestUri(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  if (s == "*") return true;

  // A scheme is a letter followed by letters, digits, "+", "-" or ".", up
  // to the first ":"; anything else before a ":" means there is none.
  std::string_view scheme, rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = s.substr(0, i);
      rest = s.substr(i + 1);
    }
    break;
  }

  // Either branch drops the query, so its escapes are not checked: "/a?" and "/a?x=%zz" both leave
  // "/a".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') return !scheme.empty();  // opaque, as in "mailto:x"

  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!ValidAuthority(authority)) return false;
  }
  return ValidEscapes(rest, false);
}

}  // namespace validator
