// Turns what browser extensions report about task runs into run records
// (task_executions) and step logs (task_logs), keeps the queue snapshot each
// extension client last sent, and publishes the day's statistics and the
// snapshots on the event bus. One per process, created by the composition
// root with the shared database handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/db/database.h"
#include "core/eventbus/bus.h"
#include "core/logger/held_run_ends.h"
#include "core/logger/task_logger_interface.h"
#include "core/model/sentence.h"

namespace logger {

class TaskLogger : public TaskLoggerInterface {
 public:
  struct Options {
    // Statistics are published at most once per interval, with the figures
    // of the moment they go out, however many reports asked for them.
    std::chrono::milliseconds stats_interval{250};
    // Where the run ends a full disk refused are held (shared with the
    // workflow log); null: the logger holds them itself, in memory only.
    std::shared_ptr<HeldRunEnds> held_ends{};
  };

  // A null bus means the process-wide one. Without a database handle there
  // is no start-up reconciliation and row operations fail.
  explicit TaskLogger(std::shared_ptr<db::Database> db, eventbus::EventBus* bus = nullptr)
      : TaskLogger(std::move(db), bus, Options{}) {}
  TaskLogger(std::shared_ptr<db::Database> db, eventbus::EventBus* bus, Options options);
  // Stops a pending delayed reconciliation.
  ~TaskLogger() override;
  TaskLogger(const TaskLogger&) = delete;
  TaskLogger& operator=(const TaskLogger&) = delete;

  utils::Result<void> EndExecution(const std::string& run_id, model::RunStatus status) override;
  // Also keeps why a run failed and which of its steps failed last.
  utils::Result<void> EndExecution(const std::string& run_id, model::RunStatus status, const model::RunError& error);
  std::string GenerateRunID() override;
  std::map<std::string, ClientQueueData> GetClientQueues() override;
  utils::Result<Page<db::TaskExecution>> GetTaskExecutions(const std::string& task_id, const std::string& type,
                                                           const std::string& status, int page, int page_size) override;
  utils::Result<Page<db::TaskLog>> GetTaskLogs(const std::string& run_id, int page, int page_size) override;
  utils::Result<Page<db::TaskLog>> GetTaskLogsSince(const std::string& run_id, int64_t last_log_id) override;
  utils::Result<TaskStats> GetTodayStatistics() override;
  utils::Result<void> Log(const std::string& run_id, const std::string& level, const std::string& step_id,
                          const std::string& parent_step_id, const std::string& content,
                          const utils::Json& details) override;
  utils::Result<void> LogTaskStartParams(const std::string& run_id, const std::string& task_id,
                                         const std::string& config_schema) override;
  void ProcessLog(const std::string& client_id, std::string_view message) override;
  void ProcessLogNoEmit(const std::string& client_id, std::string_view message) override;
  void ProcessReport(const std::string& client_id, std::string_view message, const utils::Json& parsed) override;
  void ForgetClientQueue(const std::string& client_id) override;
  utils::Result<std::string> StartExecution(const std::string& run_id, const std::string& task_id,
                                            const std::string& client_id, const std::string& type,
                                            const std::string& config_schema) override;

  // Ends what a previous process left open: workflow runs and their nodes at
  // once; after `delay` (at once when zero or less) the task runs that
  // existed at the call and logged nothing since. Called once at start.
  void ReconcileInterrupted(std::chrono::nanoseconds delay);
  // The run last started by this client for this task, while it is open.
  std::optional<std::string> GetActiveRunID(const std::string& client_id, const std::string& task_id);
  // Task-type rows still "running", "starting" or "pending".
  utils::Result<std::vector<db::TaskExecution>> ListNonTerminalTaskExecutions();
  // Waits until the log rows of every report taken before the call are
  // stored; rows queued later don't hold it up. The logger's own reads do
  // this themselves.
  void Flush();
  // Waits until a publication of the statistics that was asked for has gone
  // out.
  void WaitStatistics();

 private:
  struct ExecCacheEntry {
    int64_t id = 0;
    std::string task_id;
    std::string client_id;
  };

  template <class F>
  auto Run(F&& f) -> std::invoke_result_t<F, db::Conn&>;

  utils::Result<ExecCacheEntry> Identity(const std::string& run_id);
  utils::Result<db::TaskLog> BuildRow(const std::string& run_id, const std::string& level, const std::string& step_id,
                                      const std::string& parent_step_id, const std::string& content,
                                      const utils::Json& details);
  // Log for the report intake: the row is stored by the writer thread,
  // many rows to a transaction.
  void LogQueued(const std::string& run_id, const std::string& level, const std::string& step_id,
                 const std::string& parent_step_id, const std::string& content, const utils::Json& details);
  void WriterLoop();
  utils::Result<void> EnsureExecution(const std::string& run_id, const std::string& task_id,
                                      const std::string& client_id, const std::string& config_schema);
  void HandleTaskStatus(const std::string& client_id, const utils::Json& msg, const std::string& task_id,
                        const std::string& run_id);
  void HandleQueueSnapshot(const std::string& client_id, const utils::Json& msg);
  void HandleStepReport(const utils::Json& msg, const std::string& type, const std::string& task_id,
                        const std::string& run_id);
  void HandleFreeLog(const std::string& client_id, const utils::Json& msg, const std::string& type,
                     const std::string& task_id, const std::string& run_id);
  // Asks for a publication; the statistics thread coalesces the requests.
  void PublishStatistics();
  void PublishStatisticsNow();
  void StatisticsLoop();
  void ReconcileTaskRuns(const utils::Time& since, int64_t last_id);
  // True when `e` is a full disk: the write is counted and told in one
  // line a while, not one per row. The caller logs any other error.
  bool LostToFullDisk(const utils::Error& e);
  // A write went through: once after a full disk, says space is back and
  // asks for the run ends it had refused to be stored.
  void StoreWorked();

  std::shared_ptr<db::Database> db_;
  eventbus::EventBus* bus_;

  std::mutex active_mu_;                                         // over active_run_ids_ only
  std::unordered_map<std::string, std::string> active_run_ids_;  // "client:task" -> run id
  std::mutex cache_mu_;                                          // over exec_info_cache_ only
  std::unordered_map<std::string, ExecCacheEntry> exec_info_cache_;

  std::shared_mutex mu_;  // over client_queues_
  std::map<std::string, ClientQueueData> client_queues_;

  // The intake's rows waiting for the writer. Lock order: queue_mu_ is
  // never held while the database is in use.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;    // rows arrived, or stop
  std::condition_variable drained_cv_;  // a batch was stored
  std::vector<db::TaskLog> queue_;
  std::vector<std::shared_ptr<const void>> queue_charges_;  // each row's budget ticket, or null
  size_t queued_bytes_ = 0;                                 // of the queued rows and the batch being stored
  uint64_t rows_queued_ = 0;                                // ever; a Flush waits for rows_stored_ to reach its ticket
  uint64_t rows_stored_ = 0;                                // ever, including rows that failed to store
  int flush_waiters_ = 0;
  bool writer_stop_ = false;
  std::thread writer_;

  const Options options_;
  std::mutex stats_mu_;
  std::condition_variable stats_cv_;
  bool stats_wanted_ = false;
  bool stats_publishing_ = false;
  bool stats_stop_ = false;
  std::chrono::steady_clock::time_point stats_last_{};
  std::thread stats_thread_;

  // Lock order: full_mu_ is taken alone, never with queue_mu_ or the database.
  std::mutex full_mu_;
  std::atomic<bool> disk_full_{false};
  uint64_t lost_writes_ = 0;  // since the disk was last found full
  bool told_full_ = false;    // and no line since that space is back
  std::chrono::steady_clock::time_point back_told_{};
  std::shared_ptr<HeldRunEnds> held_ends_;  // never null

  std::mutex reconcile_mu_;
  std::condition_variable reconcile_cv_;
  bool stopping_ = false;
  std::thread reconcile_thread_;
};

// The logger the composition root creates, on the process-wide bus.
std::unique_ptr<TaskLogger> NewTaskLogger(std::shared_ptr<db::Database> db, std::shared_ptr<HeldRunEnds> held_ends);

}  // namespace logger
