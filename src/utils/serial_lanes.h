// Ordered lanes over a WorkerPool: the jobs posted under one key run one
// after another in the order given, on whichever worker is free, while
// different keys run side by side. A lane costs no thread of its own, so a
// client's messages keep their order without a thread per client or per
// message. A lane gives its worker up after a batch, so one busy key can't
// hold a worker that other keys wait for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "utils/worker_pool.h"

namespace utils {

class SerialLanes {
 public:
  struct Options {
    // A lane is full at this many jobs, or at this many bytes (as the
    // posters declare them); a lane holding nothing takes any one job.
    size_t lane_capacity = 1024;
    size_t lane_bytes = 0;  // 0: no byte bound
    size_t batch = 64;      // jobs a lane runs before it lets others have the worker
    std::string failure_text = "[Lanes] job failed";
  };

  SerialLanes(WorkerPool& pool, Options options);
  // Waits for every lane to drain.
  ~SerialLanes();
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;

  // Waits while the key's lane is full, so a producer that outpaces its
  // lane slows down instead of losing jobs. On one of the pool's own
  // workers it never waits: the job is queued past the bound (by at most
  // one per running job), since a worker waiting for a lane that the same
  // workers drain could wait for ever.
  void Post(const std::string& key, std::function<void()> job, size_t bytes = 0);
  // Queues only when the lane has room; false when full.
  bool TryPost(const std::string& key, std::function<void()> job, size_t bytes = 0);
  // Queues at once, past the bound if need be: for a hand-over from other
  // workers, whose producer bounds its own flow.
  void Push(const std::string& key, std::function<void()> job, size_t bytes = 0);
  // Returns once every job posted for this key so far has run. Must not be
  // called from a job of that lane.
  void Flush(const std::string& key);
  // Returns once no lane holds a job.
  void WaitIdle();
  bool Idle() const;

 private:
  struct Lane {
    std::deque<std::pair<std::function<void()>, size_t>> jobs;
    size_t bytes = 0;
  };

  bool RoomLocked(const std::string& key, size_t bytes) const;
  void PushLocked(const std::string& key, std::function<void()> job, size_t bytes, bool& start);
  void Schedule(const std::string& key);
  void Drain(const std::string& key);

  WorkerPool& pool_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;    // room in a lane, or a lane ended
  std::map<std::string, Lane> lanes_;  // a lane exists while it holds or runs jobs
  int waiters_ = 0;                    // callers waiting on changed_
};

}  // namespace utils
