#include "browser/router/workers.h"

#include "utils/log.h"

namespace app {

Workers::Workers(Limits limits)
    : compute_({.max_active = limits.threads,
                // Room for workers that stand in while a job waits for a full lane.
                .max_threads = 2 * limits.threads,
                .max_queued = limits.max_queued,
                .keep_threads = true},
               {.thread_name = "ws-route", .failure_text = "[WS] ❌ Background job failed", .drain_on_shutdown = true}),
      blocking_({.max_active = limits.blocking_threads,
                 .max_threads = limits.blocking_threads,
                 .max_queued = limits.max_queued},
                {.thread_name = "ws-wait", .failure_text = "[WS] ❌ Background job failed", .drain_on_shutdown = true}),
      lanes_(compute_, {.lane_capacity = limits.lane_capacity, .failure_text = "[WS] ❌ Background job failed"}) {}

Workers::~Workers() {
  // Jobs may still start others while they finish; wait for all of them.
  WaitIdle();
  lanes_.WaitIdle();
  compute_.Shutdown();
  blocking_.Shutdown();
}

bool Workers::Submit(utils::WorkerPool& pool, std::function<void()> job, const Refused& refused) {
  auto r = pool.TrySubmit(std::move(job));
  if (r == utils::WorkerPool::Submitted::kAccepted) return true;
  utils::Logf("[WS] ⚠️ Background queue %s, job refused", r == utils::WorkerPool::Submitted::kFull ? "full" : "stopped");
  if (refused) refused();
  return false;
}

void Workers::Serial(const std::string& key, std::function<void()> job) { lanes_.Post(key, std::move(job)); }

bool Workers::Go(std::function<void()> job, Refused refused) { return Submit(compute_, std::move(job), refused); }

bool Workers::Blocking(std::function<void()> job, Refused refused) {
  return Submit(blocking_, std::move(job), refused);
}

void Workers::Flush(const std::string& key) { lanes_.Flush(key); }

void Workers::WaitIdle() {
  for (;;) {
    lanes_.WaitIdle();
    compute_.WaitIdle();
    blocking_.WaitIdle();
    if (lanes_.Idle() && compute_.Idle() && blocking_.Idle()) return;
  }
}

}  // namespace app
