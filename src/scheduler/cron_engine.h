// The clock behind the scheduler: entries of a cron schedule and a job, and
// one thread ("cron") that sleeps until the earliest next firing, woken early
// when entries change or on Stop. Firings run on a bounded pool of workers,
// handed over in the order they fell due (by due time, then by entry), so
// however many saved runs fall due at once the thread count stays bounded;
// none is skipped or run twice. A firing that finds the same entry's
// previous one still busy runs beside it when a worker is free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/cron.h"
#include "utils/error.h"
#include "utils/time.h"
#include "utils/worker_pool.h"

namespace scheduler {

class CronEngine {
 public:
  using EntryID = int64_t;
  using Job = std::function<void()>;

  struct EntryInfo {
    EntryID id = 0;
    std::string name;  // for log lines
    std::string spec;  // the expression as registered
    utils::Time next;  // zero when nothing matches any more
  };

  // Firings that run at once; the rest wait their turn in due order.
  static constexpr size_t kWorkers = 8;

  explicit CronEngine(size_t workers = kWorkers);
  // Stops, then waits for firings still running: their jobs may refer to
  // what owns the engine.
  ~CronEngine();
  CronEngine(const CronEngine&) = delete;
  CronEngine& operator=(const CronEngine&) = delete;

  // Parses `spec` and registers the job; the error says why the expression
  // was refused. Entries added before Start fire once the engine runs.
  utils::Result<EntryID> AddFunc(std::string_view spec, std::string name, Job job);
  // The same with an expression parsed beforehand; it cannot fail.
  EntryID Add(const utils::CronSchedule& schedule, std::string spec, std::string name, Job job);
  // Unknown ids are ignored. A firing already running goes on.
  void Remove(EntryID id);

  // Both idempotent; there is no start after a stop. Stop returns at once:
  // no firing begins after it returns, and firings already running are not
  // waited for.
  // Start fails only when its thread can't be started.
  utils::Result<void> Start();
  void Stop();

  std::vector<EntryInfo> Entries() const;

 private:
  struct Entry {
    utils::CronSchedule schedule;
    std::string spec;
    std::string name;
    Job job;
    utils::Time next;
  };

  void Loop();
  void Fire(const std::string& name, const Job& job);

  // Lock order: lifecycle_mu_ before mu_. Neither is held while a job runs.
  std::mutex lifecycle_mu_;  // serialises Start and Stop
  std::thread loop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<EntryID, Entry> entries_;
  EntryID next_id_ = 1;
  uint64_t generation_ = 0;  // bumped by every change of entries_
  bool running_ = false;
  bool stopping_ = false;
  // Last, so it ends first: its jobs use the members above.
  utils::WorkerPool pool_;
};

}  // namespace scheduler
