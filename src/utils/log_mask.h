// Outside text as logs may show it: whatever a caller chose is cut short
// and escaped, and a sign-in link's token and a market link's share key
// are secrets, while the rest of the link helps a reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// Text a caller chose, as a log line shows it: its first `max_bytes`
// bytes, double-quoted with quotes, backslashes and control characters
// escaped, and "..." after the quote when it was cut.
std::string QuoteCut(std::string_view s, std::size_t max_bytes = 256);

// The longest deep link the program takes; no link it makes comes near,
// and a longer one is refused where it enters.
inline constexpr std::size_t kMaxDeepLinkBytes = 4096;

// Values of the query parameters "shareKey" and "share_key" become "***".
std::string HideShareKeys(std::string url);

// "velkhub://token/<token>..." becomes "velkhub://token/***" and
// "velkhub://market/t/<id>/<share key>..." keeps only "velkhub://market/t/<id>/***";
// share keys in the query are hidden too. Scheme and host in any letter case.
// Escapes in the scheme's host and path are decoded first (at most 8
// times, as the UI does), so every spelling of a token link comes out as
// "<scheme>://token/***"; a link still encoded after that comes out as
// "<scheme>://***". Linear in the link's length.
std::string MaskDeepLink(std::string_view url);
// True for a sign-in link (or text carrying one) in any spelling that
// MaskDeepLink masks, and for a link still encoded after 8 decodings.
bool IsTokenDeepLink(std::string_view url);
// A deep link as a log line shows it: masked, then cut and quoted like any
// text a caller chose.
std::string LoggedDeepLink(std::string_view url);

}  // namespace utils
