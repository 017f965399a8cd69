/*
 * Keeps a map from string keys to engine entries in step with the cron expressions of saved runs
 * and tasks, and builds the closures that the engine runs when they fall due. Start loads the
 * stored expressions, adds the hourly jobs and only then starts the clock. Later changes lock mu_
 * and go through ScheduleLocked or RemoveLocked, which update the map and the engine together. The
 * keyed closures take no lock of this class: they pass an id to a runner or the task service and
 * log the outcome.
 */
#include "scheduler/cron_service.h"

#include <utility>

#include "core/db/repository.h"
#include "core/i18n/i18n.h"
#include "core/store/saved_run_kind.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/log.h"

namespace scheduler {
namespace {

// Task executions kept by the hourly trim, with their logs.
constexpr size_t kKeptTaskExecutions = 100;

}  // namespace

std::string SavedRunKey(store::SavedRunType type, int64_t id) {
  // The prefix keeps a task run and a workflow run with the same id apart in jobs_.
  return utils::Format("%s%d", store::KindOf(type).job_prefix, id);
}

CronService::CronService(engine::TaskRunner* task_service) : task_service_(task_service) {}

void CronService::SetSavedRunRunner(store::SavedRunType type, store::SavedRunRunner* runner) {
  // The enum value is the array index and the array has two slots, so a further type needs a
  // larger array.
  saved_run_runners_[static_cast<size_t>(type)] = runner;
}

template <class Row>
void CronService::ScheduleLoadedLocked(store::SavedRunType type, const std::vector<Row>& runs) {
  const std::string_view noun = store::KindOf(type).noun;
  for (const auto& run : runs) {
    // A refused expression is only logged, so one bad row doesn't keep the rows after it from
    // being scheduled.
    auto r = ScheduleLocked(SavedRunKey(type, run.id), type, run.cron, SavedRunJob(type, run.id, run.cron));
    if (r)
      utils::Logf("CronService: ✓ Scheduled %s: %d (cron=%s)\n", noun, run.id, run.cron);
    else
      utils::Logf("CronService: Failed to schedule %s (ID=%d, cron=%s): %v\n", noun, run.id, run.cron, r.error());
  }
}

utils::Result<void> CronService::Start() {
  std::lock_guard life(lifecycle_mu_);
  if (started_ || stopped_) return {};

  auto task_runs = db::GetTaskRunsWithCron();
  if (!task_runs) return utils::Fail(utils::Errorf("load cron task runs failed: %v", task_runs.error()));
  // Unlike the task runs above, a failure here is only logged, further down, and the scheduler
  // starts without workflow runs. Both reads come before mu_ is taken, so they don't hold up other
  // schedule changes.
  auto workflow_runs = db::GetWorkflowRunsWithCron();
  {
    std::unique_lock lock(mu_);
    ScheduleLoadedLocked(store::SavedRunType::kTask, *task_runs);
    if (workflow_runs)
      ScheduleLoadedLocked(store::SavedRunType::kWorkflow, *workflow_runs);
    else
      utils::Logf("CronService: Failed to load scheduled workflow runs: %v", workflow_runs.error());
  }
  RegisterHourlyJobs();
  VELK_TRY(cron_.Start());
  started_ = true;
  return {};
}

void CronService::Stop() {
  std::lock_guard life(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  utils::Log("CronService: Stopping scheduled task scheduler...");
  // Joins the clock thread but not the workers; those are waited for when cron_ is destroyed.
  cron_.Stop();
  utils::Log("CronService: Scheduler stopped");
}

void CronService::RegisterHourlyJobs() {
  // The pointer is read once and captured, so a checker set after Start gets no job. The same
  // holds for the syncer below.
  if (UpdateChecker* checker = update_checker_.load()) {
    auto r = cron_.AddFunc("0 0 * * * *", "update check", [checker] { checker->SilentCheckForUpdates(); });
    if (!r) utils::Logf("CronService: Failed to register update detection scheduled task: %v\n", r.error());
  }
  if (ArticleSyncer* syncer = article_syncer_.load()) {
    // The seconds field comes first, so this fires at five past, such as 09:05:00. The three jobs
    // fall at minutes 0, 5 and 10 and don't start together.
    auto r = cron_.AddFunc("0 5 * * * *", "article sync", [syncer] {
      auto synced = syncer->SyncArticles();
      if (!synced) utils::Logf("CronService: [Scheduled Trigger] Article synchronization failed: %v\n", synced.error());
    });
    if (!r) utils::Logf("CronService: Failed to register article synchronization scheduled task: %v\n", r.error());
  }
  auto r = cron_.AddFunc("0 10 * * * *", "task execution cleanup", [] {
    auto cleaned = db::CleanupOldTaskExecutions(kKeptTaskExecutions);
    if (!cleaned)
      utils::Logf("CronService: [Scheduled Trigger] Failed to clean up task records: %v\n", cleaned.error());
  });
  if (!r) utils::Logf("CronService: Failed to register task cleanup scheduled task: %v\n", r.error());
}

utils::Result<void> CronService::AddOrUpdateSavedRun(store::SavedRunType type, int64_t id, std::string_view cron) {
  std::unique_lock lock(mu_);
  return ScheduleLocked(SavedRunKey(type, id), type, cron, SavedRunJob(type, id, std::string(cron)));
}

utils::Result<void> CronService::AddOrUpdateTask(std::string_view task_id, std::string_view cron) {
  std::unique_lock lock(mu_);
  // Both views are copied because the job fires long after the caller's text may be gone.
  return ScheduleLocked(std::string(task_id), std::nullopt, cron, TaskJob(std::string(task_id), std::string(cron)));
}

utils::Result<void> CronService::RemoveSavedRun(store::SavedRunType type, int64_t id) {
  std::unique_lock lock(mu_);
  RemoveLocked(SavedRunKey(type, id));
  return {};
}

utils::Result<void> CronService::RemoveTask(std::string_view task_id) {
  std::unique_lock lock(mu_);
  RemoveLocked(std::string(task_id));
  return {};
}

int CronService::GetScheduledTaskCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(jobs_.size());
}

utils::Result<void> CronService::ScheduleLocked(const std::string& key, std::optional<store::SavedRunType> type,
                                                std::string_view cron, CronEngine::Job job) {
  if (cron.empty()) {
    RemoveLocked(key);
    return {};
  }
  // Parsed before anything changes, so that the engine call that follows
  // cannot fail and leave the map and the engine out of step.
  auto schedule = utils::ParseCron(cron);
  // The old schedule goes also on a refusal: the saved row no longer holds
  // its expression.
  RemoveLocked(key);
  if (!schedule) {
    // A kind with its own refusal text uses it; other kinds and task jobs get the translated
    // message, which keeps the parse error as its cause. If "wr:7" had a job and gets a bad
    // expression, it has none by now.
    if (type && !store::KindOf(*type).cron_refused.empty())
      return utils::Fail(utils::Errorf("%s: %v", store::KindOf(*type).cron_refused, schedule.error()));
    return utils::Fail(
        utils::Error::WithCause(i18n::T("RegisterCronScheduleFailed", schedule.error()), schedule.error()));
  }
  // The engine may fire the job before its id is stored here, which does no harm because the
  // closure doesn't read jobs_.
  jobs_[key] = cron_.Add(*schedule, std::string(cron), key, std::move(job));
  return {};
}

void CronService::RemoveLocked(const std::string& key) {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  // A firing already handed to the workers still runs, with the old closure, since the engine
  // copied the job. The engine calls jobs with its own lock released, so taking that lock under
  // mu_ can't deadlock with them.
  cron_.Remove(it->second);
  jobs_.erase(it);
  utils::Logf("CronService: Removed task/workflow schedule: %s\n", key);
}

CronEngine::Job CronService::TaskJob(std::string task_id, std::string cron) {
  // The captured cron text only feeds the log line; the timing comes from the schedule parsed in
  // ScheduleLocked.
  return [this, task_id = std::move(task_id), cron = std::move(cron)] {
    utils::Logf("CronService: [Scheduled Trigger] Task %s starting execution (cron=%s)\n", task_id, cron);
    if (!task_service_) {
      utils::Logf("CronService: [Scheduled Trigger] Failed to send task (taskID=%s): %v\n", task_id,
                  "task service not initialized");
      return;
    }
    auto r = task_service_->RunTaskWithState(task_id, utils::Json(), {});
    if (r)
      utils::Logf("CronService: [Scheduled Trigger] Task sent (taskID=%s)\n", task_id);
    else
      utils::Logf("CronService: [Scheduled Trigger] Failed to send task (taskID=%s): %v\n", task_id, r.error());
  };
}

CronEngine::Job CronService::SavedRunJob(store::SavedRunType type, int64_t id, std::string cron) {
  return [this, type, id, cron = std::move(cron)] {
    const store::SavedRunKind& kind = store::KindOf(type);
    utils::Logf("CronService: [Scheduled Trigger] %s %d starting execution (cron=%s)\n", kind.name, id, cron);
    // Loaded at each firing, so a runner set after scheduling is picked up by the next one. While
    // it is null the firing is logged and dropped, and the schedule stays.
    store::SavedRunRunner* runner = saved_run_runners_[static_cast<size_t>(type)].load();
    if (!runner) {
      utils::Logf("CronService: Error - %s is nil, cannot execute %s %d\n", kind.runner, kind.noun, id);
      return;
    }
    auto r = runner->Run(id);
    if (r)
      utils::Logf("CronService: [Scheduled Trigger] %s executed successfully (ID=%d, RunID=%s)\n", kind.name, id, *r);
    else
      utils::Logf("CronService: [Scheduled Trigger] Failed to run %s (%s=%d): %v\n", kind.starts, kind.id_name, id,
                  r.error());
  };
}

}  // namespace scheduler
