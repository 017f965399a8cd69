/*
 * Holds waiting deep links for a single drain at a time: Push tells its caller when to start one,
 * and Next ends it by returning nullopt, both deciding under the same mutex.
 */
#include "desktop/deeplink/deep_link_queue.h"

#include <algorithm>

namespace desktop {

DeepLinkQueue::Pushed DeepLinkQueue::Push(std::string url, bool sign_in) {
  std::lock_guard lock(mu_);
  Pushed out;
  if (sign_in) {
    auto waiting = std::find_if(links_.begin(), links_.end(), [](const Entry& e) { return e.sign_in; });
    if (waiting != links_.end()) {
      out.dropped = std::move(waiting->url);
      links_.erase(waiting);
    }
  } else if (others_ >= max_other_) {
    out.dropped = std::move(url);
    return out;
  } else {
    ++others_;
  }
  links_.push_back({std::move(url), sign_in});
  out.start_drain = !draining_;
  draining_ = true;
  return out;
}

std::optional<std::string> DeepLinkQueue::Next() {
  std::lock_guard lock(mu_);
  if (links_.empty()) {
    // Cleared under the lock that saw the queue empty, so no link can slip in unseen.
    draining_ = false;
    return std::nullopt;
  }
  Entry e = std::move(links_.front());
  links_.pop_front();
  if (!e.sign_in) --others_;
  return std::move(e.url);
}

}  // namespace desktop
