// Guards calls into an object that others hold a hook to: calls enter while
// the gate is open, and Close waits for the calls inside, after which no
// call reaches the object. Hooks hold the gate by shared_ptr, so a hook
// copied just before teardown finds it closed rather than a destroyed
// object.
#pragma once

#include <condition_variable>
#include <mutex>

namespace utils {

class CallGate {
 public:
  class Pass {
   public:
    explicit Pass(CallGate* g) : g_(g) {}
    ~Pass() {
      if (g_) g_->Leave();
    }
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return g_ != nullptr; }

   private:
    CallGate* g_;
  };

  // False (an empty pass) once the gate is closed.
  Pass Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return Pass(nullptr);
    ++inside_;
    return Pass(this);
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace utils
