#include "utils/log_mask.h"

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

std::string MaskDeepLink(std::string_view url) {
  const std::string lower = Lower(url);
  if (auto at = lower.find("://token/"); at != std::string::npos)
    return std::string(url.substr(0, at + 9)) + "***";
  std::string out(url);
  if (auto at = lower.find("://market/"); at != std::string::npos) {
    // market/<kind>/<id>/<share key>: the fourth segment on is the secret.
    size_t pos = at + 3;
    for (int segment = 0; segment < 3 && pos != std::string::npos; ++segment) {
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
