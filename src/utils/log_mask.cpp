#include "utils/log_mask.h"

#include <algorithm>
#include <cctype>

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

// Escapes decoded until nothing changes, in lower case, so that "%74oken"
// (or "%2574oken") is known for the token link it is.
std::string Decoded(std::string_view text) {
  std::string out(text);
  for (bool changed = true; changed;) {
    changed = false;
    std::string next;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '%' && i + 2 < out.size() && std::isxdigit(static_cast<unsigned char>(out[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(out[i + 2]))) {
        next += static_cast<char>(std::stoi(out.substr(i + 1, 2), nullptr, 16));
        i += 2;
        changed = true;
      } else {
        next += out[i];
      }
    }
    out = std::move(next);
  }
  return Lower(out);
}

// The link's host and path up to "?" or "#", decoded, without leading
// slashes: "token/..." for a sign-in link however it is spelled.
std::string DecodedTarget(std::string_view url, size_t begin) {
  std::string target = Decoded(url.substr(begin, url.find_first_of("?#", begin) - begin));
  target.erase(0, target.find_first_not_of("/\\"));
  return target;
}

}  // namespace

bool IsTokenDeepLink(std::string_view url) {
  const std::string lower = Lower(url);
  const size_t sep = lower.find("://");
  return (sep != std::string::npos && DecodedTarget(url, sep + 3).starts_with("token/")) ||
         lower.find("://token/") != std::string::npos;
}

std::string MaskDeepLink(std::string_view url) {
  const std::string lower = Lower(url);
  const size_t sep = lower.find("://");
  // The link's own token, however spelled, is written as the parser reads it.
  if (sep != std::string::npos && DecodedTarget(url, sep + 3).starts_with("token/"))
    return std::string(url.substr(0, sep)) + "://token/***";
  // A token link carried inside another link's text.
  if (auto at = lower.find("://token/"); at != std::string::npos) return std::string(url.substr(0, at + 9)) + "***";
  std::string host;
  size_t path = std::string::npos;
  if (sep != std::string::npos) {
    path = lower.find_first_of("/?#", sep + 3);
    host = Decoded(url.substr(sep + 3, (path == std::string::npos ? url.size() : path) - sep - 3));
  }
  std::string out(url);
  if (host == "market" && path != std::string::npos && url[path] == '/') {
    // market/<kind>/<id>/<share key>: the third segment after the host on is the secret.
    size_t pos = path + 1;
    for (int segment = 0; segment < 2 && pos != std::string::npos; ++segment) {
      pos = lower.find_first_of("/?#", pos);
      if (pos != std::string::npos && lower[pos] != '/') pos = std::string::npos;
      else if (pos != std::string::npos) ++pos;
    }
    if (pos != std::string::npos && pos < out.size()) {
      size_t end = lower.find_first_of("?#", pos);
      out.replace(pos, (end == std::string::npos ? out.size() : end) - pos, "***");
    }
  }
  return HideShareKeys(std::move(out));
}

}  // namespace utils
