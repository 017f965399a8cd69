// Bounds on the paging values that reach the run-record and log queries, so
// that a caller can neither ask for every row at once (SQLite reads a
// negative LIMIT as none) nor overflow the row offset.
#pragma once

#include <algorithm>
#include <cstdint>

namespace routes {

inline constexpr int64_t kMaxPageSize = 1000;
inline constexpr int64_t kMaxPage = 1000000;

// Values below 1 become `fallback`, then both are capped.
inline int ClampPage(int64_t page) { return static_cast<int>(page < 1 ? 1 : std::min(page, kMaxPage)); }
inline int ClampPageSize(int64_t size, int fallback) {
  return static_cast<int>(size < 1 ? fallback : std::min(size, kMaxPageSize));
}

}  // namespace routes
