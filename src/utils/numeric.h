// Conversions of numbers that arrive from outside, where a plain cast would
// be undefined for a value out of range.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace utils {

// Truncated toward zero and clamped to the int64 range; NaN gives 0.
inline int64_t SaturatingInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace utils
