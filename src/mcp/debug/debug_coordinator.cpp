/*
 * Takes in the signals of running tasks, keeps the latest state per task id, wakes whoever waits
 * for a start or a step, and passes signals on to the run's files and the agent. A signal goes
 * through Deliver's phases: defaults, the record under mu_, waiters, session state, then the
 * session's queue or a direct write. Each registered session has a processor thread that drains
 * its queue, pushing to the agent before writing. mu_ guards the task records and is let go before
 * any wait or push. UnregisterTaskSession leaves the last state behind for later queries.
 */
#include "mcp/debug/debug_coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "core/model/run_status.h"
#include "core/store/run_files.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace mcp {

struct DebugCoordinator::TaskSession : EventBell {
  // These three are set before the session is shared and not changed afterwards, so they are read
  // without a lock.
  std::shared_ptr<ClientSession> session;
  bool sampling_supported = false;
  std::string events_file_path;

  std::mutex progress_mutex;
  // The last percent let through per step. UpdateState takes progress_mutex while it holds mu_, so
  // code under progress_mutex must not take mu_.
  std::map<std::string, int64_t> last_progress;

  // Guards the fields below. The methods here let go of mu_ before they take it, and the other way
  // round, so the two are not nested.
  mutable std::shared_mutex state_mutex;
  model::RecordedStatus current_status = model::RecordedStatus::Parse("idle");
  std::string current_step_id;
  std::string current_error;
  std::string current_run_id;
  // Zero until the first start or signal; snapshots put the current time in its place.
  utils::Time last_updated_at;
  // Set by a task-level end. Listeners each get a bus event on a thread of
  // their own, so a node's "running" can arrive after the run's end.
  bool finished = false;
};

// All the coordinator holds for one task id; the record goes once it
// holds nothing.
struct DebugCoordinator::TaskState {
  std::shared_ptr<TaskSession> session;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<Chan<std::string>> start_waiter;
  std::set<std::string> breakpoints;
  // By step id; "any" waits for any step.
  std::map<std::string, std::shared_ptr<Chan<model::DebugSignal>>, std::less<>> step_waiters;
  // By "<run>:<step>", both made safe.
  std::unordered_map<std::string, int64_t> step_log_seq;
  std::optional<TaskStatusSnapshot> last_known;
  // The last number given to a signal that came without one. A value above zero is enough to keep
  // the record.
  int64_t signal_seq = 0;
  std::shared_ptr<RunFiles> files;

  // Has to test every field: one left out would be lost when ForgetIfEmptyLocked erases a record
  // that holds nothing else.
  bool Empty() const {
    return !session && !queue && !start_waiter && breakpoints.empty() && step_waiters.empty() && step_log_seq.empty() &&
           !last_known && signal_seq == 0 && !files;
  }
};

// What one signal's delivery learned, passed from phase to phase.
struct DebugCoordinator::Delivery {
  // Filled in for the producer: put back for the step waiters' copy.
  bool no_timestamp, no_source, no_seq, no_type;
  bool starts, step_start, progress, paused, task_level, finished, has_error;
  bool breakpoint = false, thinned_out = false;
  int64_t step_seq = 0;
  // These pointers are copied under mu_, so the later phases can use them without the lock, even
  // if the task is unregistered meanwhile.
  std::shared_ptr<Chan<model::DebugSignal>> exact, any;
  std::shared_ptr<Chan<std::string>> start_waiter;
  std::shared_ptr<TaskSession> ts;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<SamplingHandler> handler;
  std::shared_ptr<RunFiles> files;
};

struct DebugCoordinator::Message {
  std::shared_ptr<ClientSession> session;
  std::string task_id;
  std::string message;
  model::DebugSignal signal;
  // Put clears this once the queue is past its capacity; the message then goes to the files only.
  bool should_notify_ai = false;
  std::shared_ptr<RunFiles> files;
  int64_t step_seq = 0;
};

// The per-session queue: producers never wait for room, and a closed
// queue takes nothing more, so a signal never lands in a queue that nobody
// will drain.
class DebugCoordinator::MessageQueue {
 public:
  enum class Push { kOk, kClosed, kFull };

  MessageQueue(size_t capacity, size_t overflow) : capacity_(capacity), overflow_(overflow) {}

  // Never waits. Past the capacity the message is queued without its push,
  // past the overflow too it is refused and stays with the caller.
  Push Put(Message& m) {
    std::lock_guard lock(mu_);
    if (closed_) return Push::kClosed;
    // With a capacity of 100 and an overflow of 50, the first 100 waiting messages keep their
    // push, the next 50 lose it, and one more is refused. Only the push_back below moves from `m`,
    // so after kClosed or kFull the caller still has the whole message.
    if (items_.size() >= capacity_ + overflow_) return Push::kFull;
    if (items_.size() >= capacity_) m.should_notify_ai = false;
    items_.push_back(std::move(m));
    ready_.notify_one();
    return Push::kOk;
  }

  // Blocks until there is a message or the queue is closed. A closed queue still hands out what it
  // holds and only then gives nullopt, which ends the processor's loop.
  std::optional<Message> Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  const size_t overflow_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Message> items_;
  bool closed_ = false;
};

namespace {
DebugCoordinatorOptions WithDefaults(DebugCoordinatorOptions o) {
  if (!o.runs_kept) o.runs_kept = store::RunsKeptPerTask;
  return o;
}
}  // namespace

DebugCoordinator::DebugCoordinator(DebugCoordinatorOptions options) : options_(WithDefaults(std::move(options))) {}

// The processors work through what is left in their closed queues before the joins return. mu_ is
// released first, because a processor takes it for each message and joining under it would hang.
DebugCoordinator::~DebugCoordinator() {
  std::vector<std::shared_ptr<MessageQueue>> queues;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : tasks_)
      if (t.queue) queues.push_back(std::move(t.queue));
  }
  for (auto& q : queues) q->Close();
  std::lock_guard lock(processors_mu_);
  for (auto& p : processors_)
    if (p.thread.joinable()) p.thread.join();
}

void DebugCoordinator::SetSamplingHandler(std::shared_ptr<SamplingHandler> handler) {
  std::lock_guard lock(mu_);
  sampling_handler_ = std::move(handler);
}

// The pointer is good only while mu_ is held and until the record is erased, be it by
// ForgetIfEmptyLocked or by pruning.
DebugCoordinator::TaskState* DebugCoordinator::FindLocked(const std::string& id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

const DebugCoordinator::TaskState* DebugCoordinator::FindLocked(const std::string& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

// The counterpart to `tasks_[id]`, which creates a record where there is none. After this call a
// reference to the id's record may dangle.
void DebugCoordinator::ForgetIfEmptyLocked(const std::string& id) {
  if (auto it = tasks_.find(id); it != tasks_.end() && it->second.Empty()) tasks_.erase(it);
}

// Hands out a shared copy, so callers can lock the session's own mutexes without mu_, and the
// session outlives an unregister that happens meanwhile.
std::shared_ptr<DebugCoordinator::TaskSession> DebugCoordinator::FindSession(const std::string& id) const {
  std::lock_guard lock(mu_);
  const TaskState* t = FindLocked(id);
  return t ? t->session : nullptr;
}

// Keeps start_waiting_ equal to the number of records with a start waiter: null to A adds one, A
// to B changes nothing, B to null takes one off. Setting the field directly would skew the count,
// which DeliverStep reads without mu_.
void DebugCoordinator::SetStartWaiterLocked(TaskState& t, std::shared_ptr<Chan<std::string>> waiter) {
  if (!t.start_waiter && waiter)
    ++start_waiting_;
  else if (t.start_waiter && !waiter)
    --start_waiting_;
  t.start_waiter = std::move(waiter);
}

void DebugCoordinator::StoreLastKnown(TaskStatusSnapshot snapshot) {
  std::lock_guard lock(mu_);
  StoreLastKnownLocked(std::move(snapshot));
}

// Every task id ever reported leaves a record here, so the last-known
// states are pruned once they pass their bound: ids with a live session
// stay, the rest go by age and then oldest first, down to three quarters
// of the bound.
void DebugCoordinator::StoreLastKnownLocked(TaskStatusSnapshot snapshot) {
  std::string id = snapshot.task_id;
  TaskState& t = tasks_[id];
  if (!t.last_known) ++last_known_count_;
  t.last_known = std::move(snapshot);
  // This may erase records, so `t` must not be used after it.
  PruneLastKnownLocked();
}

// With a bound of 100, the 101st state starts a pass. If 10 of them are over age, 91 are left, and
// the 16 oldest of the others go too, down to 75. Records with a live session are passed over, so
// the count can stay above the bound. `keep` names a record the caller still refers to: it can
// lose its state here but is not erased.
void DebugCoordinator::PruneLastKnownLocked(const std::string& keep) {
  if (last_known_count_ <= options_.last_known_max) return;
  const utils::Time now = utils::Time::Now();
  const auto age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.last_known_age).count();
  std::vector<std::pair<int64_t, std::string>> candidates;
  std::vector<std::string> pruned;
  for (const auto& [id, t] : tasks_) {
    if (!t.last_known || t.session) continue;
    const int64_t at = t.last_known->updated_at.UnixNanos();
    if (now.UnixNanos() - at > age_ns)
      pruned.push_back(id);
    else
      candidates.emplace_back(at, id);
  }
  const size_t keep_count = options_.last_known_max * 3 / 4;
  size_t left = last_known_count_ - pruned.size();
  if (left > keep_count) {
    std::sort(candidates.begin(), candidates.end());
    for (size_t i = 0; i < candidates.size() && left > keep_count; ++i, --left) pruned.push_back(candidates[i].second);
  }
  // Done after the loop over tasks_, since erasing the current element inside it would invalidate
  // the loop's iterator.
  for (const auto& id : pruned) {
    auto it = tasks_.find(id);
    TaskState& t = it->second;
    t.last_known.reset();
    --last_known_count_;
    // The numbering and the run files go along with the state; otherwise the record would not
    // count as empty and would stay.
    t.signal_seq = 0;
    DropRunFilesLocked(t);
    t.step_log_seq.clear();
    if (id != keep && t.Empty()) tasks_.erase(it);
  }
}

// True when the state left by UnregisterTaskSession says that this very run has ended, so that
// callers can keep a late report from overwriting it. A state from another source or another run
// id does not match, which lets a new run through. Two empty run ids do match.
bool DebugCoordinator::RunEnded(const TaskState& t, const std::string& run_id) {
  if (!t.last_known || t.last_known->data_source != "debug_coordinator/last_known") return false;
  const auto& s = *t.last_known;
  const bool ended = model::EndsTaskRun(s.status);
  return ended && run_id == s.run_id;
}

// Joins only threads that have set `done`, which is their last step, so a new registration does
// not wait for a processor that is still draining its queue.
void DebugCoordinator::ReapProcessors() {
  std::lock_guard lock(processors_mu_);
  std::erase_if(processors_, [](Processor& p) {
    if (!p.done->load()) return false;
    if (p.thread.joinable()) p.thread.join();
    return true;
  });
}

bool DebugCoordinator::RegisterTaskSession(const std::string& id, std::shared_ptr<ClientSession> session) {
  bool sampling = session && session->SupportsSampling();
  if (!session)
    utils::Logf("[DebugCoordinator] ⚠️ No MCP session registered for task %s, will use file fallback", id);
  else if (sampling)
    utils::Logf("[DebugCoordinator] Session supports Sampling for task %s", id);
  else
    utils::Logf("[DebugCoordinator] Session does NOT support Sampling for task %s, will use file fallback", id);

  auto ts = std::make_shared<TaskSession>();
  ts->session = session;
  ts->sampling_supported = sampling;
  // A missing folder does not stop the registration: the path stays empty, and GetEventsFilePath
  // works it out again when asked.
  if (auto dir = GetRunDataDir(id)) {
    ts->events_file_path = EventsFileIn(*dir).string();
  } else {
    utils::Logf("[DebugCoordinator] Failed to get run data dir for task %s: %v", id, dir.error());
  }

  auto queue = std::make_shared<MessageQueue>(options_.queue_capacity, options_.queue_overflow);
  std::shared_ptr<MessageQueue> replaced;
  {
    std::lock_guard lock(mu_);
    TaskState& t = tasks_[id];
    t.session = ts;
    // Swapped under mu_, so a signal finds either the old queue or the new one. The old one is
    // closed below; its processor handles what is left in it and then ends.
    replaced = std::exchange(t.queue, queue);
    // This state carries no run id, so WaitForStart does not take an earlier run's id for the
    // coming one.
    TaskStatusSnapshot idle;
    idle.task_id = id;
    idle.status = model::RecordedStatus::Parse("idle");
    idle.sampling_supported = sampling;
    idle.data_source = "debug_coordinator/session";
    idle.updated_at = utils::Time::Now();
    StoreLastKnownLocked(std::move(idle));
  }
  if (replaced) replaced->Close();

  ReapProcessors();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(processors_mu_);
    // The thread holds its own copies of the id and the pointers, and `this` outlasts it because
    // the destructor joins it.
    auto processor = utils::StartThread("debug-events", [this, id, queue, ts, done] {
      ProcessMessageQueue(id, queue, ts);
      done->store(true);
    });
    if (processor) {
      processors_.push_back(Processor{std::move(*processor), done});
    } else {
      // A closed queue leaves each report to write its own events.
      utils::Logf("[DebugCoordinator] No message processor for task %s: %v", id, processor.error());
      queue->Close();
    }
  }
  utils::Logf("[DebugCoordinator] Registered session context and started message processor for task %s (sampling=%v)",
              id, sampling);
  return sampling;
}

// The last state is stored while the session is still attached, so pruning passes over it and a
// status query finds either the session or the state. The queue is closed last and without mu_;
// its processor still handles what was queued.
void DebugCoordinator::UnregisterTaskSession(const std::string& id) {
  std::shared_ptr<TaskSession> ts = FindSession(id);
  if (ts) {
    {
      // Set under event_mu, or a waiter between its check and its sleep could miss the notify.
      std::lock_guard lock(ts->event_mu);
      ts->ended = true;
    }
    ts->event_cv.notify_all();
    TaskStatusSnapshot last;
    {
      std::shared_lock lock(ts->state_mutex);
      last.task_id = id;
      last.status = ts->current_status;
      last.run_id = ts->current_run_id;
      last.step_id = ts->current_step_id;
      last.error = ts->current_error;
      last.updated_at = ts->last_updated_at.IsZero() ? utils::Time::Now() : ts->last_updated_at;
    }
    last.sampling_supported = ts->sampling_supported;
    last.data_source = "debug_coordinator/last_known";
    if (!last.status.Empty()) StoreLastKnown(std::move(last));
  }
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard lock(mu_);
    if (TaskState* t = FindLocked(id)) {
      // Step waiters, the last state and the run files stay, so signals that still come in reach
      // them without a session. Their numbering starts again at 1.
      t->session.reset();
      queue = std::move(t->queue);
      SetStartWaiterLocked(*t, nullptr);
      t->breakpoints.clear();
      t->step_log_seq.clear();
      t->signal_seq = 0;
      ForgetIfEmptyLocked(id);
    }
  }
  if (queue) queue->Close();
}

void DebugCoordinator::RegisterBreakpoints(const std::string& id, const std::vector<std::string>& step_ids) {
  {
    std::lock_guard lock(mu_);
    // Replaces the whole set. An empty list clears it, after which the record itself may go.
    tasks_[id].breakpoints = std::set<std::string>(step_ids.begin(), step_ids.end());
    ForgetIfEmptyLocked(id);
  }
  utils::Logf("[DebugCoordinator] Registered %d breakpoints for task %s: %v", step_ids.size(), id, step_ids);
}

bool DebugCoordinator::IsBreakpoint(const std::string& id, const std::string& step_id) const {
  std::lock_guard lock(mu_);
  const TaskState* t = FindLocked(id);
  return t && t->breakpoints.contains(step_id);
}

// Returns at once if the session or the last state already names a run. The second look and the
// registration of the waiter share one mu_ section, and the notifying side also stores the state
// and reads the waiter in one, so a start is either seen here or sent to the waiter.
utils::Result<std::string> DebugCoordinator::WaitForStart(const std::string& id, std::chrono::milliseconds timeout,
                                                          std::stop_token stop) {
  if (auto ts = FindSession(id)) {
    std::shared_lock lock(ts->state_mutex);
    if (!ts->current_run_id.empty()) return ts->current_run_id;
  }
  auto waiter = std::make_shared<Chan<std::string>>(1);
  {
    std::lock_guard lock(mu_);
    TaskState& t = tasks_[id];
    if (t.last_known && !t.last_known->run_id.empty()) return t.last_known->run_id;
    SetStartWaiterLocked(t, waiter);
  }
  auto run = waiter->ReceiveUntil(std::chrono::steady_clock::now() + timeout, stop);
  {
    std::lock_guard lock(mu_);
    // A later call may have put its own waiter here, so only the one made above is taken out.
    if (TaskState* t = FindLocked(id); t && t->start_waiter == waiter) {
      SetStartWaiterLocked(*t, nullptr);
      ForgetIfEmptyLocked(id);
    }
  }
  if (!run) return utils::Fail(utils::Format("timeout waiting for task %s to start", id), utils::ErrorKind::kTimeout);
  return *run;
}

void DebugCoordinator::NotifyStart(const std::string& id, const std::string& run_id) {
  auto ts = FindSession(id);
  if (!run_id.empty() && ts) {
    std::unique_lock lock(ts->state_mutex);
    ts->current_run_id = run_id;
    // A start that arrives after the run's end still sets the run id, but does not turn the status
    // back to running.
    if (!ts->finished) ts->current_status = model::RunStatus::kRunning;
    ts->last_updated_at = utils::Time::Now();
  }
  TaskStatusSnapshot s;
  s.task_id = id;
  s.run_id = run_id;
  s.status = model::RunStatus::kRunning;
  s.sampling_supported = ts && ts->sampling_supported;
  s.data_source = "debug_coordinator/start_signal";
  s.updated_at = utils::Time::Now();
  std::shared_ptr<Chan<std::string>> waiter;
  {
    std::lock_guard lock(mu_);
    const TaskState* t = FindLocked(id);
    if (t) waiter = t->start_waiter;
    if (!t || !RunEnded(*t, run_id)) StoreLastKnownLocked(s);
  }
  // Done without mu_, since Notify takes it again. The waiter's queue holds one id, so a second
  // start that finds the first still unread adds no second status signal.
  if (waiter && waiter->TrySend(run_id))
    Notify(id, model::NewTaskStatusSignal(id, run_id, model::RunStatus::kRunning, ""));
}

void DebugCoordinator::NotifyStep(const std::string& id, model::DebugSignal signal) {
  DeliverStep(id, std::move(signal), nullptr);
}

// The returned function is empty when nothing is left to write later, for instance because the
// signal was queued, was thinned out or has no files. Test it before calling.
std::function<void()> DebugCoordinator::NotifyStepDeferred(const std::string& id, model::DebugSignal signal) {
  std::function<void()> later;
  DeliverStep(id, std::move(signal), &later);
  return later;
}

void DebugCoordinator::DeliverStep(const std::string& id, model::DebugSignal s, std::function<void()>* later) {
  // Someone waits for the run to start: that wake-up and its own signal
  // go first, on the long road.
  if (!s.run_id.empty() && start_waiting_.load() > 0) {
    NotifyStart(id, s.run_id);
    return Deliver(id, std::move(s), false, later);
  }
  // The short way folds the start into the signal's own pass. The count above spans all tasks, so
  // a waiter on one id sends the signals of the others the long way too.
  const bool starts = !s.run_id.empty();
  Deliver(id, std::move(s), starts, later);
}

void DebugCoordinator::Notify(const std::string& id, model::DebugSignal signal) {
  Deliver(id, std::move(signal), false);
}

// Gives the id's run files, making them if need be, and stamps them as last used. Past the limit
// the least recently used of the others is dropped; a limit of 0 counts as 1, since the one just
// made has to stay. Deliveries and messages hold shared copies, so a dropped object lives until
// they are done with it.
std::shared_ptr<RunFiles> DebugCoordinator::RunFilesLocked(const std::string& id, TaskState& t) {
  if (!t.files) {
    t.files = std::make_shared<RunFiles>(id, options_.config_dir, event_marks_, events_files_, options_.runs_kept);
    ++run_files_count_;
    if (run_files_count_ > std::max<size_t>(options_.open_files_max, 1)) {
      TaskState* oldest = nullptr;
      const std::string* oldest_id = nullptr;
      for (auto& [other_id, other] : tasks_)
        if (other.files && &other != &t && (!oldest || other.files->last_use_ < oldest->files->last_use_)) {
          oldest = &other;
          oldest_id = &other_id;
        }
      if (oldest) {
        DropRunFilesLocked(*oldest);
        // Passed as a copy, because the key it points to dies with the record.
        ForgetIfEmptyLocked(std::string(*oldest_id));
      }
    }
  }
  t.files->last_use_ = ++run_files_use_;
  return t.files;
}

void DebugCoordinator::DropRunFilesLocked(TaskState& t) {
  if (!t.files) return;
  t.files.reset();
  --run_files_count_;
}

// Counts from 1 for each pair of run and step: the third signal kept for a step gets 3, and the
// same step in the next run starts at 1 again.
int64_t DebugCoordinator::NextStepLogSeqLocked(TaskState& t, const std::string& step_id, const std::string& run_id) {
  std::string key = SanitizeLogComponent(run_id, "norun");
  key += ':';
  key += SanitizeLogComponent(step_id, "step");
  return ++t.step_log_seq[std::move(key)];
}

void DebugCoordinator::Deliver(const std::string& id, model::DebugSignal signal, bool starts,
                               std::function<void()>* later) {
  // The nested Deliver below passes false for `starts`, so it picks up no start waiter and cannot
  // nest again.
  Delivery d = FillDefaults(signal, starts);
  UpdateState(id, signal, d);
  // A waiter that came after NotifyStep looked: it still hears of the run.
  if (d.start_waiter && d.start_waiter->TrySend(signal.run_id))
    Deliver(id, model::NewTaskStatusSignal(id, signal.run_id, model::RunStatus::kRunning, ""), false);
  WakeWaiters(signal, d);
  UpdateSession(signal, d);
  // A thinned-out progress report has already updated the state and woken the waiters; it is only
  // kept from the queue and the files.
  if (d.thinned_out) return;
  QueueOrWrite(id, std::move(signal), d, later);
}

// Notes what is missing before filling it in, so that WakeWaiters can blank it again. The other
// flags are worked out afterwards: a step signal with status running and no type becomes
// "task_step_start" and so has step_start set. A missing seq is left to UpdateState, because its
// counter needs mu_.
DebugCoordinator::Delivery DebugCoordinator::FillDefaults(model::DebugSignal& signal, bool starts) {
  Delivery d;
  d.no_timestamp = signal.timestamp.IsZero();
  d.no_source = signal.source.empty();
  d.no_seq = signal.seq == 0;
  d.no_type = signal.type.empty();
  if (d.no_timestamp) signal.timestamp = utils::Time::Now();
  if (d.no_source) signal.source = "debug_coordinator";
  if (d.no_type) {
    if (!signal.step_id.empty()) {
      if (signal.status == model::RunStatus::kRunning || signal.status == model::RunStatus::kStarting)
        signal.type = "task_step_start";
      else if (signal.status == model::RunStatus::kPaused)
        signal.type = "task_debug_paused";
      else
        signal.type = "task_step_complete";
    } else {
      signal.type = "task_status";
    }
  }
  d.starts = starts;
  d.step_start = signal.type == "task_step_start";
  d.progress = signal.type == "task_step_progress";
  d.paused = signal.status == model::RunStatus::kPaused;
  d.task_level = signal.step_id.empty();
  d.finished = signal.IsTaskFinished();
  d.has_error = !signal.error.empty();
  return d;
}

// Everything the id's record holds for this signal, in one pass under mu_.
void DebugCoordinator::UpdateState(const std::string& id, model::DebugSignal& signal, Delivery& d) {
  // An id that is not a plain path element still gets its state and waiters, but no files.
  const bool validId = utils::IsPlainPathElement(id);
  std::lock_guard lock(mu_);
  TaskState& t = tasks_[id];
  if (d.starts) d.start_waiter = t.start_waiter;
  // A task-level signal wakes no step waiter, not even one for "any".
  if (!d.task_level && !t.step_waiters.empty()) {
    if (auto it = t.step_waiters.find(signal.step_id); it != t.step_waiters.end()) d.exact = it->second;
    if (auto it = t.step_waiters.find("any"); it != t.step_waiters.end()) d.any = it->second;
  }
  if (d.no_seq) signal.seq = ++t.signal_seq;
  if (!d.task_level) d.breakpoint = t.breakpoints.contains(signal.step_id);
  d.ts = t.session;

  // The end of a run is recorded in any case; other signals are held back once the final state of
  // the same run stands.
  if (d.finished || !RunEnded(t, signal.run_id)) {
    // Overwritten in place: a run's every report passes here.
    const bool added = !t.last_known;
    if (added) {
      t.last_known.emplace();
      ++last_known_count_;
    }
    TaskStatusSnapshot& s = *t.last_known;
    s.task_id = id;
    s.run_id = signal.run_id;
    s.status = signal.status;
    s.step_id = signal.step_id;
    s.error = signal.error;
    s.session_active = false;
    s.sampling_supported = d.ts && d.ts->sampling_supported;
    s.data_source = "debug_coordinator/ws_signal";
    s.updated_at = signal.timestamp;
    // Only an added state can push the count past its bound. The id is passed as `keep` because
    // `t` is still used below.
    if (added) PruneLastKnownLocked(id);
  }

  if (d.progress) {
    // Thinned: a step's progress reaches the files in steps of 20 points.
    if (!d.ts) {
      d.thinned_out = true;
    } else {
      std::lock_guard plock(d.ts->progress_mutex);
      auto it = d.ts->last_progress.find(signal.step_id);
      // A step's first report, 100, and a rise of at least 20 over the last one let through all
      // pass: of 0, 10, 20, 35, 40 and 100, only 10 and 35 are dropped.
      if (it == d.ts->last_progress.end() || signal.percent == 100 || signal.percent >= it->second + 20)
        d.ts->last_progress[signal.step_id] = signal.percent;
      else
        d.thinned_out = true;
    }
  }

  d.handler = sampling_handler_;
  d.queue = t.queue;
  if (!d.thinned_out && validId) {
    d.files = RunFilesLocked(id, t);
    if (!d.task_level) d.step_seq = NextStepLogSeqLocked(t, signal.step_id, signal.run_id);
    // The run's end closes its events file once this last line is in.
    if (d.finished && d.task_level) DropRunFilesLocked(t);
  }
  ForgetIfEmptyLocked(id);
}

// Step waiters see the signal as the producer sent it.
void DebugCoordinator::WakeWaiters(const model::DebugSignal& signal, const Delivery& d) {
  if (!d.exact && !d.any) return;
  // Copied only when somebody waits. A waiter whose queue is full misses the signal instead of
  // holding up the producer.
  model::DebugSignal sent = signal;
  if (d.no_timestamp) sent.timestamp = {};
  if (d.no_source) sent.source.clear();
  if (d.no_seq) sent.seq = 0;
  if (d.no_type) sent.type.clear();
  if (d.exact) d.exact->TrySend(sent);
  if (d.any) d.any->TrySend(sent);
}

void DebugCoordinator::UpdateSession(const model::DebugSignal& signal, const Delivery& d) {
  if (!d.ts) return;
  TaskSession& ts = *d.ts;
  std::unique_lock lock(ts.state_mutex);
  if (d.starts && !ts.finished) ts.current_status = model::RunStatus::kRunning;
  const bool running = signal.status == model::RunStatus::kRunning;
  // A plain completion does not move the current step: if s1 completes after s2 has started, s2
  // stays current.
  if (!signal.step_id.empty() && (d.step_start || d.paused || d.breakpoint || running))
    ts.current_step_id = signal.step_id;
  if (!ts.finished) {
    if (d.paused)
      ts.current_status = model::RunStatus::kPaused;
    else if (running || d.step_start)
      ts.current_status = model::RunStatus::kRunning;
    else if (d.finished)
      ts.current_status = signal.status;
  }
  // Set after the status, so the ending signal's own status still gets in and later signals leave
  // it alone.
  if (d.finished && d.task_level) ts.finished = true;
  // An error stays until another replaces it; a signal without one does not clear it.
  if (d.has_error) ts.current_error = signal.error;
  if (!signal.run_id.empty()) ts.current_run_id = signal.run_id;
  ts.last_updated_at = signal.timestamp;
}

void DebugCoordinator::QueueOrWrite(const std::string& id, model::DebugSignal signal, Delivery& d,
                                    std::function<void()>* later) {
  const auto& ts = d.ts;
  // Other step signals, such as the start of a step without a breakpoint, go to the files but not
  // to the agent.
  const bool notify = d.progress || d.task_level || d.finished || d.paused || d.breakpoint || d.has_error;
  if (notify && !d.handler && ts)
    utils::Logf("[DebugCoordinator] No SamplingHandler set, ignoring signal for task %s", id);

  if (d.queue) {
    // The agent text is for the session's agent and its events file; a
    // signal nobody debugs goes without it.
    signal.message = ConstructAIMessage(id, signal);
    std::string message = notify && d.handler && ts && ts->sampling_supported ? signal.message : std::string();
    Message m{ts ? ts->session : nullptr, id, std::move(message), std::move(signal), notify, d.files, d.step_seq};
    auto pushed = d.queue->Put(m);
    if (pushed == MessageQueue::Push::kOk) return;
    if (pushed == MessageQueue::Push::kFull)
      utils::Logf("[DebugCoordinator] Message queue full for task %s, writing event without pushing", id);
    // Put has not moved from `m`, so the signal comes back whole, now with its agent text, and is
    // written from this thread.
    signal = std::move(m.signal);
  }
  const auto& files = d.files;
  if (!files) return;
  // Without `later` the write happens now, on the caller's thread. With it, the signal is only
  // prepared here and the returned job drains it.
  if (!later) return files->Write(signal, d.step_seq, ts);
  if (!files->Prepare(signal, d.step_seq, ts)) return;
  *later = [files] { files->Drain({.as_job = true}); };
  // Lists the files for Flush, once each, and clears out expired entries on the way. The pointers
  // are weak, so the list does not keep run files alive.
  std::lock_guard lock(deferred_mu_);
  std::erase_if(deferred_, [&](const std::weak_ptr<RunFiles>& w) {
    auto f = w.lock();
    return !f || f == files;
  });
  deferred_.push_back(files);
}

// Collects strong pointers first and drains without deferred_mu_, so that slow writes do not hold
// up signals being deferred meanwhile.
void DebugCoordinator::Flush() {
  std::vector<std::shared_ptr<RunFiles>> files;
  {
    std::lock_guard lock(deferred_mu_);
    for (const auto& w : deferred_)
      if (auto f = w.lock()) files.push_back(std::move(f));
  }
  for (const auto& f : files) f->Drain({.wait_for_others = true});
}

void DebugCoordinator::ProcessMessageQueue(const std::string& id, std::shared_ptr<MessageQueue> queue,
                                           std::shared_ptr<TaskSession> ts) {
  utils::Logf("[DebugCoordinator] Started message processor for task %s", id);
  while (auto m = queue->Take()) {
    model::DebugSignal& signal = m->signal;
    std::shared_ptr<SamplingHandler> handler;
    {
      // Read anew for each message, since SetSamplingHandler can swap the handler while the queue
      // runs. The copy keeps the old one alive through the send.
      std::lock_guard lock(mu_);
      handler = sampling_handler_;
    }
    if (m->should_notify_ai && handler && ts && ts->sampling_supported && m->session) {
      // The agent gets the step file's name, as the events line does.
      model::DebugSignal event = signal;
      // Only the agent's copy loses debug_info; the signal written below keeps it.
      event.debug_info = nullptr;
      if (!event.step_id.empty() && m->files) {
        if (auto path = m->files->StepPath(event.step_id, event.run_id, m->step_seq); !path.empty())
          event.log_file = std::move(path);
      }
      if (auto r = handler->SendSamplingMessage(m->session, m->task_id, m->message, &event); !r)
        utils::Logf("[DebugCoordinator] Failed to send sampling message for task %s: %v", id, r.error());
      else
        utils::Logf("[DebugCoordinator] Sampling message sent for task %s", id);
    }
    if (!m->files) {
      utils::Logf("[DebugCoordinator] Skipping event persistence for task %s: no file path", id);
      continue;
    }
    // Runs whether or not the push was made or worked, with the same step_seq that StepPath was
    // given above.
    m->files->Write(signal, m->step_seq, ts);
  }
  utils::Logf("[DebugCoordinator] Stopped message processor for task %s", id);
}

// Registers its waiter before it calls `armed`, so a result that `armed` sets off is not missed.
// An empty step id waits for any step, and an empty filter takes the first signal. The deadline is
// fixed once `armed` has returned, so signals the filter turns down do not extend it.
utils::Result<model::DebugSignal> DebugCoordinator::WaitForStepResultFiltered(
    const std::string& id, const std::string& step_id, std::chrono::milliseconds timeout, const Filter& filter,
    const std::function<void()>& armed, std::stop_token stop) {
  const std::string key = step_id.empty() ? "any" : step_id;
  // Holds up to 8 unread signals; more that arrive before the filter gets to them are missed.
  auto waiter = std::make_shared<Chan<model::DebugSignal>>(8);
  {
    std::lock_guard lock(mu_);
    tasks_[id].step_waiters[key] = waiter;
  }
  if (armed) armed();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<model::DebugSignal> found;
  while (auto s = waiter->ReceiveUntil(deadline, stop)) {
    if (!filter || filter(*s)) {
      found = std::move(s);
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (TaskState* t = FindLocked(id)) {
      // A later call with the same key may have replaced the waiter, and that one must stay.
      if (auto it = t->step_waiters.find(key); it != t->step_waiters.end() && it->second == waiter)
        t->step_waiters.erase(it);
      ForgetIfEmptyLocked(id);
    }
  }
  if (!found) return utils::Fail("timeout waiting for step result", utils::ErrorKind::kTimeout);
  return *found;
}

// Meant to be read before acting and then given to WaitForNewEvent as `seen`: if the mark has
// risen in between, the wait returns at once. Without a session it is 0.
uint64_t DebugCoordinator::EventMark(const std::string& id) const {
  auto ts = FindSession(id);
  if (!ts) return 0;
  std::lock_guard lock(ts->event_mu);
  return ts->event_mark;
}

// The caller is not told whether an event, the timeout, a stop or the session's end ended the
// wait, so it has to look at EventMark again. Without a session there is no wait.
void DebugCoordinator::WaitForNewEvent(const std::string& id, uint64_t seen, std::chrono::milliseconds timeout,
                                       std::stop_token stop) {
  auto ts = FindSession(id);
  if (!ts) return;
  std::unique_lock lock(ts->event_mu);
  ts->event_cv.wait_until(lock, stop, std::chrono::steady_clock::now() + timeout,
                          [&] { return ts->ended || ts->event_mark > seen; });
}

void DebugCoordinator::WakeSession(const std::string& id) const {
  if (auto ts = FindSession(id)) ts->Ring(event_marks_);
}

// A live session answers first. Otherwise the last state kept is returned, marked as inactive, and
// kNotExist is given only when there is neither.
utils::Result<TaskStatusSnapshot> DebugCoordinator::GetTaskStatusSnapshot(const std::string& id) const {
  if (auto ts = FindSession(id)) {
    TaskStatusSnapshot s;
    std::shared_lock lock(ts->state_mutex);
    s.task_id = id;
    s.run_id = ts->current_run_id;
    s.status = ts->current_status;
    s.step_id = ts->current_step_id;
    s.error = ts->current_error;
    s.session_active = true;
    s.sampling_supported = ts->sampling_supported;
    s.data_source = "debug_coordinator/session";
    s.updated_at = ts->last_updated_at.IsZero() ? utils::Time::Now() : ts->last_updated_at;
    return s;
  }
  std::lock_guard lock(mu_);
  if (const TaskState* t = FindLocked(id); t && t->last_known) {
    TaskStatusSnapshot s = *t->last_known;
    s.session_active = false;
    if (s.data_source.empty()) s.data_source = "debug_coordinator/last_known";
    return s;
  }
  return utils::Fail(utils::Format("task session not found for %s", id), utils::ErrorKind::kNotExist);
}

utils::Result<browser::DebugTaskStatus> DebugCoordinator::GetTaskStatus(const std::string& task_id) {
  VELK_ASSIGN_OR_RETURN(auto s, GetTaskStatusSnapshot(task_id));
  return browser::DebugTaskStatus{s.status, s.step_id, s.error};
}

// Prefers the path fixed at registration and otherwise works it out anew. An empty string means
// that the run folder could not be had.
std::string DebugCoordinator::GetEventsFilePath(const std::string& id) const {
  if (auto ts = FindSession(id); ts && !ts->events_file_path.empty()) return ts->events_file_path;
  if (auto dir = GetRunDataDir(id)) return EventsFileIn(*dir).string();
  return "";
}

// Goes through events_files_, which the RunFiles objects are given too. With no path there is
// nothing to remove, and that counts as success.
utils::Result<void> DebugCoordinator::ResetEventsFile(const std::string& id) {
  const std::string path = GetEventsFilePath(id);
  if (path.empty()) return {};
  return events_files_.Get(path)->Remove();
}

bool DebugCoordinator::IsSamplingSupported(const std::string& id) const {
  auto ts = FindSession(id);
  return ts && ts->sampling_supported;
}

}  // namespace mcp
