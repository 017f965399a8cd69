// Where one item of a market test stands. The words are the ones stored in
// its row and sent to the page.
#pragma once

#include <optional>
#include <string_view>

#include "utils/enum_words.h"

namespace model {

enum class MarketTestStatus { kPending, kDownloading, kRunning, kSuccess, kFailed };

inline constexpr utils::EnumWords<MarketTestStatus, 5> kMarketTestStatusWords{
    {"pending", "downloading", "running", "success", "failed"}};
static_assert(kMarketTestStatusWords.Complete() &&
              kMarketTestStatusWords.words.size() == std::size_t(MarketTestStatus::kFailed) + 1);

constexpr std::string_view Format(MarketTestStatus s) { return kMarketTestStatusWords.Format(s); }

constexpr std::optional<MarketTestStatus> ParseMarketTestStatus(std::string_view word) {
  return kMarketTestStatusWords.Parse(word);
}

constexpr bool IsEnded(MarketTestStatus s) { return s == MarketTestStatus::kSuccess || s == MarketTestStatus::kFailed; }

// Claimed by the processor and not ended.
constexpr bool IsUnderWay(MarketTestStatus s) {
  return s == MarketTestStatus::kDownloading || s == MarketTestStatus::kRunning;
}

}  // namespace model
