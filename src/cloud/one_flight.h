// Merges overlapping calls: while a call with some key runs, later calls
// with the same key wait for it and receive its result instead of running
// their own. Calls with different keys run side by side.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace service {

template <class T>
class OneFlight {
 public:
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = calls_[key];
      if (!slot) {
        slot = std::make_shared<Call>();
        leader = true;
      }
      call = slot;
    }
    if (!leader) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->value.has_value(); });
      return *call->value;
    }
    T value = fn();
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call->mu);
      call->value = value;
    }
    call->cv.notify_all();
    return value;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::mutex mu_;  // over calls_; never held with a Call's lock
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace service
