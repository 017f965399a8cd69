#include "mcp/debug/debug_coordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "core/model/run_status.h"
#include "utils/flow_budget.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace mcp {

namespace {
// Writers of one run's files at once, and the most signals one takes.
constexpr int kDrainJobs = 2;
constexpr size_t kDrainChunk = 256;
}  // namespace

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

// A task's run folder, made once per run, and its events file, kept open
// for appending until the run ends or the id is pruned (the last holder
// closes it).
struct DebugCoordinator::FileWork {
  std::string id, runId, stepId;
  std::string stepPath, stepText;  // no path: no step file
  std::string eventsPath, eventLine;
  std::shared_ptr<TaskSession> session;  // woken once the line is in
  utils::FlowBudget::Ticket charge;
};

// Signals are rendered in their order by whoever delivers them and queued
// here; the files are written from the queue by the deliverer itself or by
// later jobs, so the rendering and the disk work of a busy run overlap.
// Writers take the queue in chunks and write their step files side by
// side, but append their chunks' lines in the order taken.
struct DebugCoordinator::RunFiles {
  std::mutex mu;  // held while appending: over eventsFd
  int eventsFd = -1;
  std::mutex stateMu;  // over the three below
  std::string runId;
  std::filesystem::path dir;  // empty until made for runId
  std::string eventsPath;
  std::mutex pendingMu;  // over the members below
  std::condition_variable appended;  // nextAppend moved on
  std::deque<FileWork> pending;
  uint64_t nextTake = 0, nextAppend = 0;  // chunks taken, chunks appended
  int jobs = 0;  // drain jobs on their way or running
  uint64_t lastUse = 0;  // under the coordinator's mu_

  void CloseEvents() {
    if (eventsFd >= 0) ::close(eventsFd);
    eventsFd = -1;
  }
  ~RunFiles() { CloseEvents(); }
};

struct DebugCoordinator::Message {
  std::shared_ptr<ClientSession> session;
  std::string taskID;
  std::string message;
  DebugSignal signal;
  bool shouldNotifyAI = false;
  std::shared_ptr<RunFiles> files;
  int64_t stepSeq = 0;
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
  PruneLastKnownLocked();
}

void DebugCoordinator::PruneLastKnownLocked() {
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
    runFiles_.erase(id);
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
  const bool ended = model::EndsTaskRun(s.Status);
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
    startWaiting_ = startWaiters_.size();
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
    startWaiting_ = startWaiters_.size();
  }
  auto run = waiter->ReceiveUntil(std::chrono::steady_clock::now() + timeout, stop);
  {
    std::lock_guard lock(mu_);
    if (auto it = startWaiters_.find(id); it != startWaiters_.end() && it->second == waiter) startWaiters_.erase(it);
    startWaiting_ = startWaiters_.size();
  }
  if (!run) return utils::Fail(utils::Format("timeout waiting for task %s to start", id), utils::ErrorKind::Timeout);
  return *run;
}

void DebugCoordinator::NotifyStart(const std::string& id, const std::string& run_id) {
  auto ts = FindSession(id);
  if (!run_id.empty() && ts) {
    std::unique_lock lock(ts->stateMutex);
    ts->CurrentRunID = run_id;
    if (!ts->Finished) ts->CurrentStatus = model::Format(model::RunStatus::kRunning);
    ts->LastUpdatedAt = utils::Time::Now();
  }
  TaskStatusSnapshot s;
  s.TaskID = id;
  s.RunID = run_id;
  s.Status = model::Format(model::RunStatus::kRunning);
  s.SamplingSupported = ts && ts->samplingSupported;
  s.DataSource = "debug_coordinator/start_signal";
  s.UpdatedAt = utils::Time::Now();
  std::shared_ptr<Chan<std::string>> waiter;
  {
    std::lock_guard lock(mu_);
    if (!RunEndedLocked(id, run_id)) StoreLastKnownLocked(s);
    if (auto it = startWaiters_.find(id); it != startWaiters_.end()) waiter = it->second;
  }
  if (waiter && waiter->TrySend(run_id))
    Notify(id, NewTaskStatusSignal(id, run_id, std::string(model::Format(model::RunStatus::kRunning)), ""));
}

void DebugCoordinator::Notify(const std::string& id, browser::DebugSignal signal) {
  Deliver(id, FromPort(std::move(signal)), false);
}

void DebugCoordinator::NotifyStep(const std::string& id, browser::DebugSignal signal) {
  DeliverStep(id, FromPort(std::move(signal)), nullptr);
}

std::function<void()> DebugCoordinator::NotifyStepDeferred(const std::string& id, browser::DebugSignal signal) {
  std::function<void()> later;
  DeliverStep(id, FromPort(std::move(signal)), &later);
  return later;
}

void DebugCoordinator::DeliverStep(const std::string& id, DebugSignal s, std::function<void()>* later) {
  // Someone waits for the run to start: that wake-up and its own signal
  // go first, on the long road.
  if (!s.RunID.empty() && startWaiting_.load() > 0) {
    NotifyStart(id, s.RunID);
    return Deliver(id, std::move(s), false, later);
  }
  const bool starts = !s.RunID.empty();
  Deliver(id, std::move(s), starts, later);
}

int64_t DebugCoordinator::NextSignalSequence(const std::string& id) {
  std::lock_guard lock(mu_);
  return ++signalSeqCounters_[id];
}

void DebugCoordinator::Notify(const std::string& id, DebugSignal signal) { Deliver(id, std::move(signal), false); }

std::shared_ptr<DebugCoordinator::RunFiles> DebugCoordinator::RunFilesLocked(const std::string& id) {
  auto& files = runFiles_[id];
  if (!files) {
    files = std::make_shared<RunFiles>();
    if (runFiles_.size() > std::max<size_t>(options_.open_files_max, 1)) {
      auto oldest = runFiles_.end();
      for (auto it = runFiles_.begin(); it != runFiles_.end(); ++it)
        if (it->first != id && (oldest == runFiles_.end() || it->second->lastUse < oldest->second->lastUse))
          oldest = it;
      if (oldest != runFiles_.end()) runFiles_.erase(oldest);
    }
  }
  files->lastUse = ++runFilesUse_;
  return files;
}

void DebugCoordinator::Deliver(const std::string& id, DebugSignal signal, bool starts,
                               std::function<void()>* later) {
  // Step waiters see the signal as the producer sent it: what is filled in
  // below is put back for their copy.
  const bool noTimestamp = signal.Timestamp.IsZero(), noSource = signal.Source.empty(), noSeq = signal.Seq == 0,
             noType = signal.Type.empty();
  if (noTimestamp) signal.Timestamp = utils::Time::Now();
  if (noSource) signal.Source = "debug_coordinator";
  if (noType) {
    if (!signal.StepID.empty()) {
      if (model::Is(signal.Status, model::RunStatus::kRunning) || model::Is(signal.Status, model::RunStatus::kStarting))
        signal.Type = "task_step_start";
      else if (model::Is(signal.Status, model::RunStatus::kPaused)) signal.Type = "task_debug_paused";
      else signal.Type = "task_step_complete";
    } else {
      signal.Type = "task_status";
    }
  }

  const bool stepStart = signal.Type == "task_step_start";
  const bool progress = signal.Type == "task_step_progress";
  const bool paused = model::Is(signal.Status, model::RunStatus::kPaused);
  const bool taskLevel = signal.StepID.empty();
  const bool finished = signal.IsTaskFinished();
  const bool hasError = !signal.Error.empty();
  const bool validId = utils::IsPlainPathElement(id);

  // Everything the coordinator's maps hold for this signal, in one pass.
  std::shared_ptr<Chan<DebugSignal>> exact, any;
  std::shared_ptr<TaskSession> ts;
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<SamplingHandler> handler;
  std::shared_ptr<RunFiles> files;
  std::shared_ptr<Chan<std::string>> startWaiter;
  bool breakpoint = false, thinnedOut = false;
  int64_t stepSeq = 0;
  {
    std::lock_guard lock(mu_);
    // A waiter that came after NotifyStep looked: it still hears of the run.
    if (starts && !startWaiters_.empty())
      if (auto it = startWaiters_.find(id); it != startWaiters_.end()) startWaiter = it->second;
    if (!taskLevel && !stepWaiters_.empty()) {
      if (auto it = stepWaiters_.find(id + ":" + signal.StepID); it != stepWaiters_.end()) exact = it->second;
      if (auto it = stepWaiters_.find(id + ":any"); it != stepWaiters_.end()) any = it->second;
    }
    if (noSeq) signal.Seq = ++signalSeqCounters_[id];
    if (!taskLevel) {
      if (auto it = taskBreakpoints_.find(id); it != taskBreakpoints_.end())
        breakpoint = it->second.contains(signal.StepID);
    }
    if (auto it = sessionContexts_.find(id); it != sessionContexts_.end()) ts = it->second;

    if (finished || !RunEndedLocked(id, signal.RunID)) {
      // Overwritten in place: a run's every report passes here.
      auto [it, added] = lastKnownStates_.try_emplace(id);
      TaskStatusSnapshot& s = it->second;
      s.TaskID = id;
      s.RunID = signal.RunID;
      s.Status = signal.Status;
      s.StepID = signal.StepID;
      s.Error = signal.Error;
      s.SessionActive = false;
      s.SamplingSupported = ts && ts->samplingSupported;
      s.DataSource = "debug_coordinator/ws_signal";
      s.UpdatedAt = signal.Timestamp;
      if (added) PruneLastKnownLocked();
    }

    if (progress) {
      // Thinned: a step's progress reaches the files in steps of 20 points.
      if (!ts) {
        thinnedOut = true;
      } else {
        std::lock_guard plock(ts->progressMutex);
        auto it = ts->lastProgress.find(signal.StepID);
        if (it == ts->lastProgress.end() || signal.Percent == 100 || signal.Percent >= it->second + 20)
          ts->lastProgress[signal.StepID] = signal.Percent;
        else
          thinnedOut = true;
      }
    }

    handler = samplingHandler_;
    if (auto it = messageQueues_.find(id); it != messageQueues_.end()) queue = it->second;
    if (!thinnedOut && validId) {
      files = RunFilesLocked(id);
      if (!taskLevel) stepSeq = NextStepLogSeqLocked(id, signal.StepID, signal.RunID);
      // The run's end closes its events file once this last line is in.
      if (finished && taskLevel) runFiles_.erase(id);
    }
  }

  if (startWaiter && startWaiter->TrySend(signal.RunID))
    Deliver(id, NewTaskStatusSignal(id, signal.RunID, std::string(model::Format(model::RunStatus::kRunning)), ""),
            false);

  if (exact || any) {
    DebugSignal sent = signal;
    if (noTimestamp) sent.Timestamp = {};
    if (noSource) sent.Source.clear();
    if (noSeq) sent.Seq = 0;
    if (noType) sent.Type.clear();
    if (exact) exact->TrySend(sent);
    if (any) any->TrySend(sent);
  }

  if (ts) {
    std::unique_lock lock(ts->stateMutex);
    if (starts && !ts->Finished) ts->CurrentStatus = model::Format(model::RunStatus::kRunning);
    const bool running = model::Is(signal.Status, model::RunStatus::kRunning);
    if (!signal.StepID.empty() && (stepStart || paused || breakpoint || running))
      ts->CurrentStepID = signal.StepID;
    if (!ts->Finished) {
      if (paused) ts->CurrentStatus = model::Format(model::RunStatus::kPaused);
      else if (running || stepStart) ts->CurrentStatus = model::Format(model::RunStatus::kRunning);
      else if (finished) ts->CurrentStatus = signal.Status;
    }
    if (finished && taskLevel) ts->Finished = true;
    if (hasError) ts->CurrentError = signal.Error;
    if (!signal.RunID.empty()) ts->CurrentRunID = signal.RunID;
    ts->LastUpdatedAt = signal.Timestamp;
  }
  if (thinnedOut) return;

  const bool notify = progress || taskLevel || finished || paused || breakpoint || hasError;
  if (notify && !handler && ts)
    utils::Logf("[DebugCoordinator] No SamplingHandler set, ignoring signal for task %s", id);

  if (queue) {
    // The agent text is for the session's agent and its events file; a
    // signal nobody debugs goes without it.
    signal.Message = ConstructAIMessage(id, signal);
    std::string message = notify && handler && ts && ts->samplingSupported ? signal.Message : std::string();
    Message m{ts ? ts->session : nullptr, id, std::move(message), std::move(signal), notify, files, stepSeq};
    auto pushed = queue->Put(m);
    if (pushed == MessageQueue::Push::kOk) return;
    if (pushed == MessageQueue::Push::kFull)
      utils::Logf("[DebugCoordinator] Message queue full for task %s, writing event without pushing", id);
    signal = std::move(m.signal);
  }
  if (!files) return;
  if (!later) return WriteRunFiles(id, files, signal, stepSeq, ts);
  if (!PrepareRunFiles(id, *files, signal, stepSeq, ts)) return;
  *later = [this, files] { DrainRunFiles(*files, true, false); };
  std::lock_guard lock(deferredMu_);
  std::erase_if(deferred_, [&](const std::weak_ptr<RunFiles>& w) {
    auto f = w.lock();
    return !f || f == files;
  });
  deferred_.push_back(files);
}

void DebugCoordinator::Flush() {
  std::vector<std::shared_ptr<RunFiles>> files;
  {
    std::lock_guard lock(deferredMu_);
    for (const auto& w : deferred_)
      if (auto f = w.lock()) files.push_back(std::move(f));
  }
  for (const auto& f : files) DrainRunFiles(*f, false, true);
}

void DebugCoordinator::WriteRunFiles(const std::string& id, const std::shared_ptr<RunFiles>& files, DebugSignal& signal,
                                     int64_t step_seq, const std::shared_ptr<TaskSession>& ts) const {
  const bool job = PrepareRunFiles(id, *files, signal, step_seq, ts);
  DrainRunFiles(*files, job, true);
}

bool DebugCoordinator::MakeRunDirLocked(const std::string& id, RunFiles& files, const std::string& run_id) const {
  auto dir = GetRunDataDir(id);
  if (!dir) {
    files.dir.clear();
    return false;
  }
  files.dir = std::move(*dir);
  files.eventsPath = (files.dir / "debug_events.jsonl").string();
  files.runId = run_id;
  return true;
}

bool DebugCoordinator::PrepareRunFiles(const std::string& id, RunFiles& files, DebugSignal& signal, int64_t step_seq,
                                       const std::shared_ptr<TaskSession>& ts) const {
  FileWork w;
  std::filesystem::path dir;
  {
    std::lock_guard lock(files.stateMu);
    if ((files.dir.empty() || files.runId != signal.RunID) && !MakeRunDirLocked(id, files, signal.RunID)) return false;
    dir = files.dir;
    w.eventsPath = files.eventsPath;
  }
  if (!signal.StepID.empty()) {
    signal.LogFile = StepLogPathIn(dir, signal.StepID, signal.RunID, step_seq);
    w.stepPath = signal.LogFile;
    w.stepText = StepDetailText(signal.StepID, signal);
  }
  w.eventLine = EventLine(signal);
  w.eventLine += '\n';
  w.id = id;
  w.runId = signal.RunID;
  w.stepId = signal.StepID;
  w.session = ts;
  // Charged to the producer until written, as its other work is.
  w.charge = utils::FlowBudget::Current();
  std::lock_guard lock(files.pendingMu);
  files.pending.push_back(std::move(w));
  if (files.jobs >= kDrainJobs) return false;
  ++files.jobs;
  return true;
}

void DebugCoordinator::DrainRunFiles(RunFiles& files, bool job, bool wait) const {
  for (;;) {
    std::vector<FileWork> chunk;
    uint64_t seq;
    {
      std::unique_lock lock(files.pendingMu);
      if (files.pending.empty()) {
        if (job) --files.jobs;
        // The caller's own signal may be in a chunk another writer holds.
        const uint64_t taken = files.nextTake;
        if (wait) files.appended.wait(lock, [&] { return files.nextAppend >= taken; });
        return;
      }
      // Half of what waits, so that a second writer finds work too.
      const size_t n = std::min<size_t>(kDrainChunk, (files.pending.size() + 1) / 2);
      chunk.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        chunk.push_back(std::move(files.pending.front()));
        files.pending.pop_front();
      }
      seq = files.nextTake++;
    }
    WriteFileWork(files, chunk, seq);
  }
}

// The step files first, then the chunk's lines in one append, after the
// chunks taken before it: a line is never read before its step file is
// there, and lines keep the signals' order.
void DebugCoordinator::WriteFileWork(RunFiles& files, std::vector<FileWork>& chunk, uint64_t seq) const {
  bool unproven = false;  // a line without a step file written to prove the folder
  bool remade = false;
  std::string lines;
  for (auto& w : chunk) {
    bool wrote_step = false;
    if (!w.stepPath.empty()) {
      auto write = [&]() -> utils::Result<void> {
        if (auto r = utils::WriteFile(w.stepPath, w.stepText); !r)
          return utils::Fail(utils::Errorf("failed to write step file: %w", r.error()));
        return {};
      };
      auto r = write();
      // The folder went away under the run (cleared by the user): made
      // again, with a fresh events file.
      if (!r && r.error().Errno() == ENOENT) {
        bool made;
        {
          std::lock_guard lock(files.stateMu);
          made = MakeRunDirLocked(w.id, files, w.runId);
        }
        if (made) {
          remade = true;
          r = write();
        }
      }
      if (!r)
        utils::Logf("[DebugCoordinator] Failed to write step detail for task %s step %s: %v", w.id, w.stepId,
                    r.error());
      wrote_step = r.has_value();
    }
    unproven = unproven || !wrote_step;
    lines += w.eventLine;
  }
  // The chunk's turn is passed on whatever happens, or the writers after it
  // would wait for ever.
  struct Turn {
    RunFiles& files;
    explicit Turn(RunFiles& f, uint64_t seq) : files(f) {
      std::unique_lock lock(files.pendingMu);
      files.appended.wait(lock, [&] { return files.nextAppend == seq; });
    }
    ~Turn() {
      {
        std::lock_guard lock(files.pendingMu);
        ++files.nextAppend;
      }
      files.appended.notify_all();
    }
  };
  bool appended;
  {
    Turn turn(files, seq);
    appended = !chunk.empty() && AppendLines(files, chunk.back(), lines, unproven, remade);
  }
  if (!appended) return;
  const TaskSession* woken = nullptr;
  for (auto& item : chunk) {
    if (!item.session || item.session.get() == woken) continue;
    woken = item.session.get();
    WakeSession(*item.session);
  }
}

bool DebugCoordinator::AppendLines(RunFiles& files, const FileWork& w, const std::string& lines, bool unproven,
                                   bool remade) const {
  std::lock_guard lock(files.mu);
  if (remade) files.CloseEvents();
  if (files.eventsFd >= 0 && unproven) {
    struct stat st {};
    if (::fstat(files.eventsFd, &st) != 0 || st.st_nlink == 0) {
      files.CloseEvents();
      std::lock_guard slock(files.stateMu);
      if (!MakeRunDirLocked(w.id, files, w.runId)) return false;
    }
  }
  const std::string& path = w.eventsPath;
  if (files.eventsFd < 0) {
    files.eventsFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (files.eventsFd < 0) {
      utils::Logf("[DebugCoordinator] Failed to write event to file for task %s: %v", w.id,
                  utils::Errorf("failed to write event: %w", utils::Error::FromErrno("open " + path, errno)));
      return false;
    }
  }
  if (auto r = utils::AppendToFd(files.eventsFd, lines, path); !r) {
    utils::Logf("[DebugCoordinator] Failed to write event to file for task %s: %v", w.id,
                utils::Errorf("failed to write event: %w", r.error()));
    return false;
  }
  return true;
}

void DebugCoordinator::ProcessMessageQueue(const std::string& id, std::shared_ptr<MessageQueue> queue,
                                           std::shared_ptr<TaskSession> ts) {
  utils::Logf("[DebugCoordinator] Started message processor for task %s", id);
  while (auto m = queue->Take()) {
    DebugSignal& signal = m->signal;
    std::shared_ptr<SamplingHandler> handler;
    {
      std::lock_guard lock(mu_);
      handler = samplingHandler_;
    }
    if (m->shouldNotifyAI && handler && ts && ts->samplingSupported && m->session) {
      // The agent gets the step file's name, as the events line does.
      DebugSignal event = signal;
      event.DebugInfo = nullptr;
      if (!event.StepID.empty() && m->files) {
        std::lock_guard lock(m->files->stateMu);
        if (!m->files->dir.empty())
          event.LogFile = StepLogPathIn(m->files->dir, event.StepID, event.RunID, m->stepSeq);
      }
      if (auto r = handler->SendSamplingMessage(m->session, m->taskID, m->message, &event); !r)
        utils::Logf("[DebugCoordinator] Failed to send sampling message for task %s: %v", id, r.error());
      else
        utils::Logf("[DebugCoordinator] Sampling message sent for task %s", id);
    }
    if (!m->files) {
      utils::Logf("[DebugCoordinator] Skipping event persistence for task %s: no file path", id);
      continue;
    }
    WriteRunFiles(id, m->files, signal, m->stepSeq, ts);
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
  if (auto ts = FindSession(id)) WakeSession(*ts);
}

void DebugCoordinator::WakeSession(TaskSession& ts) const {
  {
    // Marks come from one counter for all sessions, so a session that
    // replaced the one a poller saw still counts as newer.
    std::lock_guard lock(ts.eventMu);
    ts.eventMark = ++eventMarks_;
  }
  ts.eventCv.notify_all();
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

utils::Result<browser::DebugTaskStatus> DebugCoordinator::GetTaskStatus(const std::string& task_id) {
  VELK_ASSIGN_OR_RETURN(auto s, GetTaskStatusSnapshot(task_id));
  return browser::DebugTaskStatus{s.Status, s.StepID, s.Error};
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
