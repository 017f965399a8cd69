// How many lines a source may still write: a burst, then one line per
// interval. Lines past it are dropped and counted, and the next line that
// goes learns how many went before it, so the log says so once. Keeps a
// caller without a token from filling a log and rotating its history away.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace utils {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LineBudget(int burst, Clock::duration per_line) : burst_(burst), per_line_(per_line) {}

  struct Grant {
    bool allowed = false;
    std::uint64_t dropped_before = 0;  // set on an allowed line only
  };

  Grant Take(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    // The budget is a point in time: each line moves it on by one interval,
    // and it may run at most `burst` intervals ahead of now.
    if (spent_until_ < now) spent_until_ = now;
    if (spent_until_ + per_line_ > now + burst_ * per_line_) {
      ++dropped_;
      return {};
    }
    spent_until_ += per_line_;
    Grant g{true, dropped_};
    dropped_ = 0;
    return g;
  }

 private:
  const int burst_;
  const Clock::duration per_line_;
  std::mutex mu_;
  Clock::time_point spent_until_{};  // in the past: a full burst at first
  std::uint64_t dropped_ = 0;
};

// While one lives, the lines its thread logs (Log, Logf) count against the
// budget of `source`, a fixed name such as a route's path, never free text
// from a caller: a burst of 30 lines, then one every 5 seconds. The next
// line that goes after a drop is preceded by one saying how many went.
// Set around work that a caller without a token starts.
class LogBudgetScope {
 public:
  explicit LogBudgetScope(std::string source);
  ~LogBudgetScope();
  LogBudgetScope(const LogBudgetScope&) = delete;
  LogBudgetScope& operator=(const LogBudgetScope&) = delete;

 private:
  std::string source_;
  const std::string* outer_;
};

}  // namespace utils
