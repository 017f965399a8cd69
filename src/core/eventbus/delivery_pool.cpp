/*
 * Puts event jobs either straight onto a capped worker pool or into named lanes that run their
 * jobs on that same pool. A refused job is dropped, and logged unless the pool has been shut down.
 */
#include "core/eventbus/delivery_pool.h"

#include "utils/log.h"

namespace eventbus {

DeliveryPool::DeliveryPool(Limits limits)
    : pool_({.max_active = limits.max_threads,
             .max_threads = limits.max_threads,
             .max_queued = limits.max_queued,
             .idle_exit = limits.idle_exit},
            {.thread_name = "eventbus", .failure_text = "[EventBus] subscriber failed", .drain_on_shutdown = true}),
      sequences_(pool_, {.lane_capacity = limits.max_queued, .failure_text = "[EventBus] subscriber failed"}) {}

bool DeliveryPool::Submit(std::function<void()> job) {
  switch (pool_.TrySubmit(std::move(job))) {
    case utils::WorkerPool::Submitted::kAccepted:
      return true;
    case utils::WorkerPool::Submitted::kFull:
      utils::Logf("[EventBus] delivery queue full, event dropped");
      return false;
    // Dropped without a log line, since refusals are expected during shut-down.
    case utils::WorkerPool::Submitted::kStopped:
      break;
  }
  return false;
}

bool DeliveryPool::SubmitInOrder(const std::string& sequence, std::function<void()> job) {
  // Tested first so that a refusal after shut-down isn't logged as a full queue.
  if (stopped_) return false;
  if (sequences_.TryPost(sequence, std::move(job))) return true;
  utils::Logf("[EventBus] delivery queue of %s full, event dropped", sequence);
  return false;
}

void DeliveryPool::Shutdown() {
  // Set before the pool stops, so new ordered jobs are turned away while it drains.
  stopped_ = true;
  pool_.Shutdown();
}

}  // namespace eventbus
