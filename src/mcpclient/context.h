// A deadline and a cancellation signal handed down a chain of calls, so
// that one caller's time limit bounds every network wait and child process
// read beneath it. Copies share state; a child context ends when its parent
// ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "utils/error.h"

namespace mcpclient {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled unless a child is.
  static Context Background();

  // A child that also ends `d` from now (or at the parent's deadline, when
  // that is earlier).
  Context WithTimeout(Clock::duration d) const;
  // A child that can be cancelled on its own.
  Context WithCancel() const;

  // Ends this context and its children; never its parent.
  void Cancel() const;

  bool Done() const;
  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when past); nullopt without one.
  std::optional<Clock::duration> Remaining() const;
  // "context canceled" (Canceled) or "context deadline exceeded" (Timeout);
  // a plain error when the context is not done.
  utils::Error Err() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mcpclient
