// The router's background work, on long-lived workers: no thread is started
// per message. Each kind of work has pools of its own, so work that waits
// never holds the workers of work that must not:
// - Serial: a client's lane on the compute workers (its messages' quick
//   work, in the order sent).
// - IoLane: file and database work, which may wait on the disk or a lock,
//   in lanes.
// - DebugLane: a task's debug signals, in order, on workers of their own,
//   since the coordinator may hold a signal until an agent answers.
// - Blocking / BlockingLane: AI steps, finisher, files from the extension,
//   cloud calls, the clipboard.
// - Approval: requests that wait on a person, for as long as it takes.
// The blocking and approval workers are shared evenly between the clients
// with jobs there: each gets threads ÷ busy clients, at least one. A
// client below its share starts at once, past the pool's size if others
// hold it (up to extra_threads more; its first job always); past its share
// its jobs wait in a line of its own, and a thread that comes free goes to
// the client furthest below its share.
// - Engine: the workflow engine's callbacks, never dropped.
// Lanes are separate key spaces, so no client id can name another kind's
// lane. A job that a full queue refuses runs its `refused` callback
// instead, which answers the message that asked for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/serial_lanes.h"
#include "utils/worker_pool.h"

namespace browser {

class Workers {
 public:
  struct Limits {
    size_t threads = 4;            // for Serial
    size_t io_threads = 4;         // for IoLane and DebugFiles
    size_t blocking_threads = 32;  // for Blocking
    size_t approval_threads = 64;  // for Approval
    // Threads started past the pool's size, for clients below their share
    // while others hold the rest.
    size_t extra_threads = 256;
    size_t max_queued = 10000;  // per pool; beyond this jobs are refused
    // Jobs waiting in one key's lane; beyond this posting waits for room
    // (never on the lane's own workers), so a producer that outpaces its
    // lane slows down instead of losing jobs.
    size_t lane_capacity = 1024;
    size_t lane_bytes = 16u << 20;
    size_t debug_threads = 2;   // for DebugLane
    size_t engine_threads = 8;  // for Engine
  };
  using Refused = std::function<void()>;

  Workers() : Workers(Limits{}) {}
  explicit Workers(Limits limits);
  // Lets every queued and running job finish, then joins the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Waits while the key's lane is full (except on a compute worker).
  void Serial(const std::string& key, std::function<void()> job, size_t bytes = 0);
  // Never wait: the producer bounds its own flow (each job carries its
  // client's budget ticket).
  void IoLane(const std::string& key, std::function<void()> job, size_t bytes = 0);
  void DebugLane(const std::string& key, std::function<void()> job, size_t bytes = 0);
  // The disk work of debug signals, on the I/O workers, in no order (the
  // coordinator orders it); never refused, its producers being bounded by
  // their budgets.
  void DebugFiles(std::function<void()> job);
  void BlockingLane(const std::string& key, std::function<void()> job, size_t bytes = 0);
  // False (after calling `refused`) when the job was not taken. Past the
  // client's share the job waits in the client's line, and past
  // lane_capacity waiting jobs it is refused.
  bool Blocking(const std::string& client, std::function<void()> job, Refused refused = nullptr);
  bool Approval(const std::string& client, std::function<void()> job, Refused refused = nullptr);
  // Always runs the job: queued without bound (callbacks come one per
  // finished run), or on the caller once the pool has stopped.
  void Engine(std::function<void()> job);
  // What a client runs now on the blocking or approval workers (tests).
  size_t BlockingRunning(const std::string& client) { return blocking_shares_.Running(client); }
  size_t ApprovalRunning(const std::string& client) { return approval_shares_.Running(client); }
  // Returns once every job given to Serial and IoLane for this key so
  // far has run. Must not be called from a job of that key.
  void Flush(const std::string& key);
  // Returns once nothing is queued or running (tests).
  void WaitIdle();

  size_t ThreadCount() const;

 private:
  // `threads` of a pool split evenly between the clients with jobs in it.
  class Shares {
   public:
    Shares(utils::WorkerPool& pool, size_t threads, size_t extra, size_t max_waiting)
        : pool_(pool), threads_(threads ? threads : 1), ceiling_(threads_ + extra), max_waiting_(max_waiting) {}
    bool Submit(const std::string& client, std::function<void()> job, const Refused& refused);
    // Jobs the client runs now (tests).
    size_t Running(const std::string& client);

   private:
    struct Line {
      size_t running = 0;
      std::deque<std::function<void()>> waiting;
    };
    using Start = std::pair<std::string, std::function<void()>>;
    size_t ShareLocked() const { return std::max<size_t>(1, threads_ / std::max<size_t>(1, lines_.size())); }
    // Takes the waiting jobs that may start now off their lines.
    void FillLocked(std::vector<Start>& starts);
    void Launch(std::vector<Start> starts);
    std::function<void()> Wrapped(const std::string& client, std::function<void()> job);
    void Ended(const std::string& client);

    utils::WorkerPool& pool_;
    const size_t threads_;
    const size_t ceiling_;
    const size_t max_waiting_;
    std::mutex mu_;
    std::map<std::string, Line> lines_;  // a line exists while its client has jobs here
    size_t running_ = 0;
    std::string last_started_;  // ties go to the next client after it
  };

  static bool Submit(utils::WorkerPool& pool, std::function<void()> job, const Refused& refused);

  utils::WorkerPool compute_;
  utils::WorkerPool io_;
  utils::WorkerPool debug_;
  utils::WorkerPool blocking_;
  utils::WorkerPool approval_;
  utils::WorkerPool engine_;
  // After the pools, whose workers run them.
  Shares blocking_shares_;
  Shares approval_shares_;
  utils::SerialLanes lanes_;
  utils::SerialLanes io_lanes_;
  utils::SerialLanes debug_lanes_;
  utils::SerialLanes blocking_lanes_;
};

}  // namespace browser
