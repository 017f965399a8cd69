/*
 * Judges open task runs and reports the lost ones as ended. ReconcileOnce gathers executions,
 * connections and queue snapshots through the callbacks, copies the disconnect times under mu_,
 * and puts each run to DecideTaskExecution, which works on its arguments alone; a decision with
 * act set goes on to cb_.fail. Passes start from Run's periodic loop or from a job that
 * OnClientDisconnected arms, and pass_mu_ keeps them apart. Unless cb_.after is given, TimerLoop
 * runs the armed jobs on one thread under timer_mu_.
 */
#include "browser/reconciler/task_reconciler.h"

#include <optional>

#include "core/model/run_status.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace browser {
namespace {

// Signed: a `then` later than `now` gives a negative span, which is below any positive grace, so a
// run dated in the future is kept.
std::chrono::nanoseconds Since(const utils::Time& now, const utils::Time& then) {
  return std::chrono::nanoseconds(now.UnixNanos() - then.UnixNanos());
}

// An absent list counts as one without the run. The pointer leads into `list` and is good only
// while the snapshot lives.
const logger::TaskQueueItem* FindRun(const std::optional<std::vector<logger::TaskQueueItem>>& list,
                                     const std::string& run_id) {
  if (!list) return nullptr;
  for (const auto& item : *list)
    if (item.run_id == run_id) return &item;
  return nullptr;
}

// A default decision has act false, so ReconcileOnce passes over the run.
ReconcileDecision Keep() { return {}; }
ReconcileDecision Act(model::RunStatus status, model::RunError reason) { return {status, std::move(reason), true}; }
// A reason of ours, which pages say in their own words.
ReconcileDecision Act(model::RunStatus status, std::string_view text, std::string_view key) {
  return Act(status, model::Said(std::string(text), key));
}
ReconcileDecision EndedByRestart() {
  return Act(model::RunStatus::kFailed, model::kEndedByRestart, model::sentence::kEndedByRestart);
}

}  // namespace

// The order of the rules matters: age first, then runs without a client, then connected clients,
// and last the absent ones.
ReconcileDecision DecideTaskExecution(const utils::Time& now, const std::set<std::string>& connected,
                                      const std::map<std::string, logger::ClientQueueData>& snapshots,
                                      const std::map<std::string, utils::Time>& disconnected_at_,
                                      const utils::Time& started_at_, const db::TaskExecution& exec,
                                      const ReconcileGraces& graces) {
  const auto age = Since(now, exec.start_time);
  if (age < graces.in_flight_grace) return Keep();

  // Left open by an earlier process of the program, whose end ended it.
  const bool from_before = exec.start_time < started_at_;
  // No client is recorded for the run, so there is no queue to look in and only age counts. With
  // the default graces a run 60 s old is kept and one 100 s old fails.
  if (exec.client_id.empty()) {
    if (age < graces.dispatch_grace) return Keep();
    if (from_before) return EndedByRestart();
    return Act(model::RunStatus::kFailed, "dispatch never acknowledged by a browser extension",
               model::sentence::kDispatchNeverAcknowledged);
  }

  // Every path in this branch returns, so the disconnect rules below see only clients that are not
  // connected now.
  if (connected.contains(exec.client_id)) {
    auto snap = snapshots.find(exec.client_id);
    // A missing or stale snapshot is no proof of loss; the run stays open for a later pass.
    if (snap == snapshots.end() || Since(now, snap->second.last_updated) > graces.snapshot_max_age) return Keep();
    // A snapshot taken before the run could have reached the extension says
    // nothing about it.
    if (Since(snap->second.last_updated, exec.start_time) < graces.snapshot_lead) return Keep();
    const auto& queue = snap->second.queue;
    // Looked up before the finished list, so a run that stands in both stays open.
    if (FindRun(queue.running, exec.run_id) || FindRun(queue.queued, exec.run_id)) return Keep();
    if (const auto* item = FindRun(queue.finished, exec.run_id)) {
      // Only completed and terminated carry over; any other status in the finished list becomes
      // kFailed. Known() is dereferenced only after one of the comparisons has matched.
      const model::RunStatus status =
          item->status == model::RunStatus::kCompleted || item->status == model::RunStatus::kTerminated
              ? *item->status.Known()
              : model::RunStatus::kFailed;
      // The type test must come first, since get_ref needs a string. The extension's text travels
      // without sentences, so SyntheticTaskStatus adds no errorSentences for it.
      if (item->error.is_string() && !item->error.get_ref<const std::string&>().empty())
        return Act(status, model::RunError{item->error.get<std::string>(), {}});
      return Act(status, "terminal status recovered from extension queue snapshot",
                 model::sentence::kRecoveredFromSnapshot);
    }
    // The snapshot is recent, was taken well after the start, and lists the run nowhere.
    return Act(model::RunStatus::kFailed,
               "browser extension no longer tracks this run (lost while disconnected or extension restarted)",
               model::sentence::kExtensionLostRun);
  }

  // A client never seen disconnecting counts as gone since we started, which
  // covers runs left over from before a restart.
  auto gone = disconnected_at_.find(exec.client_id);
  const utils::Time& since = gone != disconnected_at_.end() ? gone->second : started_at_;
  if (Since(now, since) < graces.disconnect_grace) return Keep();
  // The restart wording needs both: no disconnect seen by this process, and a run older than it.
  if (gone == disconnected_at_.end() && from_before) return EndedByRestart();
  return Act(model::RunStatus::kFailed, "browser extension disconnected and did not come back",
             model::sentence::kExtensionGone);
}

std::string SyntheticTaskStatus(model::RunStatus status, const model::RunError& reason, const utils::Time& at,
                                const db::TaskExecution& exec) {
  utils::Json msg = {{"type", "task_status"}, {"taskId", exec.task_id},
                     {"runId", exec.run_id},  {"status", model::Format(status)},
                     {"error", reason.text},  {"timestamp", at.UnixMillis()},
                     {"synthetic", true}};
  if (!reason.sentences.empty()) msg["errorSentences"] = model::ToJson(reason.sentences);
  return utils::DumpJson(msg);
}

TaskReconciler::TaskReconciler(Callbacks callbacks, ReconcileGraces graces)
    : graces_(graces), cb_(std::move(callbacks)) {
  // The default clock must be in place before the next line calls it.
  if (!cb_.now) cb_.now = [] { return utils::Time::Now(); };
  started_at_ = cb_.now();
}

TaskReconciler::~TaskReconciler() {
  {
    // Setting the flag under the lock keeps TimerLoop from missing it between its test and its
    // wait. The join comes after the lock is released, because TimerLoop takes it again when a job
    // ends.
    std::lock_guard lock(timer_mu_);
    timer_stop_ = true;
    timers_.clear();
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
}

void TaskReconciler::OnClientConnected(const std::string& client_id) {
  std::lock_guard lock(mu_);
  disconnected_at_.erase(client_id);
}

void TaskReconciler::OnClientDisconnected(const std::string& client_id) {
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing entry alone, so repeated disconnects do not restart the
    // grace.
    disconnected_at_.try_emplace(client_id, cb_.now());
  }
  // The extra 5 s put the pass past the grace: with the default 45 s it runs at about 50 s, when
  // the client's absence already counts.
  Arm(graces_.disconnect_grace + seconds(5), [this] { ReconcileOnce(); });
}

void TaskReconciler::Arm(std::chrono::nanoseconds delay, std::function<void()> job) {
  if (cb_.after) {
    cb_.after(delay, std::move(job));
    return;
  }
  std::lock_guard lock(timer_mu_);
  if (timer_stop_) return;
  // The steady clock keeps the delay right when the system time is changed.
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
  if (!timer_thread_.joinable()) {
    // Without it the job waits for the next Arm, which tries again.
    if (auto t = utils::StartThread("reconcile-wait", [this] { TimerLoop(); }))
      timer_thread_ = std::move(*t);
    else
      utils::Logf("[Reconciler] 🚨 timer not started: %v", t.error());
  }
  // The new job may be due before the one the loop is waiting for, so the loop must look again.
  timer_cv_.notify_all();
}

void TaskReconciler::TimerLoop() {
  std::unique_lock lock(timer_mu_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    // Copied, because the entry may be erased while the wait has released the lock.
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timer_cv_.wait_until(lock, due);
      continue;
    }
    // Taken out of the map before unlocking, so the job runs once and without timer_mu_; Arm can
    // be called meanwhile.
    auto job = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    job();
    lock.lock();
  }
}

void TaskReconciler::Run(std::chrono::nanoseconds period, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(m);
      // The predicate is never true, so only the end of the period or a stop request ends the
      // wait. The first pass therefore comes one full period after the start.
      cv.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    for (const auto& id : cb_.connected_clients()) cb_.request_snapshot(id);
    ReconcileOnce();
  }
}

void TaskReconciler::ReconcileOnce() {
  std::lock_guard pass(pass_mu_);
  // Listed with pass_mu_ held, so a pass that had to wait reads the rows after the earlier one has
  // reported its runs.
  auto execs = cb_.list_executions();
  if (!execs) {
    utils::Logf("[TaskReconciler] list executions failed: %v", execs.error());
    return;
  }
  if (execs->empty()) return;

  // One time and one set of copies serve the whole pass, so its runs are judged against the same
  // state.
  const utils::Time now = cb_.now();
  const auto connected = cb_.connected_clients();
  const auto snapshots = cb_.client_queues();
  std::map<std::string, utils::Time> gone;
  utils::Time started;
  {
    // Copied so that mu_ is free again before cb_.fail runs.
    std::lock_guard lock(mu_);
    gone = disconnected_at_;
    started = started_at_;
  }

  for (const auto& exec : *execs) {
    auto d = DecideTaskExecution(now, connected, snapshots, gone, started, exec, graces_);
    if (!d.act) continue;
    utils::Logf("[TaskReconciler] run %s (task %s, client %q) -> %s: %s", exec.run_id, exec.task_id, exec.client_id,
                model::Format(d.status), d.reason.text);
    cb_.fail(d.status, d.reason, exec);
  }
}

}  // namespace browser
