// Links as logs may show them: a sign-in link's token and a market link's
// share key are secrets, the rest of the link helps a reader.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Values of the query parameters "shareKey" and "share_key" become "***".
std::string HideShareKeys(std::string url);

// "velkhub://token/<token>..." becomes "velkhub://token/***" and
// "velkhub://market/t/<id>/<share key>..." keeps only "velkhub://market/t/<id>/***";
// share keys in the query are hidden too. Scheme and host in any letter case.
// Escapes in the scheme's host and path are decoded first, so every
// spelling of a token link comes out as "<scheme>://token/***".
std::string MaskDeepLink(std::string_view url);
// True for a sign-in link (or text carrying one) in any spelling that
// MaskDeepLink masks.
bool IsTokenDeepLink(std::string_view url);

}  // namespace utils
