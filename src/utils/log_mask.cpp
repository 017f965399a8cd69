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

// The host as the link parser reads it: escapes decoded, in lower case, so
// that "%74oken" is known for the token link it is.
std::string DecodedHost(std::string_view host) {
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += host[i];
    }
  }
  return Lower(out);
}

}  // namespace

std::string MaskDeepLink(std::string_view url) {
  const std::string lower = Lower(url);
  size_t cut = std::string::npos;
  std::string host;
  size_t path = std::string::npos;
  if (size_t sep = lower.find("://"); sep != std::string::npos) {
    const size_t begin = sep + 3;
    path = lower.find_first_of("/?#", begin);
    host = DecodedHost(std::string_view(url).substr(begin, (path == std::string::npos ? url.size() : path) - begin));
    if (host == "token" && path != std::string::npos && url[path] == '/') cut = path + 1;
  }
  // A token link carried inside another link's text.
  if (auto at = lower.find("://token/"); at != std::string::npos) cut = std::min(cut, at + 9);
  if (cut != std::string::npos) return std::string(url.substr(0, cut)) + "***";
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
