// Merges overlapping calls: while a call with some key runs, later calls
// with the same key wait for it and receive its result instead of running
// their own. Calls with different keys run side by side. A call that
// throws hands the exception to every waiter and frees its key.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

// A key made of parts that no other parts spell: each part carries its
// length, so ("a_b", "c") and ("a", "b_c") stay apart.
inline std::string FlightKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view p : parts) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
}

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
      } else {
        ++slot->waiters;
      }
      call = slot;
    }
    if (!leader) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->done; });
      if (call->error) std::rethrow_exception(call->error);
      return *call->value;
    }
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call->mu);
      call->value = value;
      call->error = error;
      call->done = true;
    }
    call->cv.notify_all();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // How many callers wait on the running call of `key`.
  size_t Waiters(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    size_t waiters = 0;  // under the flight's mu_
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::mutex mu_;  // over calls_; never held with a Call's lock
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace cloud
