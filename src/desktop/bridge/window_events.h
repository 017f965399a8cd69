// Events bound for the window's script, waiting for the UI thread. One
// wake-up of the UI thread takes them all, and the queue is bounded: when
// full, the oldest progress event ("step-update", of which a later one tells
// the same story) gives way, and without one the new event is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

class WindowEventQueue {
 public:
  explicit WindowEventQueue(size_t max_events = 1024, size_t max_bytes = 8u << 20)
      : max_events_(max_events ? max_events : 1), max_bytes_(max_bytes) {}

  // True when the caller must schedule a Take on the UI thread (none is
  // pending yet).
  bool Push(std::string name, std::string script) {
    std::lock_guard lock(mu_);
    while (Full(script.size())) {
      if (!DropOldestProgress()) {
        ++dropped_;
        return false;
      }
    }
    bytes_ += script.size();
    events_.push_back({std::move(name), std::move(script)});
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
  }

  // Everything queued, in order; the next Push schedules again.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(events_.size());
    for (auto& e : events_) out.push_back(std::move(e.second));
    events_.clear();
    bytes_ = 0;
    scheduled_ = false;
    return out;
  }

  size_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  bool Full(size_t more) const {
    if (events_.empty()) return false;
    return events_.size() >= max_events_ || (max_bytes_ > 0 && bytes_ + more > max_bytes_);
  }
  bool DropOldestProgress() {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first != "step-update") continue;
      bytes_ -= it->second.size();
      events_.erase(it);
      ++dropped_;
      return true;
    }
    return false;
  }

  const size_t max_events_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> events_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool scheduled_ = false;
};

}  // namespace desktop
