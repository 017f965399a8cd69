// The workflow execution log: one row per workflow run and per node run,
// written for the engine (as its WorkflowLogger) and read by the workflow
// log routes. It also brings the saved-run log rows of a run to the run's
// final status. Every call goes to the process-wide database; a node's
// start or a run's or node's end that a full disk refuses is held with
// the task runs' ends instead, and reads as written meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "core/logger/held_run_ends.h"
#include "engine/workflow_logger.h"
#include "utils/error.h"
#include "utils/json.h"

namespace workflow {

struct WorkflowExecutionResult {
  std::vector<db::WorkflowExecution> executions;
  int64_t total = 0;
};

// The page size used when a caller asks for less than one row.
inline constexpr int64_t kDefaultLogPageSize = 10;

// The rows' answer forms: each field under its record name ("ID", "RunID",
// "StartTime", ...), times in RFC 3339, a missing EndTime as null, stored
// JSON (data, error sentences) as its text.
utils::Json ToJson(const db::WorkflowExecution& e);
utils::Json ToJson(const db::WorkflowNodeExecution& e);
// {"executions": [...], "total": n}.
utils::Json ToJson(const WorkflowExecutionResult& r);

class WorkflowLogService : public engine::WorkflowLogger {
 public:
  // Without `held_ends` a full disk's refusal is returned like any error.
  explicit WorkflowLogService(logger::HeldRunEnds* held_ends = nullptr) : held_ends_(held_ends) {}

  utils::Result<void> StartWorkflow(std::string_view root_run_id, std::string_view workflow_id) override;
  utils::Result<void> FinishWorkflow(std::string_view root_run_id, model::RunStatus status, const utils::Json& output,
                                     const model::RunError& error, std::string_view last_node_id) override;
  // The saved run's log row of the run names the clients too.
  utils::Result<void> RecordClient(std::string_view root_run_id, std::string_view client_name) override;
  utils::Result<void> StartNode(std::string_view run_id, std::string_view root_run_id, std::string_view node_id,
                                std::string_view task_id, const utils::Json& input) override;
  utils::Result<void> FinishNode(std::string_view run_id, model::RunStatus status, const utils::Json& output,
                                 const model::RunError& error) override;

  // Newest start first. A page below 1 reads as 1, a page size below 1 as
  // kDefaultLogPageSize.
  utils::Result<WorkflowExecutionResult> GetWorkflowExecutions(std::string_view workflow_id, int64_t page,
                                                               int64_t page_size);
  // The node rows of one root run, oldest start first; empty for an
  // unknown run.
  utils::Result<std::vector<db::WorkflowNodeExecution>> GetWorkflowNodeExecutions(std::string_view root_run_id);

 private:
  // Holds what a full disk refused: true when `error` was that and it is
  // held; `what` names the write for the one line about the full disk.
  bool HeldForFullDisk(const utils::Error& error, logger::HeldEnd end, const std::string& what);

  logger::HeldRunEnds* const held_ends_;
};

// A copy of the state without the engine's own top-level keys (runId,
// rootRunId, config_schema, debugSessionId); nested maps stay as they are.
utils::Json FilterInternalFields(const utils::Json& state);

}  // namespace workflow
