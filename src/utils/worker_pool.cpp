#include "utils/worker_pool.h"

#include <exception>

#include "utils/log.h"
#include "utils/thread_start.h"

namespace utils {

namespace {

// The pool whose worker is the current thread, so that Blocking() from
// code also called outside the pool does nothing.
thread_local WorkerPool* current_pool = nullptr;

WorkerPool::Limits Normalized(WorkerPool::Limits l) {
  if (l.max_active == 0) l.max_active = 1;
  if (l.max_threads < l.max_active) l.max_threads = l.max_active;
  return l;
}

}  // namespace

void RunGuarded(const std::function<void()>& job, const std::string& failure_text) {
  try {
    job();
  } catch (const std::exception& e) {
    Logf("%s: %s", failure_text, e.what());
  } catch (...) {
    Logf("%s with an unknown exception", failure_text);
  }
}

WorkerPool::WorkerPool(Limits limits, Options options) : limits_(Normalized(limits)), options_(std::move(options)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::SpawnLocked() {
  auto t = StartThread(options_.thread_name, [this] { Work(); });
  if (!t) {
    // Out of threads: the jobs wait for the workers that exist.
    if (!spawn_failed_) Logf("%s: cannot start a worker: %v", options_.failure_text, t.error());
    spawn_failed_ = true;
    return false;
  }
  auto id = t->get_id();
  workers_.emplace(id, std::move(*t));
  spawn_failed_ = false;
  return true;
}

// Starts queued work when a compute slot is free: an idle worker first,
// else a new thread while under the ceiling.
void WorkerPool::WakeOrSpawnLocked() {
  if (queue_.empty() || active_ >= limits_.max_active) return;
  if (idle_ > 0) work_cv_.notify_one();
  if (queue_.size() > idle_ && workers_.size() - exited_.size() < limits_.max_threads) SpawnLocked();
}

WorkerPool::Submitted WorkerPool::TrySubmit(std::function<void()> job) { return Enqueue(std::move(job), true); }

WorkerPool::Submitted WorkerPool::SubmitPastBound(std::function<void()> job) { return Enqueue(std::move(job), false); }

WorkerPool::Submitted WorkerPool::Enqueue(std::function<void()> job, bool bounded) {
  std::vector<std::thread> reaped;
  Submitted result = Submitted::kAccepted;
  {
    std::lock_guard lock(mu_);
    ReapExitedLocked(reaped);
    if (stopping_) {
      result = Submitted::kStopped;
    } else if (bounded && limits_.max_queued > 0 && queue_.size() >= limits_.max_queued) {
      result = Submitted::kFull;
    } else {
      queue_.push_back(std::move(job));
      WakeOrSpawnLocked();
      // With no worker at all nobody would ever run it: refuse it instead,
      // so the caller can answer and WaitIdle doesn't wait for ever.
      if (workers_.size() == exited_.size() && spawn_failed_) {
        queue_.pop_back();
        result = Submitted::kFull;
      }
    }
  }
  // Threads that already left their loop end at once; join outside the lock.
  for (auto& t : reaped) t.join();
  return result;
}

void WorkerPool::ReapExitedLocked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  exited_.clear();
}

void WorkerPool::Work() {
  current_pool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty() && active_ < limits_.max_active) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++active_;
      ++running_;
      lock.unlock();
      RunGuarded(job, options_.failure_text);
      job = nullptr;  // release captured state outside the lock
      lock.lock();
      --active_;
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
      WakeOrSpawnLocked();
      // Idle workers of a stopping pool wait for the queue to empty.
      if (stopping_ && queue_.empty()) work_cv_.notify_all();
      continue;
    }
    auto leave = [this] { return stopping_ && (queue_.empty() || !options_.drain_on_shutdown); };
    if (leave()) break;
    ++idle_;
    // While stopping with jobs queued and every slot taken, waking on
    // `stopping_` alone would spin: wait for a slot or an empty queue.
    auto ready = [this, &leave] { return (!queue_.empty() && active_ < limits_.max_active) || leave(); };
    bool woke = true;
    if (limits_.keep_threads)
      work_cv_.wait(lock, ready);
    else
      woke = work_cv_.wait_for(lock, limits_.idle_exit, ready);
    --idle_;
    if (!woke && queue_.empty()) break;
  }
  // Shutdown joins every worker itself; otherwise the next Submit does.
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
}

WorkerPool::BlockedScope::BlockedScope(WorkerPool* pool) : pool_(current_pool == pool ? pool : nullptr) {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  --pool_->active_;
  pool_->WakeOrSpawnLocked();
}

WorkerPool::BlockedScope::~BlockedScope() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  // May pass max_active for a moment; new jobs wait until it drops again.
  ++pool_->active_;
}

bool WorkerPool::SleepFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  BlockedScope scope(this);
  std::unique_lock lock(mu_);
  return !sleep_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool WorkerPool::Idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && running_ == 0;
}

void WorkerPool::Shutdown() {
  std::map<std::thread::id, std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!options_.drain_on_shutdown) dropped.swap(queue_);
    workers.swap(workers_);
    exited_.clear();
    work_cv_.notify_all();
    sleep_cv_.notify_all();
    idle_cv_.notify_all();
  }
  dropped.clear();
  for (auto& [id, t] : workers) t.join();
}

bool WorkerPool::OnWorker() const { return current_pool == this; }

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size() - exited_.size();
}

}  // namespace utils
