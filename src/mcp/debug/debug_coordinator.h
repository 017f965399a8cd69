// DebugCoordinator relays what happens in a debugged task or workflow to
// the AI agent that debugs it. Producers (the extension message router, the
// task stop hook, the workflow debug listener) hand it debug signals; for
// an id with a registered debug session it queues them to that session's
// processor, which writes the step detail files and the events file and
// pushes sampling requests to the agent; for any other id it writes the
// files on the producer's thread. The debug tools register sessions, wait
// for starts and step results, long-poll for events and read the status.
// One per process, made by the composition root.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "browser/router/debug_coordinator_port.h"
#include "mcp/debug/chan.h"
#include "mcp/debug/debug_files.h"
#include "mcp/debug/signal_json.h"
#include "mcp/server/tool.h"
#include "utils/error.h"

namespace mcp {

// Pushes one agent text to the agent's session (MCPSamplingSender).
class SamplingHandler {
 public:
  virtual ~SamplingHandler() = default;
  // `signal` may be null.
  virtual utils::Result<void> SendSamplingMessage(const std::shared_ptr<ClientSession>& session,
                                                  const std::string& task_id, const std::string& message,
                                                  const model::DebugSignal* signal) = 0;
};

struct DebugCoordinatorOptions {
  // Where the run directories lie; empty: the configuration folder, looked
  // up at each use.
  std::filesystem::path config_dir;
  // A producer never waits on the agent: past `queue_capacity` a signal is
  // still queued, keeping the files in order, but not pushed to the agent;
  // past `queue_overflow` more it is written to the files at once.
  size_t queue_capacity = 100;
  size_t queue_overflow = 100;
  // Last-known states of ids without a session: past this many, those
  // older than last_known_age go, then the oldest.
  size_t last_known_max = 4096;
  std::chrono::seconds last_known_age{3600};
  // Events files kept open between a run's signals; past this many the
  // least recently used is closed (and opened again when needed).
  size_t open_files_max = 64;
  // How many runs of an id its events file keeps; unset: as many as the
  // work folder keeps step files for.
  std::function<int64_t()> runs_kept;
};

// sanitizeLogComponent: one safe file-name part from an id.
std::string SanitizeLogComponent(std::string_view text, std::string_view fallback);

class DebugCoordinator : public browser::DebugCoordinatorPort {
 public:
  using Filter = std::function<bool(const model::DebugSignal&)>;

  explicit DebugCoordinator(DebugCoordinatorOptions options = {});
  // Closes every queue and waits for the processors to drain them.
  ~DebugCoordinator() override;
  DebugCoordinator(const DebugCoordinator&) = delete;
  DebugCoordinator& operator=(const DebugCoordinator&) = delete;

  void SetSamplingHandler(std::shared_ptr<SamplingHandler> handler);

  // Returns whether the session can carry sampling requests.
  bool RegisterTaskSession(const std::string& id, std::shared_ptr<ClientSession> session);
  void UnregisterTaskSession(const std::string& id) override;
  void RegisterBreakpoints(const std::string& id, const std::vector<std::string>& step_ids);
  bool IsBreakpoint(const std::string& id, const std::string& step_id) const;

  // Every wait ends early, as a timeout, once `stop` is set.
  utils::Result<std::string> WaitForStart(const std::string& id, std::chrono::milliseconds timeout,
                                          std::stop_token stop = {});
  void NotifyStart(const std::string& id, const std::string& run_id) override;
  void Notify(const std::string& id, model::DebugSignal signal) override;
  void NotifyStep(const std::string& id, model::DebugSignal signal) override;
  std::function<void()> NotifyStepDeferred(const std::string& id, model::DebugSignal signal) override;

  // An empty step id waits for any step of the id; no filter takes the
  // first signal. `armed` runs once the waiter is in place, so a command
  // sent from it cannot have its answer arrive before anyone listens.
  utils::Result<model::DebugSignal> WaitForStepResultFiltered(const std::string& id, const std::string& step_id,
                                                              std::chrono::milliseconds timeout, const Filter& filter,
                                                              const std::function<void()>& armed = nullptr,
                                                              std::stop_token stop = {});
  // A poller takes the mark before it reads the events file and, when it
  // found nothing new, waits for an event past that mark (or the session's
  // end, or the time-out). The mark is 0 without a session.
  uint64_t EventMark(const std::string& id) const;
  void WaitForNewEvent(const std::string& id, uint64_t seen, std::chrono::milliseconds timeout,
                       std::stop_token stop = {});

  utils::Result<TaskStatusSnapshot> GetTaskStatusSnapshot(const std::string& id) const;
  utils::Result<browser::DebugTaskStatus> GetTaskStatus(const std::string& task_id) override;
  bool IsSamplingSupported(const std::string& id) const;

  // Debug files (run directory work/data/<id>/run).
  utils::Result<std::filesystem::path> GetRunDataDir(const std::string& id) const;
  std::string GetEventsFilePath(const std::string& id) const;
  // Removes the id's events file through its owner, so a new session's
  // lines start a new file.
  utils::Result<void> ResetEventsFile(const std::string& id);
  utils::Result<void> WriteStepDetailToFile(const std::string& id, const std::string& step_id,
                                            const model::DebugSignal& signal) const;
  utils::Result<void> WriteEventToFile(const std::string& path, const model::DebugSignal& signal) const;
  utils::Result<std::string> GetStepLogContent(const std::string& id, const std::string& step_id,
                                               const std::string& run_id) const;
  static std::string ConstructAIMessage(const std::string& id, const model::DebugSignal& signal);

  // Writes now the debug files that NotifyStepDeferred left to a job, which
  // may never run once the process is on its way out; returns once they
  // are on disk. Signals queued to a session's processor stay its own.
  void Flush();

 private:
  struct TaskSession;
  struct Message;
  class MessageQueue;
  struct TaskState;
  struct Delivery;

  // One signal: defaults filled, the id's state updated under mu_, waiters
  // woken, the session's state rewritten, the files queued to the session
  // or written. `starts` also does NotifyStart's part for the signal's run.
  // With `later`, the files may be left to the job put there.
  void Deliver(const std::string& id, model::DebugSignal signal, bool starts, std::function<void()>* later = nullptr);
  // A step report's delivery, NotifyStep's and NotifyStepDeferred's alike.
  void DeliverStep(const std::string& id, model::DebugSignal signal, std::function<void()>* later);
  // Deliver's phases, in order.
  static Delivery FillDefaults(model::DebugSignal& signal, bool starts);
  void UpdateState(const std::string& id, model::DebugSignal& signal, Delivery& d);
  static void WakeWaiters(const model::DebugSignal& signal, const Delivery& d);
  static void UpdateSession(const model::DebugSignal& signal, const Delivery& d);
  void QueueOrWrite(const std::string& id, model::DebugSignal signal, Delivery& d, std::function<void()>* later);

  // Under mu_: the id's files, made when missing; the least recently used
  // id's files go past the bound.
  std::shared_ptr<RunFiles> RunFilesLocked(const std::string& id, TaskState& t);
  void DropRunFilesLocked(TaskState& t);
  // The next number of a step's detail file in its run.
  int64_t NextStepLogSeqLocked(TaskState& t, const std::string& step_id, const std::string& run_id);

  std::shared_ptr<TaskSession> FindSession(const std::string& id) const;
  TaskState* FindLocked(const std::string& id);
  const TaskState* FindLocked(const std::string& id) const;
  // Drops the id's record once it holds nothing.
  void ForgetIfEmptyLocked(const std::string& id);
  void SetStartWaiterLocked(TaskState& t, std::shared_ptr<Chan<std::string>> waiter);
  void StoreLastKnown(TaskStatusSnapshot snapshot);
  void StoreLastKnownLocked(TaskStatusSnapshot snapshot);
  // `keep` is an id whose record stays, though it may be emptied.
  void PruneLastKnownLocked(const std::string& keep = {});
  // A signal of a run whose session already ended finished must not
  // overwrite that end.
  static bool RunEnded(const TaskState& t, const std::string& run_id);
  void WakeSession(const std::string& id) const;
  void ProcessMessageQueue(const std::string& id, std::shared_ptr<MessageQueue> queue,
                           std::shared_ptr<TaskSession> session);
  void ReapProcessors();

  const DebugCoordinatorOptions options_;
  // The owners of the events files, before the run files that hold them.
  mutable EventsFiles events_files_;

  mutable std::mutex mu_;  // over the records and counts below; never held while calling out or waiting
  std::shared_ptr<SamplingHandler> sampling_handler_;
  std::unordered_map<std::string, TaskState> tasks_;
  size_t last_known_count_ = 0;  // records with a last-known state
  size_t run_files_count_ = 0;   // records with run files
  uint64_t run_files_use_ = 0;
  // Run files a deferred write was left for, for Flush; an id's files may
  // be gone from its record while its last lines wait.
  std::mutex deferred_mu_;
  std::vector<std::weak_ptr<RunFiles>> deferred_;
  std::atomic<size_t> start_waiting_{0};  // records with a start waiter, read without mu_
  mutable std::atomic<uint64_t> event_marks_{0};

  struct Processor {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex processors_mu_;
  std::vector<Processor> processors_;
};

}  // namespace mcp
