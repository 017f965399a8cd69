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
std::string MaskDeepLink(std::string_view url);

}  // namespace utils
