// Runs event-bus deliveries on worker threads that are started on demand up
// to a cap and end after a while without work, so that a slow subscriber
// holds up only its own delivery while a burst of publishes cannot start an
// unbounded number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace eventbus {

class DeliveryPool {
 public:
  struct Limits {
    size_t max_threads = 64;
    // Deliveries waiting for a free thread; beyond this new ones are dropped
    // and logged, since Publish must never block its caller.
    size_t max_queued = 10000;
    std::chrono::milliseconds idle_exit{30000};
  };

  DeliveryPool() : DeliveryPool(Limits{}) {}
  explicit DeliveryPool(Limits limits);
  ~DeliveryPool();  // Shutdown()
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // False when the pool is shut down or its queue is full.
  bool Submit(std::function<void()> job);
  // Refuses new jobs, lets the queued and running ones finish and joins
  // every worker. Must not be called from a delivery.
  void Shutdown();
  // Waits until no job is queued or running (for tests and shut-down).
  void WaitIdle();

  size_t ThreadCount() const;

 private:
  void Work();
  void ReapExitedLocked(std::vector<std::thread>& out);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> exited_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace eventbus
