#include "utils/log_mask.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "utils/format.h"
#include "utils/text.h"

namespace utils {

std::string HideShareKeys(std::string url) {
  for (const std::string key : {"shareKey=", "share_key="}) {
    size_t pos = 0;
    while ((pos = url.find(key, pos)) != std::string::npos) {
      const bool starts_param = pos > 0 && (url[pos - 1] == '?' || url[pos - 1] == '&');
      pos += key.size();
      if (!starts_param) continue;
      const size_t end = url.find('&', pos);
      url.replace(pos, (end == std::string::npos ? url.size() : end) - pos, "***");
    }
  }
  return url;
}

namespace {

// The UI stops decoding here too: a link still encoded after 8 passes is
// not one it opens.
constexpr int kMaxDecodings = 8;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One pass over the text; whether it decoded anything.
bool DecodeOnce(std::string& text) {
  std::string next;
  next.reserve(text.size());
  bool changed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size() && (hi = HexDigit(text[i + 1])) >= 0 &&
        (lo = HexDigit(text[i + 2])) >= 0) {
      next += static_cast<char>(hi * 16 + lo);
      i += 2;
      changed = true;
    } else {
      next += text[i];
    }
  }
  text = std::move(next);
  return changed;
}

// Escapes decoded until nothing changes, in lower case, so that "%74oken"
// (or "%2574oken") is known for the token link it is; nullopt when the
// text still changes after the last pass allowed.
std::optional<std::string> Decoded(std::string_view text) {
  std::string out(text);
  for (int pass = 0; pass < kMaxDecodings; ++pass)
    if (!DecodeOnce(out)) return Lower(out);
  std::string probe = out;
  if (DecodeOnce(probe)) return std::nullopt;
  return Lower(out);
}

// The link's host and path up to "?" or "#", decoded, without leading
// slashes: "token/..." for a sign-in link however it is spelled.
std::optional<std::string> DecodedTarget(std::string_view url, size_t begin) {
  auto target = Decoded(url.substr(begin, url.find_first_of("?#", begin) - begin));
  if (target) target->erase(0, target->find_first_not_of("/\\"));
  return target;
}

enum class LinkKind { kOther, kToken, kTooDeep };

LinkKind KindOf(std::string_view url, size_t sep) {
  if (sep == std::string::npos) return LinkKind::kOther;
  auto target = DecodedTarget(url, sep + 3);
  if (!target) return LinkKind::kTooDeep;
  return target->starts_with("token/") ? LinkKind::kToken : LinkKind::kOther;
}

}  // namespace

std::string QuoteCut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return Quote(s);
  return Quote(s.substr(0, max_bytes)) + "...";
}

bool IsTokenDeepLink(std::string_view url) {
  const std::string lower = Lower(url);
  const size_t sep = lower.find("://");
  return KindOf(url, sep) != LinkKind::kOther || lower.find("://token/") != std::string::npos;
}

std::string LoggedDeepLink(std::string_view url) { return QuoteCut(MaskDeepLink(url.substr(0, kMaxDeepLinkBytes))); }

std::string MaskDeepLink(std::string_view url) {
  const std::string lower = Lower(url);
  const size_t sep = lower.find("://");
  // The link's own token, however spelled, is written as the parser reads it.
  switch (KindOf(url, sep)) {
    case LinkKind::kToken:
      return std::string(url.substr(0, sep)) + "://token/***";
    case LinkKind::kTooDeep:
      return std::string(url.substr(0, sep)) + "://***";
    case LinkKind::kOther:
      break;
  }
  // A token link carried inside another link's text.
  if (auto at = lower.find("://token/"); at != std::string::npos) return std::string(url.substr(0, at + 9)) + "***";
  std::string host;
  size_t path = std::string::npos;
  if (sep != std::string::npos) {
    path = lower.find_first_of("/?#", sep + 3);
    host = Decoded(url.substr(sep + 3, (path == std::string::npos ? url.size() : path) - sep - 3)).value_or("");
  }
  std::string out(url);
  if (host == "market" && path != std::string::npos && url[path] == '/') {
    // market/<kind>/<id>/<share key>: the third segment after the host on is the secret.
    size_t pos = path + 1;
    for (int segment = 0; segment < 2 && pos != std::string::npos; ++segment) {
      pos = lower.find_first_of("/?#", pos);
      if (pos != std::string::npos && lower[pos] != '/')
        pos = std::string::npos;
      else if (pos != std::string::npos)
        ++pos;
    }
    if (pos != std::string::npos && pos < out.size()) {
      size_t end = lower.find_first_of("?#", pos);
      out.replace(pos, (end == std::string::npos ? out.size() : end) - pos, "***");
    }
  }
  return HideShareKeys(std::move(out));
}

}  // namespace utils
