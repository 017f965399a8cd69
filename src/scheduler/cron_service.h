// The scheduler: fires saved task runs ("tr:<id>"), saved workflow runs
// ("wr:<id>") and task documents (keyed by the task id) at the times of their
// cron expressions, and runs the three hourly housekeeping jobs (update
// check, article sync, trimming of old task executions). Built once by the
// composition root, started a few seconds after start-up and stopped at
// shut-down; the saved-run services keep it in step with their rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/cron_service_interface.h"
#include "core/store/saved_run_scheduling.h"
#include "engine/task_runner.h"
#include "scheduler/article_syncer.h"
#include "scheduler/cron_engine.h"
#include "scheduler/update_checker.h"
#include "utils/error.h"

namespace scheduler {

// "tr:12" (a saved task run), "wr:7" (a saved workflow run): the keys of
// saved runs' jobs.
std::string SavedRunKey(store::SavedRunType type, int64_t id);

class CronService : public store::CronServiceInterface, public store::SavedRunScheduler {
 public:
  // `task_service` runs the task-keyed jobs.
  explicit CronService(engine::TaskRunner* task_service);
  // Waits for firings still running (the engine goes first, see cron_).
  // Their jobs call the collaborators, so the owner destroys the scheduler
  // before the services it was given.
  ~CronService() override = default;
  CronService(const CronService&) = delete;
  CronService& operator=(const CronService&) = delete;

  // Each may stay unset; set by the composition root before Start. The
  // runner of a type starts that type's saved runs.
  void SetSavedRunRunner(store::SavedRunType type, store::SavedRunRunner* runner);
  void SetUpdateChecker(UpdateChecker* checker) { update_checker_ = checker; }
  void SetArticleSyncer(ArticleSyncer* syncer) { article_syncer_ = syncer; }

  // Schedules the saved runs that have an expression, registers the hourly
  // jobs and starts the clock. A failure to read the saved task runs starts
  // nothing. Later calls, and calls after Stop, do nothing.
  utils::Result<void> Start();
  // No firing begins after it returns; running jobs are not waited for.
  void Stop();

  // An empty expression removes the key's job. Otherwise the key's job is
  // replaced; a refused expression leaves the key without a job and returns
  // the reason.
  utils::Result<void> AddOrUpdateSavedRun(store::SavedRunType type, int64_t id, std::string_view cron) override;
  utils::Result<void> AddOrUpdateTask(std::string_view task_id, std::string_view cron) override;
  // A key without a job is no error.
  utils::Result<void> RemoveSavedRun(store::SavedRunType type, int64_t id) override;
  utils::Result<void> RemoveTask(std::string_view task_id);

  // Keyed schedules only; the hourly jobs don't count.
  int GetScheduledTaskCount() const;
  // Every registered job, the hourly ones included.
  std::vector<CronEngine::EntryInfo> Entries() const { return cron_.Entries(); }

 private:
  // Both with mu_ held for writing. A refusal is worded for `type`'s
  // saved runs, or for a task-keyed job when there is none.
  utils::Result<void> ScheduleLocked(const std::string& key, std::optional<store::SavedRunType> type,
                                     std::string_view cron, CronEngine::Job job);
  void RemoveLocked(const std::string& key);
  // With mu_ held for writing.
  template <class Row>
  void ScheduleLoadedLocked(store::SavedRunType type, const std::vector<Row>& runs);

  CronEngine::Job TaskJob(std::string task_id, std::string cron);
  CronEngine::Job SavedRunJob(store::SavedRunType type, int64_t id, std::string cron);
  void RegisterHourlyJobs();

  engine::TaskRunner* const task_service_;
  // One per saved-run type.
  std::atomic<store::SavedRunRunner*> saved_run_runners_[2] = {nullptr, nullptr};
  std::atomic<UpdateChecker*> update_checker_{nullptr};
  std::atomic<ArticleSyncer*> article_syncer_{nullptr};

  std::mutex lifecycle_mu_;  // serialises Start and Stop; taken before mu_
  bool started_ = false;
  bool stopped_ = false;

  // Guards jobs_ and serialises every change of a keyed schedule, so that a
  // key never has two jobs. Jobs never take it.
  mutable std::shared_mutex mu_;
  std::map<std::string, CronEngine::EntryID> jobs_;

  // Last, so that it is destroyed first: its destructor waits for firings,
  // whose jobs use the members above.
  CronEngine cron_;
};

}  // namespace scheduler
