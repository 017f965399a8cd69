// Where one item of a market test stands. The words are the ones stored in
// its row and sent to the page.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace model {

enum class MarketTestStatus { kPending, kDownloading, kRunning, kSuccess, kFailed };

namespace market_test_status_detail {
inline constexpr std::array<std::string_view, 5> kWords = {"pending", "downloading", "running", "success", "failed"};
}  // namespace market_test_status_detail

constexpr std::string_view Format(MarketTestStatus s) {
  return market_test_status_detail::kWords[static_cast<size_t>(s)];
}

constexpr std::optional<MarketTestStatus> ParseMarketTestStatus(std::string_view word) {
  for (size_t i = 0; i < market_test_status_detail::kWords.size(); ++i)
    if (market_test_status_detail::kWords[i] == word) return static_cast<MarketTestStatus>(i);
  return std::nullopt;
}

constexpr bool IsEnded(MarketTestStatus s) { return s == MarketTestStatus::kSuccess || s == MarketTestStatus::kFailed; }

// Claimed by the processor and not ended.
constexpr bool IsUnderWay(MarketTestStatus s) {
  return s == MarketTestStatus::kDownloading || s == MarketTestStatus::kRunning;
}

}  // namespace model
