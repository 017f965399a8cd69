/*
 * Runs submitted jobs on threads that are started on demand and leave after idling for a while.
 * Submit queues a job and wakes or starts a worker; Work takes jobs while fewer than max_active
 * compute slots are in use. A job that waits gives its slot back through BlockedScope, so more
 * threads than slots can exist, up to max_threads. All counters and containers are guarded by mu_,
 * and methods ending in Locked expect it to be held.
 */
#include "engine/task_pool.h"

#include <pthread.h>

#include <exception>

#include "utils/log.h"

namespace engine {

namespace {
// The pool whose worker is the current thread, so that Blocking() from
// code also called outside the pool (the start of a run) does nothing.
thread_local TaskPool* current_pool = nullptr;
}  // namespace

namespace {
// Limits of 0 and 0 become 1 and 1; 16 active with 4 threads becomes 16 threads, so each slot can
// have a thread.
TaskPool::Limits Normalized(TaskPool::Limits l) {
  if (l.max_active == 0) l.max_active = 1;
  if (l.max_threads < l.max_active) l.max_threads = l.max_active;
  return l;
}
}  // namespace

TaskPool::TaskPool(Limits limits) : limits_(Normalized(limits)) {}

TaskPool::~TaskPool() { Shutdown(); }

// The new thread first waits for mu_, so it is in workers_ before it can list itself as exited.
void TaskPool::SpawnLocked() {
  std::thread t([this] { Work(); });
  auto id = t.get_id();
  workers_.emplace(id, std::move(t));
}

// Starts queued work when a compute slot is free: an idle worker first,
// else a new thread while under the ceiling.
void TaskPool::WakeOrSpawnLocked() {
  if (queue_.empty() || active_ >= limits_.max_active) return;
  if (idle_ > 0) work_cv_.notify_one();
  // A notified worker still counts as idle until it wakes: with one idle and two jobs queued, one
  // is woken and one thread is added.
  if (queue_.size() > idle_ && workers_.size() - exited_.size() < limits_.max_threads) SpawnLocked();
}

bool TaskPool::Submit(std::function<void()> job) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mu_);
    ReapExitedLocked(reaped);
    // Shutdown empties exited_ when it sets stopping_, so `reaped` holds no unjoined thread on
    // this return.
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    WakeOrSpawnLocked();
  }
  for (auto& t : reaped) t.join();
  return true;
}

void TaskPool::ReapExitedLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  exited_.clear();
}

void TaskPool::Work() {
  pthread_setname_np(pthread_self(), "wf-engine");
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty() && active_ < limits_.max_active) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // active_ counts used slots and drops while a job is blocked; running_ counts unfinished
      // jobs, blocked ones included, which is what WaitIdle needs.
      ++active_;
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        utils::Logf("[Workflow] ❌ engine job failed: %s", e.what());
      } catch (...) {
        utils::Log("[Workflow] ❌ engine job failed with an unknown exception");
      }
      job = nullptr;  // release captured states outside the lock
      lock.lock();
      --active_;
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
      WakeOrSpawnLocked();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lock, limits_.idle_exit, [this] {
      return (!queue_.empty() && active_ < limits_.max_active) || stopping_;
    });
    --idle_;
    // After a timeout with work queued but no free slot the worker stays.
    if (!woke && queue_.empty()) break;
  }
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
}

TaskPool::BlockedScope::BlockedScope(TaskPool* pool) : pool_(current_pool == pool ? pool : nullptr) {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  --pool_->active_;
  pool_->WakeOrSpawnLocked();
}

TaskPool::BlockedScope::~BlockedScope() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  // May pass max_active for a moment; new jobs wait until it drops again.
  ++pool_->active_;
}

// True when the full time passed, false when shutdown cut it short.
bool TaskPool::SleepFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  BlockedScope scope(this);
  std::unique_lock lock(mu_);
  return !sleep_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void TaskPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

// Queued jobs are dropped, running ones are waited for. Both happen outside the lock, which
// finishing workers need.
void TaskPool::Shutdown() {
  std::map<std::thread::id, std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
    exited_.clear();
    work_cv_.notify_all();
    sleep_cv_.notify_all();
    idle_cv_.notify_all();
  }
  dropped.clear();
  for (auto& [id, t] : workers) t.join();
}

size_t TaskPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size() - exited_.size();
}

}  // namespace engine
