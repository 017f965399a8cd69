// Worker threads started on demand up to a ceiling and, unless told to keep
// them, ended after a while without work. At most `max_active` jobs compute at once; a job that waits
// (a pause, a call that blocks) marks that stretch with Blocking or
// SleepFor, which lets another worker take queued jobs, so waiting jobs
// never starve the others. Threads never exceed `max_threads`; beyond that
// jobs wait in the queue in order, and with `max_queued` set a full queue
// refuses new jobs instead of growing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils {

// Runs a job with its exceptions caught and logged under `failure_text`,
// as a worker's loop must.
void RunGuarded(const std::function<void()>& job, const std::string& failure_text);

class WorkerPool {
 public:
  struct Limits {
    size_t max_active = 16;
    size_t max_threads = 256;
    size_t max_queued = 0;  // 0: no bound
    std::chrono::milliseconds idle_exit{30000};
    // Threads stay once started: a hot path then never pays for a thread.
    bool keep_threads = false;
  };
  struct Options {
    std::string thread_name = "worker";  // at most 15 characters are kept
    // Logged with the message when a job throws.
    std::string failure_text = "[WorkerPool] job failed";
    // Shutdown lets queued jobs run (true) or drops them (false).
    bool drain_on_shutdown = false;
  };
  enum class Submitted { kAccepted, kStopped, kFull };

  WorkerPool(Limits limits, Options options);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Submitted TrySubmit(std::function<void()> job);
  // As TrySubmit, but never refused for a full queue: for work whose
  // producers are bounded elsewhere, such as a lane's one drain job.
  Submitted SubmitPastBound(std::function<void()> job);
  // False after Shutdown or when the queue is full.
  bool Submit(std::function<void()> job) { return TrySubmit(std::move(job)) == Submitted::kAccepted; }

  // Runs `wait` as a blocked stretch of the current job. Outside the pool's
  // own workers it just runs `wait`.
  template <class F>
  auto Blocking(F&& wait) -> decltype(wait()) {
    BlockedScope scope(this);
    return wait();
  }

  // Sleeps as a blocked stretch; returns early (false) on Shutdown.
  bool SleepFor(std::chrono::milliseconds d);

  // Waits until no job is queued or running.
  void WaitIdle();
  bool Idle() const;
  // Refuses new jobs, wakes sleepers, lets running (and, when draining,
  // queued) jobs end and joins the workers. Must not be called from a job.
  void Shutdown();

  size_t ThreadCount() const;
  // Whether the calling thread is one of this pool's workers.
  bool OnWorker() const;

 private:
  class BlockedScope {
   public:
    explicit BlockedScope(WorkerPool* pool);
    ~BlockedScope();

   private:
    WorkerPool* pool_;  // null outside this pool's workers
  };

  Submitted Enqueue(std::function<void()> job, bool bounded);
  void Work();
  bool SpawnLocked();
  void WakeOrSpawnLocked();
  void ReapExitedLocked(std::vector<std::thread>& out);

  const Limits limits_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::condition_variable sleep_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> exited_;
  size_t idle_ = 0;            // workers waiting for a job
  size_t active_ = 0;          // workers running a job and not blocked
  size_t running_ = 0;         // workers running a job, blocked or not
  bool spawn_failed_ = false;  // the last thread start failed
  bool stopping_ = false;
};

}  // namespace utils
