// The router's background work, on long-lived workers: no thread is started
// per message. Serial runs the jobs of one key (a client id) one after
// another in the order given, so a client's reports reach the task logger
// first in, first out. Go runs short work that may not wait. Blocking runs
// work that waits on a person, a model or the network on a bounded pool of
// its own, so it never starves the others. A job that a full queue refuses
// runs its `refused` callback instead, which answers the message that asked
// for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "utils/serial_lanes.h"
#include "utils/worker_pool.h"

namespace app {

class Workers {
 public:
  struct Limits {
    size_t threads = 4;             // for Serial and Go
    size_t blocking_threads = 64;   // for Blocking
    size_t max_queued = 10000;      // per pool; beyond this jobs are refused
    // Jobs waiting in one key's lane; beyond this Serial waits for room, so
    // a client that outpaces the database slows down instead of losing
    // reports.
    size_t lane_capacity = 1024;
  };
  using Refused = std::function<void()>;

  Workers() : Workers(Limits{}) {}
  explicit Workers(Limits limits);
  // Lets every queued and running job finish, then joins the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Serial(const std::string& key, std::function<void()> job);
  // False (after calling `refused`) when the job was not taken.
  bool Go(std::function<void()> job, Refused refused = nullptr);
  bool Blocking(std::function<void()> job, Refused refused = nullptr);
  // Returns once every job given to Serial for this key so far has run.
  // Must not be called from a job of that key.
  void Flush(const std::string& key);
  // Returns once nothing is queued or running (tests).
  void WaitIdle();

  size_t ThreadCount() const { return compute_.ThreadCount() + blocking_.ThreadCount(); }

 private:
  static bool Submit(utils::WorkerPool& pool, std::function<void()> job, const Refused& refused);

  utils::WorkerPool compute_;
  utils::WorkerPool blocking_;
  utils::SerialLanes lanes_;  // after compute_, whose workers run it
};

}  // namespace app
