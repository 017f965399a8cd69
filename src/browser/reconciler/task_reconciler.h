// TaskReconciler: fails task runs that nobody will ever finish. A run lives
// both as an execution row of the task logger and in the queue of the
// browser extension running it; when a dispatch never reaches an extension,
// an extension goes away for good or restarts and forgets its queue, the row
// would stay open for ever and a waiting workflow would never go on. Every
// 30 s, and once 50 s after each disconnect, a pass judges each open run by
// its age, its client's connection and that client's latest queue snapshot,
// and hands the lost ones to the failure action, which ends them through
// the same path as a real report. Created once by the router's set-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/db/records.h"
#include "core/logger/task_records.h"
#include "core/model/run_status.h"
#include "core/model/sentence.h"
#include "utils/error.h"
#include "utils/time.h"

namespace browser {

using std::chrono::seconds;

// The fixed waits of the judgement.
struct ReconcileGraces {
  std::chrono::nanoseconds in_flight_grace = seconds(45);    // younger runs are not judged
  std::chrono::nanoseconds dispatch_grace = seconds(90);     // wait for any extension to start it
  std::chrono::nanoseconds disconnect_grace = seconds(45);   // wait for the client to come back
  std::chrono::nanoseconds snapshot_max_age = seconds(180);  // older snapshots are not trusted
  std::chrono::nanoseconds snapshot_lead = seconds(10);      // a snapshot must be this much newer than the run
};

struct ReconcileDecision {
  model::RunStatus status = model::RunStatus::kFailed;
  // Ours as text and as a sentence, or the extension's own text as it came.
  model::RunError reason;
  bool act = false;
};

// The judgement of one open execution; the first matching rule decides.
ReconcileDecision DecideTaskExecution(const utils::Time& now, const std::set<std::string>& connected,
                                      const std::map<std::string, logger::ClientQueueData>& snapshots,
                                      const std::map<std::string, utils::Time>& disconnected_at_,
                                      const utils::Time& started_at_, const db::TaskExecution& exec,
                                      const ReconcileGraces& graces);

// The report injected for a lost run: {"type": "task_status", "taskId",
// "runId", "status", "error", "timestamp" (ms), "synthetic": true}, and
// "errorSentences" when the reason is ours.
std::string SyntheticTaskStatus(model::RunStatus status, const model::RunError& reason, const utils::Time& at,
                                const db::TaskExecution& exec);

class TaskReconciler {
 public:
  using Clock = std::function<utils::Time()>;
  using ListExecutions = std::function<utils::Result<std::vector<db::TaskExecution>>()>;
  using ConnectedClients = std::function<std::set<std::string>()>;
  using ClientQueues = std::function<std::map<std::string, logger::ClientQueueData>()>;
  using RequestSnapshot = std::function<void(const std::string& client_id)>;
  // (new status, reason, execution). Returns once the report is handled, so
  // the next pass sees the run closed.
  using Fail =
      std::function<void(model::RunStatus status, const model::RunError& reason, const db::TaskExecution& exec)>;
  // Runs `job` once after `delay`, on a thread of its own.
  using After = std::function<void(std::chrono::nanoseconds delay, std::function<void()> job)>;

  struct Callbacks {
    ListExecutions list_executions;
    ConnectedClients connected_clients;
    ClientQueues client_queues;
    RequestSnapshot request_snapshot;
    Fail fail;
    Clock now;    // empty: the system clock
    After after;  // empty: the reconciler's own timer thread
  };

  explicit TaskReconciler(Callbacks callbacks, ReconcileGraces graces = {});
  // Cancels pending disconnect passes and waits for a running one.
  ~TaskReconciler();
  TaskReconciler(const TaskReconciler&) = delete;
  TaskReconciler& operator=(const TaskReconciler&) = delete;

  // The client is back: its runs are judged by its snapshots again.
  void OnClientConnected(const std::string& client_id);
  // Keeps the first disconnect time until the client reconnects, and
  // arranges one pass when the grace has run out (45 s + 5 s).
  void OnClientDisconnected(const std::string& client_id);

  // Every period: ask each connected extension for its queue, then one
  // pass. Returns when `stop` is requested.
  void Run(std::chrono::nanoseconds period, std::stop_token stop);
  // One pass. Passes never overlap: a second one waits for the first, and
  // then sees the runs the first has ended as closed.
  void ReconcileOnce();

  const ReconcileGraces& graces() const { return graces_; }

 private:
  void TimerLoop();
  void Arm(std::chrono::nanoseconds delay, std::function<void()> job);

  const ReconcileGraces graces_;
  Callbacks cb_;

  std::mutex pass_mu_;  // one pass at a time; taken before mu_, never with timer_mu_

  std::mutex mu_;  // over disconnected_at_ only; never held while calling out
  utils::Time started_at_;
  std::map<std::string, utils::Time> disconnected_at_;

  // The default timer: one thread running due jobs in time order.
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool timer_stop_ = false;
  std::thread timer_thread_;
};

}  // namespace browser
