// The engine's workers. Every node end, dispatch and loop pass runs as a
// job here. At most `max_active` jobs compute at once; a job that waits (a
// debug pause, the pause between dispatches, a call into the task service)
// marks itself blocked, which lets another worker take queued jobs, so
// paused runs never starve others. Threads never exceed `max_threads`:
// beyond that, jobs wait in the queue in order. Jobs are never dropped
// while the pool runs, since a dropped job would lose a run.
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

namespace engine {

class TaskPool {
 public:
  struct Limits {
    size_t max_active = 16;
    size_t max_threads = 256;
    std::chrono::milliseconds idle_exit{30000};
  };

  explicit TaskPool(Limits limits);
  ~TaskPool();  // Shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False only after Shutdown.
  bool Submit(std::function<void()> job);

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
  // Refuses new jobs, wakes sleepers, lets running jobs end and joins the
  // workers. Queued jobs are dropped. Must not be called from a job.
  void Shutdown();

  size_t ThreadCount() const;

 private:
  class BlockedScope {
   public:
    explicit BlockedScope(TaskPool* pool);
    ~BlockedScope();

   private:
    TaskPool* pool_;  // null outside this pool's workers
  };

  void Work();
  void SpawnLocked();
  void WakeOrSpawnLocked();
  void ReapExitedLocked(std::vector<std::thread>& out);

  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::condition_variable sleep_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> exited_;
  size_t idle_ = 0;     // workers waiting for a job
  size_t active_ = 0;   // workers running a job and not blocked
  size_t running_ = 0;  // workers running a job, blocked or not
  bool stopping_ = false;
};

}  // namespace engine
