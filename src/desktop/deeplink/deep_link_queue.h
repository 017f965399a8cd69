// The deep links waiting for the one worker that handles them, in arrival
// order. Any local process may post links, so the queue is bounded; a
// sign-in link has a place of its own, so a flood of other links never
// takes the user's sign-in with it. When full, a new link other than a
// sign-in link is dropped; a new sign-in link takes the place of a waiting
// one (the newest is the one the user means).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace desktop {

class DeepLinkQueue {
 public:
  explicit DeepLinkQueue(std::size_t max_other_links) : max_other_(max_other_links) {}

  struct Pushed {
    std::optional<std::string> dropped;  // the link that found no place, new or replaced
    bool start_drain = false;            // no worker is draining: start one
  };
  Pushed Push(std::string url, bool sign_in);

  // The next link; nullopt once the queue is empty, and the caller's drain
  // ends with it (the next Push asks for a new one).
  std::optional<std::string> Next();

 private:
  struct Entry {
    std::string url;
    bool sign_in;
  };
  const std::size_t max_other_;
  std::mutex mu_;
  std::deque<Entry> links_;
  std::size_t others_ = 0;
  bool draining_ = false;
};

}  // namespace desktop
