/*
 * Latches a flag once, then wakes blocked waiters and runs the registered callbacks; one
 * registered after the firing runs at once inside OnFire.
 */
#include "terminal/session/signal.h"

#include <vector>

namespace session {

void Signal::Fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Moved out so that a callback can call Forget on this signal without deadlocking on mu_.
    for (auto& [id, fn] : watchers_) run.push_back(std::move(fn));
    watchers_.clear();
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Signal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return fired_; });
}

std::uint64_t Signal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      watchers_.emplace(++next_id_, std::move(fn));
      return next_id_;
    }
  }
  fn();
  // Watcher ids start at 1, so forgetting 0 does nothing.
  return 0;
}

void Signal::Forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

}  // namespace session
