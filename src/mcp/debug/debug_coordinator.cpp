#include "mcp/debug/debug_coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "utils/format.h"
#include "utils/log.h"

namespace mcp {

struct DebugCoordinator::TaskSession {
  std::shared_ptr<ClientSession> session;
  bool samplingSupported = false;
  std::string eventsFilePath;
  // The mark of the latest event appended for this session; pollers wait
  // for it to pass the mark they saw before reading, so an event that
  // lands between their read and their wait still wakes them.
  std::mutex eventMu;
  std::condition_variable_any eventCv;
  uint64_t eventMark = 0;
  bool ended = false;

  std::mutex progressMutex;
  std::map<std::string, int64_t> lastProgress;

  mutable std::shared_mutex stateMutex;
  std::string CurrentStatus = "idle";
  std::string CurrentStepID;
  std::string CurrentError;
  std::string CurrentRunID;
  utils::Time LastUpdatedAt;
  // Set by a task-level end. Listeners each get a bus event on a thread of
  // their own, so a node's "running" can arrive after the run's end.
  bool Finished = false;
};

struct DebugCoordinator::Message {
  std::shared_ptr<ClientSession> session;
  std::string taskID;
  std::string message;
  DebugSignal signal;
  bool shouldNotifyAI = false;
};

// The per-session queue: producers never wait for room, and a closed
// queue takes nothing more, so a signal never lands in a queue that nobody
// will drain.
class DebugCoordinator::MessageQueue {
 public:
  enum class Push { kOk, kClosed, kFull };

  MessageQueue(size_t capacity, size_t overflow) : capacity_(capacity), overflow_(overflow) {}

  // Never waits. Past the capacity the message is queued without its push,
  // past the overflow too it is refused.
  Push TryPut(Message m) {
    std::lock_guard lock(mu_);
    if (closed_) return Push::kClosed;
    if (items_.size() >= capacity_ + overflow_) return Push::kFull;
    if (items_.size() >= capacity_) m.shouldNotifyAI = false;
    items_.push_back(std::move(m));
    ready_.notify_one();
    return Push::kOk;
  }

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

DebugCoordinator::DebugCoordinator(DebugCoordinatorOptions options) : options_(std::move(options)) {}

DebugCoordinator::~DebugCoordinator() {
  std::map<std::string, std::shared_ptr<MessageQueue>> queues;
  {
    std::lock_guard lock(mu_);
    queues.swap(messageQueues_);
  }
  for (auto& [id, q] : queues) q->Close();
  std::lock_guard lock(processors_mu_);
  for (auto& p : processors_)
    if (p.thread.joinable()) p.thread.join();
}

void DebugCoordinator::SetSamplingHandler(std::shared_ptr<SamplingHandler> handler) {
  std::lock_guard lock(mu_);
  samplingHandler_ = std::move(handler);
}

std::shared_ptr<DebugCoordinator::TaskSession> DebugCoordinator::FindSession(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessionContexts_.find(id);
  return it == sessionContexts_.end() ? nullptr : it->second;
}

void DebugCoordinator::StoreLastKnown(TaskStatusSnapshot snapshot) {
  std::lock_guard lock(mu_);
  StoreLastKnownLocked(std::move(snapshot));
}

// Every task id ever reported leaves a record here, so the map is pruned
// once it passes its bound: ids with a live session stay, the rest go by
// age and then oldest first, down to three quarters of the bound.
void DebugCoordinator::StoreLastKnownLocked(TaskStatusSnapshot snapshot) {
  lastKnownStates_[snapshot.TaskID] = std::move(snapshot);
  if (lastKnownStates_.size() <= options_.last_known_max) return;
  const utils::Time now = utils::Time::Now();
  const auto age_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.last_known_age).count();
  std::vector<std::pair<int64_t, std::string>> candidates;
  std::set<std::string> pruned;
  for (const auto& [id, s] : lastKnownStates_) {
    if (sessionContexts_.contains(id)) continue;
    const int64_t at = s.UpdatedAt.UnixNanos();
    if (now.UnixNanos() - at > age_ns) pruned.insert(id);
    else candidates.emplace_back(at, id);
  }
  const size_t keep = options_.last_known_max * 3 / 4;
  size_t left = lastKnownStates_.size() - pruned.size();
  if (left > keep) {
    std::sort(candidates.begin(), candidates.end());
    for (size_t i = 0; i < candidates.size() && left > keep; ++i, --left) pruned.insert(candidates[i].second);
  }
  for (const auto& id : pruned) {
    lastKnownStates_.erase(id);
    signalSeqCounters_.erase(id);
  }
  std::erase_if(stepLogCounters_, [&](const auto& kv) {
    auto colon = kv.first.find(':');
    while (colon != std::string::npos) {
      if (pruned.contains(kv.first.substr(0, colon))) return true;
      colon = kv.first.find(':', colon + 1);
    }
    return false;
  });
}

bool DebugCoordinator::RunEndedLocked(const std::string& id, const std::string& run_id) const {
  auto it = lastKnownStates_.find(id);
  if (it == lastKnownStates_.end() || it->second.DataSource != "debug_coordinator/last_known") return false;
  const auto& s = it->second;
  const bool ended = s.Status == "completed" || s.Status == "failed" || s.Status == "terminated";
  return ended && run_id == s.RunID;
}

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
  ts->samplingSupported = sampling;
  if (auto dir = GetRunDataDir(id)) {
    ts->eventsFilePath = (*dir / "debug_events.jsonl").string();
  } else {
    utils::Logf("[DebugCoordinator] Failed to get run data dir for task %s: %v", id, dir.error());
  }

  auto queue = std::make_shared<MessageQueue>(options_.queue_capacity, options_.queue_overflow);
  std::shared_ptr<MessageQueue> replaced;
  {
    std::lock_guard lock(mu_);
    sessionContexts_[id] = ts;
    TaskStatusSnapshot idle;
    idle.TaskID = id;
    idle.Status = "idle";
    idle.SamplingSupported = sampling;
    idle.DataSource = "debug_coordinator/session";
    idle.UpdatedAt = utils::Time::Now();
    StoreLastKnownLocked(std::move(idle));
    if (auto it = messageQueues_.find(id); it != messageQueues_.end()) replaced = it->second;
    messageQueues_[id] = queue;
  }
  if (replaced) replaced->Close();

  ReapProcessors();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(processors_mu_);
    processors_.push_back(Processor{std::thread([this, id, queue, ts, done] {
                                      ProcessMessageQueue(id, queue, ts);
                                      done->store(true);
                                    }),
                                    done});
  }
  utils::Logf("[DebugCoordinator] Registered session context and started message processor for task %s (sampling=%v)",
              id, sampling);
  return sampling;
}

void DebugCoordinator::UnregisterTaskSession(const std::string& id) {
  std::shared_ptr<TaskSession> ts = FindSession(id);
  if (ts) {
    {
      std::lock_guard lock(ts->eventMu);
      ts->ended = true;
    }
    ts->eventCv.notify_all();
    TaskStatusSnapshot last;
    {
      std::shared_lock lock(ts->stateMutex);
      last.TaskID = id;
      last.Status = ts->CurrentStatus;
      last.RunID = ts->CurrentRunID;
      last.StepID = ts->CurrentStepID;
      last.Error = ts->CurrentError;
      last.UpdatedAt = ts->LastUpdatedAt.IsZero() ? utils::Time::Now() : ts->LastUpdatedAt;
    }
    last.SamplingSupported = ts->samplingSupported;
    last.DataSource = "debug_coordinator/last_known";
    if (!last.Status.empty()) StoreLastKnown(std::move(last));
  }
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard lock(mu_);
    sessionContexts_.erase(id);
    if (auto it = messageQueues_.find(id); it != messageQueues_.end()) {
      queue = it->second;
      messageQueues_.erase(it);
    }
    startWaiters_.erase(id);
    taskBreakpoints_.erase(id);
    std::erase_if(stepLogCounters_, [&](const auto& kv) { return kv.first.starts_with(id + ":"); });
    signalSeqCounters_.erase(id);
  }
  if (queue) queue->Close();
}

void DebugCoordinator::RegisterBreakpoints(const std::string& id, const std::vector<std::string>& step_ids) {
  {
    std::lock_guard lock(mu_);
    taskBreakpoints_[id] = std::set<std::string>(step_ids.begin(), step_ids.end());
  }
  utils::Logf("[DebugCoordinator] Registered %d breakpoints for task %s: %v", step_ids.size(), id, step_ids);
}

bool DebugCoordinator::IsBreakpoint(const std::string& id, const std::string& step_id) const {
  std::lock_guard lock(mu_);
  auto it = taskBreakpoints_.find(id);
  return it != taskBreakpoints_.end() && it->second.contains(step_id);
}

utils::Result<std::string> DebugCoordinator::WaitForStart(const std::string& id, std::chrono::milliseconds timeout,
                                                          std::stop_token stop) {
  if (auto ts = FindSession(id)) {
    std::shared_lock lock(ts->stateMutex);
    if (!ts->CurrentRunID.empty()) return ts->CurrentRunID;
  }
  auto waiter = std::make_shared<Chan<std::string>>(1);
  {
    std::lock_guard lock(mu_);
    if (auto it = lastKnownStates_.find(id); it != lastKnownStates_.end() && !it->second.RunID.empty())
      return it->second.RunID;
    startWaiters_[id] = waiter;
  }
  auto run = waiter->ReceiveUntil(std::chrono::steady_clock::now() + timeout, stop);
  {
    std::lock_guard lock(mu_);
    if (auto it = startWaiters_.find(id); it != startWaiters_.end() && it->second == waiter) startWaiters_.erase(it);
  }
  if (!run) return utils::Fail(utils::Format("timeout waiting for task %s to start", id), utils::ErrorKind::Timeout);
  return *run;
}

void DebugCoordinator::NotifyStart(const std::string& id, const std::string& run_id) {
  auto ts = FindSession(id);
  if (!run_id.empty() && ts) {
    std::unique_lock lock(ts->stateMutex);
    ts->CurrentRunID = run_id;
    if (!ts->Finished) ts->CurrentStatus = "running";
    ts->LastUpdatedAt = utils::Time::Now();
  }
  TaskStatusSnapshot s;
  s.TaskID = id;
  s.RunID = run_id;
  s.Status = "running";
  s.SamplingSupported = ts && ts->samplingSupported;
  s.DataSource = "debug_coordinator/start_signal";
  s.UpdatedAt = utils::Time::Now();
  std::shared_ptr<Chan<std::string>> waiter;
  {
    std::lock_guard lock(mu_);
    if (!RunEndedLocked(id, run_id)) StoreLastKnownLocked(s);
    if (auto it = startWaiters_.find(id); it != startWaiters_.end()) waiter = it->second;
  }
  if (waiter && waiter->TrySend(run_id)) Notify(id, NewTaskStatusSignal(id, run_id, "running", ""));
}

void DebugCoordinator::Notify(const std::string& id, app::DebugSignal signal) { Notify(id, FromPort(signal)); }

int64_t DebugCoordinator::NextSignalSequence(const std::string& id) {
  std::lock_guard lock(mu_);
  return ++signalSeqCounters_[id];
}

void DebugCoordinator::Notify(const std::string& id, DebugSignal signal) {
  // 1. Step waiters see the signal as the producer sent it.
  if (!signal.StepID.empty()) {
    std::shared_ptr<Chan<DebugSignal>> exact, any;
    {
      std::lock_guard lock(mu_);
      if (auto it = stepWaiters_.find(id + ":" + signal.StepID); it != stepWaiters_.end()) exact = it->second;
      if (auto it = stepWaiters_.find(id + ":any"); it != stepWaiters_.end()) any = it->second;
    }
    if (exact) exact->TrySend(signal);
    if (any) any->TrySend(signal);
  }

  // 2. Fill in.
  if (signal.Timestamp.IsZero()) signal.Timestamp = utils::Time::Now();
  if (signal.Source.empty()) signal.Source = "debug_coordinator";
  if (signal.Seq == 0) signal.Seq = NextSignalSequence(id);
  if (signal.Type.empty()) {
    if (!signal.StepID.empty()) {
      if (signal.Status == "running" || signal.Status == "starting") signal.Type = "task_step_start";
      else if (signal.Status == "paused") signal.Type = "task_debug_paused";
      else signal.Type = "task_step_complete";
    } else {
      signal.Type = "task_status";
    }
  }

  // 3. Classify.
  const bool stepStart = signal.Type == "task_step_start";
  const bool progress = signal.Type == "task_step_progress";
  const bool paused = signal.Status == "paused";
  const bool breakpoint = IsBreakpoint(id, signal.StepID);
  const bool taskLevel = signal.StepID.empty();
  const bool finished = signal.IsTaskFinished();
  const bool hasError = !signal.Error.empty();

  // 4. Session state.
  auto ts = FindSession(id);
  if (ts) {
    std::unique_lock lock(ts->stateMutex);
    if (!signal.StepID.empty() && (stepStart || paused || breakpoint || signal.Status == "running"))
      ts->CurrentStepID = signal.StepID;
    if (!ts->Finished) {
      if (paused) ts->CurrentStatus = "paused";
      else if (signal.Status == "running" || stepStart) ts->CurrentStatus = "running";
      else if (finished) ts->CurrentStatus = signal.Status;
    }
    if (finished && taskLevel) ts->Finished = true;
    if (hasError) ts->CurrentError = signal.Error;
    if (!signal.RunID.empty()) ts->CurrentRunID = signal.RunID;
    ts->LastUpdatedAt = signal.Timestamp;
  }

  // 5. Last known state.
  TaskStatusSnapshot s;
  s.TaskID = id;
  s.RunID = signal.RunID;
  s.Status = signal.Status;
  s.StepID = signal.StepID;
  s.Error = signal.Error;
  s.SamplingSupported = ts && ts->samplingSupported;
  s.DataSource = "debug_coordinator/ws_signal";
  s.UpdatedAt = signal.Timestamp;
  {
    std::lock_guard lock(mu_);
    if (finished || !RunEndedLocked(id, signal.RunID)) StoreLastKnownLocked(std::move(s));
  }

  // 6. Thin progress.
  bool forwardedProgress = false;
  if (progress) {
    if (!ts) return;
    std::lock_guard lock(ts->progressMutex);
    auto it = ts->lastProgress.find(signal.StepID);
    if (it == ts->lastProgress.end() || signal.Percent == 100 || signal.Percent >= it->second + 20) {
      ts->lastProgress[signal.StepID] = signal.Percent;
      forwardedProgress = true;
    } else {
      return;
    }
  }

  // 7-9. Whether the agent hears of it, and what it reads.
  const bool notify = forwardedProgress || taskLevel || finished || paused || breakpoint || hasError;
  std::shared_ptr<MessageQueue> queue;
  bool haveHandler;
  {
    std::lock_guard lock(mu_);
    haveHandler = samplingHandler_ != nullptr;
    if (auto it = messageQueues_.find(id); it != messageQueues_.end()) queue = it->second;
  }
  if (notify && !haveHandler && ts)
    utils::Logf("[DebugCoordinator] No SamplingHandler set, ignoring signal for task %s", id);
  signal.Message = ConstructAIMessage(id, signal);

  // 10. Queue for the session's processor, or 11. write directly.
  if (queue) {
    Message m{ts ? ts->session : nullptr, id, signal.Message, signal, notify};
    auto pushed = queue->TryPut(std::move(m));
    if (pushed == MessageQueue::Push::kOk) return;
    if (pushed == MessageQueue::Push::kFull)
      utils::Logf("[DebugCoordinator] Message queue full for task %s, writing event without pushing", id);
  }
  WriteDirect(id, signal);
}

void DebugCoordinator::WriteDirect(const std::string& id, DebugSignal& signal) {
  if (!signal.StepID.empty()) {
    signal.LogFile = GetStepLogPath(id, signal.StepID, signal.RunID);
    if (auto r = WriteStepDetailToFile(id, signal.StepID, signal); !r)
      utils::Logf("[DebugCoordinator] Failed to write step detail for task %s step %s: %v", id, signal.StepID,
                  r.error());
  }
  auto dir = GetRunDataDir(id);
  if (!dir) return;
  if (auto r = WriteEventToFile((*dir / "debug_events.jsonl").string(), signal); !r)
    utils::Logf("[DebugCoordinator] Failed to write event to file for task %s (no queue): %v", id, r.error());
}

void DebugCoordinator::ProcessMessageQueue(const std::string& id, std::shared_ptr<MessageQueue> queue,
                                           std::shared_ptr<TaskSession> ts) {
  utils::Logf("[DebugCoordinator] Started message processor for task %s", id);
  while (auto m = queue->Take()) {
    DebugSignal& signal = m->signal;
    if (!signal.StepID.empty()) {
      signal.LogFile = GetStepLogPath(id, signal.StepID, signal.RunID);
      if (auto r = WriteStepDetailToFile(id, signal.StepID, signal); !r)
        utils::Logf("[DebugCoordinator] Failed to write step detail to file for task %s step %s: %v", id,
                    signal.StepID, r.error());
    }
    DebugSignal event = signal;
    event.DebugInfo = nullptr;

    std::shared_ptr<SamplingHandler> handler;
    {
      std::lock_guard lock(mu_);
      handler = samplingHandler_;
    }
    if (m->shouldNotifyAI && handler && ts && ts->samplingSupported && m->session) {
      if (auto r = handler->SendSamplingMessage(m->session, m->taskID, m->message, &event); !r)
        utils::Logf("[DebugCoordinator] Failed to send sampling message for task %s: %v", id, r.error());
      else
        utils::Logf("[DebugCoordinator] Sampling message sent for task %s", id);
    }

    std::string path = ts ? ts->eventsFilePath : "";
    if (path.empty()) {
      if (auto dir = GetRunDataDir(id)) path = (*dir / "debug_events.jsonl").string();
    }
    if (path.empty()) {
      utils::Logf("[DebugCoordinator] Skipping event persistence for task %s: no file path", id);
      continue;
    }
    if (auto r = WriteEventToFile(path, event); !r)
      utils::Logf("[DebugCoordinator] Failed to write event to file for task %s: %v", id, r.error());
  }
  utils::Logf("[DebugCoordinator] Stopped message processor for task %s", id);
}

utils::Result<DebugSignal> DebugCoordinator::WaitForStepResultFiltered(const std::string& id,
                                                                       const std::string& step_id,
                                                                       std::chrono::milliseconds timeout,
                                                                       const Filter& filter,
                                                                       const std::function<void()>& armed,
                                                                       std::stop_token stop) {
  const std::string key = id + ":" + (step_id.empty() ? "any" : step_id);
  auto waiter = std::make_shared<Chan<DebugSignal>>(8);
  {
    std::lock_guard lock(mu_);
    stepWaiters_[key] = waiter;
  }
  if (armed) armed();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<DebugSignal> found;
  while (auto s = waiter->ReceiveUntil(deadline, stop)) {
    if (!filter || filter(*s)) {
      found = std::move(s);
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = stepWaiters_.find(key); it != stepWaiters_.end() && it->second == waiter) stepWaiters_.erase(it);
  }
  if (!found) return utils::Fail("timeout waiting for step result", utils::ErrorKind::Timeout);
  return *found;
}

uint64_t DebugCoordinator::EventMark(const std::string& id) const {
  auto ts = FindSession(id);
  if (!ts) return 0;
  std::lock_guard lock(ts->eventMu);
  return ts->eventMark;
}

void DebugCoordinator::WaitForNewEvent(const std::string& id, uint64_t seen, std::chrono::milliseconds timeout,
                                       std::stop_token stop) {
  auto ts = FindSession(id);
  if (!ts) return;
  std::unique_lock lock(ts->eventMu);
  ts->eventCv.wait_until(lock, stop, std::chrono::steady_clock::now() + timeout,
                         [&] { return ts->ended || ts->eventMark > seen; });
}

void DebugCoordinator::WakeSession(const std::string& id) const {
  auto ts = FindSession(id);
  if (!ts) return;
  {
    // Marks come from one counter for all sessions, so a session that
    // replaced the one a poller saw still counts as newer.
    std::lock_guard lock(ts->eventMu);
    ts->eventMark = ++eventMarks_;
  }
  ts->eventCv.notify_all();
}

utils::Result<TaskStatusSnapshot> DebugCoordinator::GetTaskStatusSnapshot(const std::string& id) const {
  if (auto ts = FindSession(id)) {
    TaskStatusSnapshot s;
    std::shared_lock lock(ts->stateMutex);
    s.TaskID = id;
    s.RunID = ts->CurrentRunID;
    s.Status = ts->CurrentStatus;
    s.StepID = ts->CurrentStepID;
    s.Error = ts->CurrentError;
    s.SessionActive = true;
    s.SamplingSupported = ts->samplingSupported;
    s.DataSource = "debug_coordinator/session";
    s.UpdatedAt = ts->LastUpdatedAt.IsZero() ? utils::Time::Now() : ts->LastUpdatedAt;
    return s;
  }
  std::lock_guard lock(mu_);
  if (auto it = lastKnownStates_.find(id); it != lastKnownStates_.end()) {
    TaskStatusSnapshot s = it->second;
    s.SessionActive = false;
    if (s.DataSource.empty()) s.DataSource = "debug_coordinator/last_known";
    return s;
  }
  return utils::Fail(utils::Format("task session not found for %s", id), utils::ErrorKind::NotExist);
}

utils::Result<app::DebugTaskStatus> DebugCoordinator::GetTaskStatus(const std::string& task_id) {
  VELK_ASSIGN_OR_RETURN(auto s, GetTaskStatusSnapshot(task_id));
  return app::DebugTaskStatus{s.Status, s.StepID, s.Error};
}

std::string DebugCoordinator::GetEventsFilePath(const std::string& id) const {
  if (auto ts = FindSession(id); ts && !ts->eventsFilePath.empty()) return ts->eventsFilePath;
  if (auto dir = GetRunDataDir(id)) return (*dir / "debug_events.jsonl").string();
  return "";
}

bool DebugCoordinator::IsSamplingSupported(const std::string& id) const {
  auto ts = FindSession(id);
  return ts && ts->samplingSupported;
}

}  // namespace mcp
