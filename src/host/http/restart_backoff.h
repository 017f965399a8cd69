// The wait before the serve loop listens again after an unexpected end:
// 1 s, doubled after each failed attempt, at most 30 s, and back to 1 s
// once the server serves again.
#pragma once

#include <algorithm>
#include <chrono>

namespace host {

class RestartBackoff {
 public:
  static constexpr std::chrono::seconds kInitial{1};
  static constexpr std::chrono::seconds kMax{30};

  std::chrono::seconds Current() const { return current_; }
  void Grow() { current_ = std::min(current_ * 2, kMax); }
  void Reset() { current_ = kInitial; }

 private:
  std::chrono::seconds current_ = kInitial;
};

}  // namespace host
