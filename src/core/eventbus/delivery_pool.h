// Runs event-bus deliveries on worker threads that are started on demand up
// to a cap and end after a while without work, so that a slow subscriber
// holds up only its own delivery while a burst of publishes cannot start an
// unbounded number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "utils/serial_lanes.h"
#include "utils/worker_pool.h"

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

  // False when the pool is shut down or its queue is full.
  bool Submit(std::function<void()> job);
  // As Submit, but the jobs given one sequence name run one at a time in
  // the order submitted (on any free worker).
  bool SubmitInOrder(const std::string& sequence, std::function<void()> job);
  // Refuses new jobs, lets the queued and running ones finish and joins
  // every worker. Must not be called from a delivery.
  void Shutdown();
  // Waits until no job is queued or running (for tests and shut-down).
  void WaitIdle() { pool_.WaitIdle(); }

  size_t ThreadCount() const { return pool_.ThreadCount(); }

 private:
  utils::WorkerPool pool_;
  utils::SerialLanes sequences_;  // destroyed first: it drains into pool_
  std::atomic<bool> stopped_{false};
};

}  // namespace eventbus
