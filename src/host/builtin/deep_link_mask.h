// Deep links are logged with their login token hidden. Shared by the
// desktop's deep-link handling and the route that takes links from a
// second instance.
#pragma once

#include <string>
#include <string_view>

namespace service {

// "velkhub://token/abc" as "velkhub://token/***": everything after the host
// of a link whose host reads "token" as the parser reads it (escapes
// decoded) in any letter case, and after any "://token/" it holds.
std::string MaskDeepLink(std::string_view url);

}  // namespace service
