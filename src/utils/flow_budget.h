// What one producer has handed to workers and not yet seen done, bounded in
// jobs and in bytes. A producer over its bound waits in Take, so a client
// that outpaces the work it causes is slowed down at its own door while
// others go on. Each Take gives a ticket that the producer's jobs share; the
// last copy to go gives the room back.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "utils/byte_cap.h"

namespace utils {

class FlowBudget : public std::enable_shared_from_this<FlowBudget> {
 public:
  using Ticket = std::shared_ptr<const void>;

  // Use Make: tickets keep the budget alive. Bytes past `floor` are drawn
  // from `shared` as well, when set.
  static std::shared_ptr<FlowBudget> Make(size_t max_jobs, size_t max_bytes, ByteCap* shared = nullptr,
                                          size_t floor = 0) {
    return std::shared_ptr<FlowBudget>(new FlowBudget(max_jobs, max_bytes, shared, floor));
  }

  // Waits until the producer is under both bounds and the shared cap covers
  // it. With nothing in flight any one item passes its own bounds, however
  // large; past the shared cap it passes only while no producer on the cap
  // has work in flight, so the cap is overdrawn by one item at most and a
  // producer never waits on others that all wait too. A producer that had
  // to wait goes on only once a quarter of its jobs came back, so it takes
  // them in a run instead of being woken for each one.
  Ticket Take(size_t bytes) {
    std::unique_lock lock(mu_);
    ByteCap* shared = draw_.Cap();
    // For a first item: the cap covers it, or it goes alone past the cap.
    auto first_fits = [&] {
      if (!shared || draw_.Set(bytes)) {
        if (shared) shared->AddBusy();
        return true;
      }
      if (!shared->TryBusyAlone()) return false;
      draw_.Force(bytes);
      return true;
    };
    const bool at_once =
        jobs_ == 0 ? first_fits() : jobs_ < max_jobs_ && bytes_ + bytes <= max_bytes_ && draw_.Set(bytes_ + bytes);
    if (!at_once) {
      ++waiting_;
      for (;;) {
        if (jobs_ == 0 && first_fits()) break;
        const bool own = jobs_ > 0 && jobs_ <= resume_jobs_ && bytes_ + bytes <= max_bytes_;
        if (own && draw_.Set(bytes_ + bytes)) break;
        // The shared cap frees room without a word to this budget.
        if (own || jobs_ == 0)
          room_.wait_for(lock, std::chrono::milliseconds(20));
        else
          room_.wait(lock);
      }
      --waiting_;
    }
    ++jobs_;
    bytes_ += bytes;
    // Points at the budget, so that a ticket tests true; it owns nothing.
    return Ticket(static_cast<const void*>(this),
                  [self = shared_from_this(), bytes](const void*) { self->Give(bytes); });
  }

  // The ticket of the work running on this thread, or null: work it hands
  // on (a row for a writer thread) keeps its producer charged with it.
  static Ticket Current() { return current_ ? *current_ : nullptr; }
  // Makes `ticket` the current one for as long as it lives.
  class Charging {
   public:
    explicit Charging(const Ticket& ticket) : previous_(current_) { current_ = &ticket; }
    ~Charging() { current_ = previous_; }
    Charging(const Charging&) = delete;
    Charging& operator=(const Charging&) = delete;

   private:
    const Ticket* previous_;
  };

  size_t Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // Producers waiting for room.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  FlowBudget(size_t max_jobs, size_t max_bytes, ByteCap* shared, size_t floor)
      : max_jobs_(max_jobs ? max_jobs : 1),
        max_bytes_(max_bytes),
        resume_jobs_(max_jobs_ - std::max<size_t>(1, max_jobs_ / 4)),
        draw_(shared, floor) {}

  void Give(size_t bytes) {
    std::lock_guard lock(mu_);
    --jobs_;
    bytes_ -= bytes;
    draw_.Set(bytes_);
    if (jobs_ == 0 && draw_.Cap()) draw_.Cap()->EndBusy();
    if (waiting_ > 0 && jobs_ <= resume_jobs_) room_.notify_all();
  }

  static inline thread_local const Ticket* current_ = nullptr;

  const size_t max_jobs_;
  const size_t max_bytes_;
  const size_t resume_jobs_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t jobs_ = 0;
  size_t bytes_ = 0;
  int waiting_ = 0;
  ByteDraw draw_;  // under mu_
};

}  // namespace utils
