// A one-shot signal: fired once, for good, and waited on by any number of
// threads. A session hands one to the connection attached to it and fires
// it when another connection takes the session over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace session {

class Signal {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when the signal fired within `d`.
  bool WaitFor(std::chrono::milliseconds d) const;

  // Runs `fn` once when the signal fires (at once when it has) on the
  // firing thread, after the signal's own lock is released; `fn` must not
  // block. Forget stops a call that has not started yet.
  std::uint64_t OnFire(std::function<void()> fn);
  void Forget(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace session
