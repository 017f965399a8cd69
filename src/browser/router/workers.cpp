#include "browser/router/workers.h"

#include "utils/log.h"

namespace browser {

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
      blocking_(OnDemand(limits.blocking_threads + limits.extra_threads, limits.max_queued), Named("ws-wait")),
      approval_(OnDemand(limits.approval_threads + limits.extra_threads, limits.max_queued), Named("ws-approve")),
      engine_(OnDemand(limits.engine_threads, 0), Named("ws-engine")),
      blocking_shares_(blocking_, limits.blocking_threads, limits.extra_threads, limits.lane_capacity),
      approval_shares_(approval_, limits.approval_threads, limits.extra_threads, limits.lane_capacity),
      lanes_(compute_,
             {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}),
      io_lanes_(io_,
                {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}),
      debug_lanes_(debug_,
                   {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}),
      blocking_lanes_(
          blocking_,
          {.lane_capacity = limits.lane_capacity, .lane_bytes = limits.lane_bytes, .failure_text = kFailure}) {}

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
  utils::Logf("[WS] ⚠️ Background queue %s, job refused",
              r == utils::WorkerPool::Submitted::kFull ? "full" : "stopped");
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
void Workers::DebugFiles(std::function<void()> job) {
  // Only a stopped pool leaves it to the caller, the one thread left.
  if (io_.SubmitPastBound(job) != utils::WorkerPool::Submitted::kAccepted) utils::RunGuarded(job, kFailure);
}
void Workers::BlockingLane(const std::string& key, std::function<void()> job, size_t bytes) {
  blocking_lanes_.Push(key, std::move(job), bytes);
}

bool Workers::Blocking(const std::string& client, std::function<void()> job, Refused refused) {
  return blocking_shares_.Submit(client, std::move(job), refused);
}
bool Workers::Approval(const std::string& client, std::function<void()> job, Refused refused) {
  return approval_shares_.Submit(client, std::move(job), refused);
}

std::function<void()> Workers::Shares::Wrapped(const std::string& client, std::function<void()> job) {
  return [this, client, job = std::move(job)] {
    struct End {
      Shares* shares;
      const std::string& client;
      ~End() { shares->Ended(client); }
    } end{this, client};
    job();
  };
}

bool Workers::Shares::Submit(const std::string& client, std::function<void()> job, const Refused& refused) {
  {
    std::lock_guard lock(mu_);
    Line& line = lines_[client];
    // A client below its share doesn't wait for others' jobs to end (they
    // may wait on a person): it starts at once, past the pool's size up to
    // its ceiling, and its first job past that too. The others fall back
    // to their shares as their jobs end.
    const bool start = line.running == 0 || (line.running < ShareLocked() && running_ < ceiling_);
    if (!start) {
      if (line.waiting.size() < max_waiting_) {
        line.waiting.push_back(std::move(job));
        return true;
      }
      utils::Logf("[WS] ⚠️ Client %s has too many jobs waiting, job refused", client);
      if (refused) refused();
      return false;
    }
    ++line.running;
    ++running_;
    last_started_ = client;
  }
  if (Workers::Submit(pool_, Wrapped(client, std::move(job)), refused)) return true;
  Ended(client);
  return false;
}

size_t Workers::Shares::Running(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(client);
  return it == lines_.end() ? 0 : it->second.running;
}

void Workers::Shares::FillLocked(std::vector<Start>& starts) {
  while (running_ < threads_) {
    const size_t share = ShareLocked();
    // The client furthest below its share; ties go round, starting after
    // the last client that started a job.
    auto best = lines_.end();
    auto from = lines_.upper_bound(last_started_);
    for (size_t n = 0; n < lines_.size(); ++n, ++from) {
      if (from == lines_.end()) from = lines_.begin();
      const Line& line = from->second;
      if (line.waiting.empty() || line.running >= share) continue;
      if (best == lines_.end() || line.running < best->second.running) best = from;
    }
    if (best == lines_.end()) return;
    Line& line = best->second;
    starts.emplace_back(best->first, std::move(line.waiting.front()));
    line.waiting.pop_front();
    ++line.running;
    ++running_;
    last_started_ = best->first;
  }
}

// Jobs taken off their lines were accepted already, so they go past the
// pool's bound.
void Workers::Shares::Launch(std::vector<Start> starts) {
  for (auto& [client, job] : starts) {
    auto wrapped = Wrapped(client, std::move(job));
    if (pool_.SubmitPastBound(wrapped) == utils::WorkerPool::Submitted::kAccepted) continue;
    // The pool has stopped or has no thread: the job runs here rather than
    // being lost with its answer.
    utils::RunGuarded(wrapped, kFailure);
  }
}

void Workers::Shares::Ended(const std::string& client) {
  std::vector<Start> starts;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(client);
    if (it == lines_.end()) return;
    Line& line = it->second;
    --line.running;
    --running_;
    if (line.running == 0 && !line.waiting.empty()) {
      // A client keeps at least one job going.
      starts.emplace_back(client, std::move(line.waiting.front()));
      line.waiting.pop_front();
      ++line.running;
      ++running_;
    } else if (line.running == 0) {
      lines_.erase(it);
    }
    FillLocked(starts);
  }
  Launch(std::move(starts));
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

}  // namespace browser
