// A ceiling on bytes that many holders draw from: the hub's send queues,
// read buffers and the work its clients have in flight. Each holder keeps a
// small floor of its own outside the cap, so a quiet holder goes on while
// busy ones have drawn everything; past its floor it takes from here or is
// refused. Lock-free: takes and gives are single atomic steps.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "utils/memory.h"

namespace utils {

class ByteCap {
 public:
  explicit ByteCap(size_t cap) : cap_(cap) {}
  ByteCap(const ByteCap&) = delete;
  ByteCap& operator=(const ByteCap&) = delete;

  // All or nothing.
  bool TryTake(size_t n) {
    if (n == 0) return true;
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (used + n > peak && !peak_.compare_exchange_weak(peak, used + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  // Past the cap if need be: for bytes that exist already.
  void Force(size_t n) {
    const size_t used = used_.fetch_add(n, std::memory_order_relaxed) + n;
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
    }
  }
  void Give(size_t n) {
    if (n) used_.fetch_sub(n, std::memory_order_relaxed);
    // What was drawn is being freed: large blocks go back to the system.
    if (n >= kLargeFreeBytes) ReleaseFreedMemory();
  }

  // Holders with work in flight, for the one that may go on past the cap
  // when none has: a holder counts itself from its first item in flight
  // to its last, so that all waiting on each other is never possible.
  void AddBusy() { busy_.fetch_add(1, std::memory_order_relaxed); }
  void EndBusy() { busy_.fetch_sub(1, std::memory_order_relaxed); }
  // Counts the caller busy when no one is; false otherwise.
  bool TryBusyAlone() {
    size_t none = 0;
    return busy_.compare_exchange_strong(none, 1, std::memory_order_relaxed);
  }

  size_t Cap() const { return cap_; }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Free() const { return cap_ - std::min(cap_, Used()); }
  // The most ever drawn at once.
  size_t Peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> busy_{0};
};

// What one holder has drawn from a cap beyond its own floor. Not locked:
// its owner serialises calls.
class ByteDraw {
 public:
  ByteDraw(ByteCap* cap, size_t floor) : cap_(cap), floor_(floor) {}
  ~ByteDraw() { Set(0); }
  ByteDraw(const ByteDraw&) = delete;
  ByteDraw& operator=(const ByteDraw&) = delete;

  // Makes the holder's bytes `held`; false (nothing changed) when the cap
  // can't cover the rise. Falling never fails.
  bool Set(size_t held) {
    if (!cap_) return true;
    const size_t want = held > floor_ ? held - floor_ : 0;
    if (want > drawn_) {
      if (!cap_->TryTake(want - drawn_)) return false;
    } else {
      cap_->Give(drawn_ - want);
    }
    drawn_ = want;
    return true;
  }
  // As Set, past the cap if need be.
  void Force(size_t held) {
    if (!cap_) return;
    const size_t want = held > floor_ ? held - floor_ : 0;
    if (want > drawn_)
      cap_->Force(want - drawn_);
    else
      cap_->Give(drawn_ - want);
    drawn_ = want;
  }
  ByteCap* Cap() const { return cap_; }
  // Whether holding `held` bytes would fit now (a guess: others draw too).
  bool Fits(size_t held) const {
    if (!cap_) return true;
    const size_t want = held > floor_ ? held - floor_ : 0;
    return want <= drawn_ || want - drawn_ <= cap_->Free();
  }

 private:
  ByteCap* const cap_;
  const size_t floor_;
  size_t drawn_ = 0;
};

}  // namespace utils
