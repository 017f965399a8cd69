#include "core/secrets/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "core/config/config.h"
#include "core/secrets/secret_mask.h"
#include "utils/text.h"

namespace secrets {

namespace {

using utils::Lower;

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Names whose values never reach the log (compared without case, with "_"
// and "-" ignored).
constexpr std::array<std::string_view, 12> kSecretNames = {"sharekey",    "token",         "apitoken", "plugintoken",
                                                           "accesstoken", "password",      "secret",   "apikey",
                                                           "accesskey",   "authorization", "passwd",   "privatekey"};

std::string Squash(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '_' && c != '-') out += Lower(c);
  return out;
}

bool IsSecretName(std::string_view name) {
  std::string s = Squash(name);
  if (std::find(kSecretNames.begin(), kSecretNames.end(), s) != kSecretNames.end()) return true;
  // refreshToken, loginToken, clientSecret...
  return s.ends_with("token") || s.ends_with("secret") || s.ends_with("password") || s.ends_with("sharekey");
}

// Masks values that follow a secret name and ":" or "=" (quoted or bare).
std::string MaskNamedValues(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (!IsWordChar(in[i]) || (i > 0 && IsWordChar(in[i - 1]))) {
      out += in[i++];
      continue;
    }
    size_t end = i;
    while (end < in.size() && IsWordChar(in[end])) ++end;
    std::string_view name = in.substr(i, end - i);
    out.append(name);
    i = end;
    if (!IsSecretName(name)) continue;
    size_t p = i;
    if (p < in.size() && (in[p] == '"' || in[p] == '\'')) ++p;
    while (p < in.size() && in[p] == ' ') ++p;
    if (p >= in.size() || (in[p] != ':' && in[p] != '=')) continue;
    ++p;
    while (p < in.size() && in[p] == ' ') ++p;
    out.append(in.substr(i, p - i));
    i = p;
    if (i < in.size() && (in[i] == '"' || in[i] == '\'')) {
      char q = in[i];
      size_t close = i + 1;
      while (close < in.size() && in[close] != q) close += in[close] == '\\' ? 2 : 1;
      out += q;
      out += "***";
      if (close < in.size()) out += q;
      i = std::min(close + 1, in.size());
      continue;
    }
    auto bare_end = [&](size_t from) {
      while (from < in.size() && !std::strchr(" \t\r\n,;&}])\"'", in[from])) ++from;
      return from;
    };
    size_t v = bare_end(i);
    // "Authorization: Bearer <token>": the scheme and the token both go.
    std::string scheme = Squash(in.substr(i, v - i));
    if ((scheme == "bearer" || scheme == "basic") && v < in.size() && in[v] == ' ') v = bare_end(v + 1);
    if (v > i) out += "***";
    i = v;
  }
  return out;
}

using utils::ReplaceAll;

// "Bearer <token>" and "velkhub://token/<token>".
void MaskPrefixed(std::string& s, std::string_view prefix) {
  for (size_t p = 0; p < s.size();) {
    auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(p), s.end(), prefix.begin(), prefix.end(),
                          [](char a, char b) { return Lower(a) == Lower(b); });
    if (it == s.end()) return;
    size_t start = static_cast<size_t>(it - s.begin()) + prefix.size();
    size_t end = start;
    while (end < s.size() && !std::strchr(" \t\r\n\"',;&", s[end])) ++end;
    if (end > start && s.compare(start, end - start, "***") != 0) s.replace(start, end - start, "***");
    p = start + 3;
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out = MaskNamedValues(MaskShapedSecrets(text));
  MaskPrefixed(out, "Bearer ");
  MaskPrefixed(out, "velkhub://token/");
  for (const std::string& token : {config::GetPluginToken(), config::GetAPIToken()})
    if (token.size() >= 8) ReplaceAll(out, token, "***");
  return out;
}

std::string RedactURL(std::string_view url, QueryPart query) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::string out(url.substr(0, start));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out += authority;
  if (end == std::string_view::npos) return out;
  std::string_view rest = url.substr(end);
  if (query == QueryPart::kDrop) rest = rest.substr(0, rest.find_first_of("?#"));
  out += rest;
  return out;
}

}  // namespace secrets
