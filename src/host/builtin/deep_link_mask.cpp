/*
 * Finds the earliest place where a login token may begin and cuts the link there; a link without
 * one comes back unchanged.
 */
#include "host/builtin/deep_link_mask.h"

#include <algorithm>

#include "host/http/headers.h"
#include "host/http/request.h"
#include "utils/text.h"

namespace service {

std::string MaskDeepLink(std::string_view url) {
  size_t cut = std::string_view::npos;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    const size_t host = sep + 3;
    const size_t slash = url.find('/', host);
    if (slash != std::string_view::npos) {
      // "%74oken" reaches the token handling as "token".
      auto name = Unescape(url.substr(host, slash - host), false);
      if (name && EqualFold(*name, "token")) cut = slash + 1;
    }
  }
  // This search covers the whole link, nested ones included; "://token/" is 9 characters, so the
  // slash stays.
  if (size_t at = utils::Lower(url).find("://token/"); at != std::string::npos) cut = std::min(cut, at + 9);
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "***";
}

}  // namespace service
