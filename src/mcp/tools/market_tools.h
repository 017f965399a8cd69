// The cloud tools of the task and workflow groups: market search, download
// and run, and sharing, for tasks and for workflows. A market workflow runs
// on a temporary local copy that MarketRunCleaner deletes once its run has
// ended. The handlers come in through the groups' market handler records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/logger/held_run_ends.h"
#include "core/store/db_service.h"
#include "engine/task_runner.h"
#include "mcp/server/mcp_log.h"
#include "mcp/tools/task_tools.h"
#include "workflow/workflow_debug_service.h"

namespace mcp {

// Deletes temporary market workflows once their runs end: one named thread
// checks every watched run at its interval and gives up on a run after the
// time limit, keeping its copy.
class MarketRunCleaner {
 public:
  struct Options {
    std::chrono::milliseconds interval{5'000};
    std::chrono::milliseconds give_up{30 * 60'000};
  };
  // `held_ends` is read over the stored runs; may be null.
  MarketRunCleaner(store::DBService* db, const logger::HeldRunEnds* held_ends);
  MarketRunCleaner(store::DBService* db, const logger::HeldRunEnds* held_ends, Options options);
  ~MarketRunCleaner();
  MarketRunCleaner(const MarketRunCleaner&) = delete;
  MarketRunCleaner& operator=(const MarketRunCleaner&) = delete;

  // Watches the run of a copy, logging to `log`; empty ids are ignored.
  void Watch(const std::string& workflow_id, const std::string& run_id, std::shared_ptr<MCPLog> log);
  // Ends the thread; copies still watched stay stored.
  void Stop();
  size_t Watching() const;

 private:
  struct Entry {
    std::string workflow_id, run_id;
    std::chrono::steady_clock::time_point next, give_up;
    std::shared_ptr<MCPLog> log;
  };
  void Loop();
  // True when the entry is finished with (deleted or given up).
  bool Check(const Entry& e);

  store::DBService* const db_service_;
  const logger::HeldRunEnds* const held_ends_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

struct MarketToolDeps {
  cloud::TaskRemoteService* remote_service = nullptr;
  engine::TaskRunner* task_service = nullptr;
  store::DBService* db_service = nullptr;
  workflow::WorkflowDebugService* workflow_debug_service = nullptr;
  MarketRunCleaner* cleaner = nullptr;  // null: copies stay after their runs
  cloud::WorkflowShareOptions share;    // for each group's own share client
};

TaskMarketHandlers NewTaskMarketHandlers(const MarketToolDeps& deps, std::shared_ptr<MCPLog> log);
// Builds a share client of its own for the group it serves.
TaskMarketHandlers NewWorkflowMarketHandlers(const MarketToolDeps& deps, std::shared_ptr<MCPLog> log);

}  // namespace mcp
