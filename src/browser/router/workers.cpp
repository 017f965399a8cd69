#include "browser/router/workers.h"

#include "utils/log.h"

namespace app {

namespace {

constexpr const char* kFailure = "[WS] ❌ Background job failed";

utils::WorkerPool::Limits Fixed(size_t threads, size_t max_queued) {
  return {.max_active = threads, .max_threads = threads, .max_queued = max_queued, .keep_threads = true};
}

// Threads started when work comes and ended after a while without it.
utils::WorkerPool::Limits OnDemand(size_t threads, size_t max_queued) {
  return {.max_active = threads, .max_threads = threads, .max_queued = max_queued};
}

utils::WorkerPool::Options Named(const char* name) {
  return {.thread_name = name, .failure_text = kFailure, .drain_on_shutdown = true};
}

}  // namespace

Workers::Workers(Limits limits)
    : compute_(Fixed(limits.threads, limits.max_queued), Named("ws-route")),
      io_(OnDemand(limits.io_threads, limits.max_queued), Named("ws-io")),
      debug_(OnDemand(limits.debug_threads, limits.max_queued), Named("ws-debug")),
      blocking_(OnDemand(limits.blocking_threads, limits.max_queued), Named("ws-wait")),
      approval_(OnDemand(limits.approval_threads, limits.max_queued), Named("ws-approve")),
      engine_(OnDemand(limits.engine_threads, 0), Named("ws-engine")),
      lanes_(compute_, {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}),
      io_lanes_(io_, {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}),
      debug_lanes_(debug_,
                   {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}),
      blocking_lanes_(blocking_, {.lane_capacity = limits.lane_capacity,
                                  .lane_bytes = limits.lane_bytes,
                                  .failure_text = kFailure}) {}

Workers::~Workers() {
  // Jobs may still start others while they finish; wait for all of them.
  WaitIdle();
  compute_.Shutdown();
  io_.Shutdown();
  debug_.Shutdown();
  blocking_.Shutdown();
  approval_.Shutdown();
  engine_.Shutdown();
}

bool Workers::Submit(utils::WorkerPool& pool, std::function<void()> job, const Refused& refused) {
  auto r = pool.TrySubmit(std::move(job));
  if (r == utils::WorkerPool::Submitted::kAccepted) return true;
  utils::Logf("[WS] ⚠️ Background queue %s, job refused", r == utils::WorkerPool::Submitted::kFull ? "full" : "stopped");
  if (refused) refused();
  return false;
}

void Workers::Serial(const std::string& key, std::function<void()> job, size_t bytes) {
  lanes_.Post(key, std::move(job), bytes);
}
void Workers::IoLane(const std::string& key, std::function<void()> job, size_t bytes) {
  io_lanes_.Push(key, std::move(job), bytes);
}
void Workers::DebugLane(const std::string& key, std::function<void()> job, size_t bytes) {
  debug_lanes_.Push(key, std::move(job), bytes);
}
void Workers::BlockingLane(const std::string& key, std::function<void()> job, size_t bytes) {
  blocking_lanes_.Push(key, std::move(job), bytes);
}

bool Workers::Go(std::function<void()> job, Refused refused) { return Submit(compute_, std::move(job), refused); }
bool Workers::Io(std::function<void()> job, Refused refused) { return Submit(io_, std::move(job), refused); }
bool Workers::Blocking(std::function<void()> job, Refused refused) {
  return Submit(blocking_, std::move(job), refused);
}
bool Workers::Approval(std::function<void()> job, Refused refused) {
  return Submit(approval_, std::move(job), refused);
}

void Workers::Engine(std::function<void()> job) {
  auto copy = job;
  auto r = engine_.TrySubmit(std::move(job));
  if (r == utils::WorkerPool::Submitted::kAccepted) return;
  // A run the engine never hears of would never advance.
  utils::Logf("[WS] ⚠️ Engine callback queue %s, running the callback here",
              r == utils::WorkerPool::Submitted::kFull ? "without a worker" : "stopped");
  utils::RunGuarded(copy, kFailure);
}

void Workers::Flush(const std::string& key) {
  lanes_.Flush(key);
  io_lanes_.Flush(key);
}

void Workers::WaitIdle() {
  utils::WorkerPool* pools[] = {&compute_, &io_, &debug_, &blocking_, &approval_, &engine_};
  utils::SerialLanes* lanes[] = {&lanes_, &io_lanes_, &debug_lanes_, &blocking_lanes_};
  for (;;) {
    for (auto* l : lanes) l->WaitIdle();
    for (auto* p : pools) p->WaitIdle();
    bool idle = true;
    for (auto* l : lanes) idle = idle && l->Idle();
    for (auto* p : pools) idle = idle && p->Idle();
    if (idle) return;
  }
}

size_t Workers::ThreadCount() const {
  return compute_.ThreadCount() + io_.ThreadCount() + debug_.ThreadCount() + blocking_.ThreadCount() +
         approval_.ThreadCount() + engine_.ThreadCount();
}

}  // namespace app
