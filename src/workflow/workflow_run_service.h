// Saved workflow runs: a named way of running one workflow (its inputs, the
// browser client to name in them, an optional cron schedule). The service
// keeps the rows and their log rows, keeps the scheduler's "wr:" jobs in
// step with the rows, and starts a saved run on request (the workflow run
// routes) or when its schedule fires (as the scheduler's runner).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "core/store/cron_service_interface.h"
#include "core/store/workflow_run_runner.h"
#include "engine/workflow_engine.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace workflow {

struct WorkflowRunDTO {
  int64_t id = 0;
  std::string title;
  std::string workflow_id;
  std::string client_name;
  std::string cron;
  std::string run_config;
  int64_t run_count = 0;  // its log rows
  utils::Time created_at;
  utils::Time updated_at;
};

struct WorkflowRunLogDTO {
  int64_t id = 0;
  int64_t workflow_run_id = 0;
  std::string run_id;
  std::string client_name;
  utils::Time run_time;
  std::string status;
};

// camelCase keys, times in RFC 3339.
utils::Json ToJson(const WorkflowRunDTO& d);
utils::Json ToJson(const WorkflowRunLogDTO& d);
// The stored row under its field names: "ID", "Title", "WorkflowID",
// "ClientName", "Cron", "RunConfig", "CreatedAt", "UpdatedAt".
utils::Json ToJson(const db::WorkflowRun& r);

class WorkflowRunService : public store::WorkflowRunRunner {
 public:
  WorkflowRunService() = default;

  // Set by the composition root once both exist; may stay unset.
  void SetWorkflowEngine(engine::WorkflowEngine* engine) { workflow_engine_ = engine; }
  void SetCronService(store::WorkflowRunScheduler* cron) { cron_service_ = cron; }

  // A refused cron expression is only logged; the row is stored.
  utils::Result<db::WorkflowRun> CreateWorkflowRun(std::string_view title, std::string_view workflow_id,
                                                   std::string_view client_name, std::string_view cron,
                                                   std::string_view run_config);
  // Newest creation first.
  utils::Result<std::vector<WorkflowRunDTO>> GetAllWorkflowRuns();
  utils::Result<WorkflowRunDTO> GetWorkflowRun(int64_t id);
  utils::Result<void> UpdateWorkflowRun(int64_t id, std::string_view title, std::string_view client_name,
                                        std::string_view cron, std::string_view run_config);
  // Removes its log rows and its schedule too.
  utils::Result<void> DeleteWorkflowRun(int64_t id);
  // Starts the saved run and records the start; returns the root run id.
  utils::Result<std::string> RunWorkflowRun(int64_t id) override;
  // Latest start first.
  utils::Result<std::vector<WorkflowRunLogDTO>> GetRunLogs(int64_t id);

 private:
  std::atomic<engine::WorkflowEngine*> workflow_engine_{nullptr};
  std::atomic<store::WorkflowRunScheduler*> cron_service_{nullptr};
};

}  // namespace workflow
