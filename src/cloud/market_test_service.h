// Runs every approved item of the cloud market once on this machine and
// records whether it ran to its end: one batch ("latest") of rows in
// market_test_logs, filled from the market and worked through one row at a
// time by a single background processor. Tasks run straight from the cloud
// on a connected extension; workflows are downloaded into a temporary local
// workflow, run by the engine and deleted again. The market test routes
// call it from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db/records.h"
#include "core/model/market_test_status.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace utils {
class WorkerPool;
}
namespace engine {
class TaskRunner;
class WorkflowEngine;
}  // namespace engine

namespace store {
class DBService;
}  // namespace store
namespace logger {
class HeldRunEnds;
}  // namespace logger

namespace cloud {

class TaskRemoteService;
class WorkflowShareService;

struct MarketTestLogDTO {
  int64_t id = 0;
  std::string batch_id, remote_id, local_id, type, title, status, run_id, error_message;
  std::optional<utils::Time> start_time, end_time;
  utils::Time created_at;
};

struct BatchInfo {
  std::string batch_id;
  int64_t total = 0, success = 0, failed = 0, pending = 0;
  utils::Time created_at;
  std::optional<utils::Time> completed_at;  // never set
};

utils::Json ToJson(const MarketTestLogDTO& d);
utils::Json ToJson(const BatchInfo& b);

class MarketTestService {
 public:
  // The waits of the processor; tests shorten them.
  struct Options {
    std::chrono::milliseconds task_tick{3000}, task_limit{600'000};
    std::chrono::milliseconds workflow_tick{5000}, workflow_limit{1'800'000};
    std::chrono::milliseconds idle_wait{1000};
    std::chrono::milliseconds stop_reset{5000};
    // Called when the processor found no pending row, before it decides to
    // end; tests widen that gap with it.
    std::function<void()> before_idle;
  };

  // Every collaborator may be null; what needs a missing one fails its row.
  MarketTestService(TaskRemoteService* remote, engine::TaskRunner* tasks, const WorkflowShareService* share,
                    engine::WorkflowEngine* engine, store::DBService* db);
  MarketTestService(TaskRemoteService* remote, engine::TaskRunner* tasks, const WorkflowShareService* share,
                    engine::WorkflowEngine* engine, store::DBService* db, Options options);
  // Stops the processor and waits for it.
  ~MarketTestService();
  MarketTestService(const MarketTestService&) = delete;
  MarketTestService& operator=(const MarketTestService&) = delete;
  // Read over the stored runs; set once before any test, or never.
  void SetHeldRunEnds(const logger::HeldRunEnds* held_ends) { held_ends_ = held_ends; }

  utils::Result<void> StartBatchTest(bool force);
  utils::Result<void> ResumeBatchTest();
  utils::Result<void> RetryBatchItem(const std::string& remote_id);
  utils::Result<void> StopBatchTest();
  utils::Result<std::optional<BatchInfo>> GetUnfinishedBatch();
  utils::Result<std::vector<MarketTestLogDTO>> GetTestProgress();
  utils::Result<std::vector<MarketTestLogDTO>> GetBatchDetails() { return GetTestProgress(); }
  // The page arguments are not used: there is one batch.
  utils::Result<std::pair<std::vector<BatchInfo>, int64_t>> GetTestHistory(int64_t page, int64_t page_size);
  bool IsRunning();
  std::string GetCurrentBatchID();

 private:
  struct Outcome {
    model::MarketTestStatus status;
    std::string message;
    bool live = false;  // the run may still be going: a stop or the time limit ended the wait
  };

  utils::Result<void> SyncMarketItems(bool force);
  // Under mu: starts a processor, or wakes the running one to look again.
  void EnsureProcessorRunning();
  // Under mu, when a sync has ended.
  void AfterSync();
  void RunBatchProcessor(uint64_t generation);
  void ProcessTestItem(uint64_t generation, const std::string& batch_id, const std::string& remote_id,
                       const std::string& type, const std::string& title);
  utils::Result<std::string> DownloadWorkflow(const std::string& remote_id, const std::string& share_key);
  utils::Result<std::string> RunWorkflow(const std::string& local_id);
  // Waits a tick at a time until `ended` gives the run's end, the test is
  // stopped or `limit` passes.
  Outcome PollUntilEnd(uint64_t generation, std::chrono::milliseconds limit, std::chrono::milliseconds tick,
                       const std::function<std::optional<Outcome>()>& ended);
  Outcome PollTaskExecution(uint64_t generation, const std::string& run_id);
  Outcome PollWorkflowExecution(uint64_t generation, const std::string& run_id);
  void UpdateTestStatus(const std::string& batch_id, const std::string& remote_id, model::MarketTestStatus status,
                        const std::string& local_id, const std::string& message);
  void UpdateTestRunID(const std::string& batch_id, const std::string& remote_id, const std::string& run_id);
  void CleanupWorkflow(const std::string& local_id);
  // Stops a workflow run and waits, at most the forced-reset delay, until
  // its execution row shows an end; false when it showed none.
  bool StopWorkflowRun(const std::string& run_id);
  bool RunEnded(const std::string& run_id);
  // Deletes the temporary workflow once its run shows an end: now, or from
  // a worker that waits up to the workflow limit for it.
  void CleanupAfterRun(const std::string& local_id, const std::string& run_id);
  // Waits up to `d`, woken early by a stop, a forced reset or the end (and,
  // with `or_work`, by new work); false when the processor of `generation`
  // should not go on.
  bool Nap(uint64_t generation, std::chrono::milliseconds d, bool or_work = false);
  // True while the processor of `generation` should go on: no stop asked
  // for and not replaced after a forced reset.
  bool Current(uint64_t generation);
  // Runs `write` (under mu) while the processor of `generation` has not been
  // retired; a retired one's row was ended by the reset, which holds mu too.
  void AsOwner(uint64_t generation, const std::function<void()>& write);
  void Idle();  // under mu

  TaskRemoteService* const task_remote_service_;
  engine::TaskRunner* const task_service_;
  const WorkflowShareService* const workflow_share_service_;
  engine::WorkflowEngine* const workflow_engine_;
  store::DBService* const db_service_;
  Options options_;
  const logger::HeldRunEnds* held_ends_ = nullptr;

  std::mutex mu_;
  std::string current_batch_;
  bool stop_requested_ = false;
  bool is_running_ = false;
  // The processor that may claim rows; a forced reset retires it, and one
  // that finds itself retired ends after its current row.
  uint64_t generation_ = 0;
  bool processor_alive_ = false;
  bool wake_ = false;  // new work may have come since the processor last counted
  // The generation whose processor has seen the current stop: it writes its
  // row's end and goes idle itself, so the forced reset leaves it be.
  uint64_t stop_seen_ = 0;
  std::condition_variable wake_cv_;  // stops, resets, new work and the end
  int syncs_in_flight_ = 0;
  bool closing_ = false;

  std::unique_ptr<utils::WorkerPool> workers_;
};

}  // namespace cloud
