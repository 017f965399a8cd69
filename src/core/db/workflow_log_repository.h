// Statements on workflow runs and their node rows as the workflow log
// writes and lists them, over the process-wide handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

utils::Result<void> AddWorkflowExecution(WorkflowExecution& row);

// A workflow run's end, as its execution row and the log rows of a saved
// run's start take it.
struct WorkflowRunEnd {
  std::string run_id;
  model::RecordedStatus status;
  model::RecordedStatus log_status;  // the saved run's log rows' word for it
  utils::Time at;
  std::string error;
  std::string error_sentences;  // model::EncodeSentences
  std::string last_node_id;
  std::optional<std::string> output;  // none: the stored one stays
};
// Both rows in one go, on a connection the caller holds in a transaction.
void EndWorkflowRun(Conn& c, const WorkflowRunEnd& end);
// Adds a browser client to those the run's tasks went to, on its execution
// row and on a saved run's log row of it; the caller names each client once.
utils::Result<void> AddWorkflowRunClient(std::string_view run_id, std::string_view client_name);

utils::Result<void> AddWorkflowNodeExecution(WorkflowNodeExecution& row);
// A node run's end, as its row takes it.
struct NodeRunEnd {
  std::string run_id;
  model::RecordedStatus status;
  utils::Time at;
  std::string error;
  std::string error_sentences;        // model::EncodeSentences
  std::optional<std::string> output;  // none: the stored one stays
};
void EndWorkflowNodeExecution(Conn& c, const NodeRunEnd& end);
// The node row as given when the run has none yet (its start was never
// stored), else its end as EndWorkflowNodeExecution writes it; a row
// without an end time is only made.
utils::Result<void> StoreWorkflowNodeExecution(Conn& c, WorkflowNodeExecution& row);

utils::Result<int64_t> CountWorkflowExecutions(std::string_view workflow_id);
// Newest start first.
utils::Result<std::vector<WorkflowExecution>> ListWorkflowExecutions(std::string_view workflow_id, int64_t limit,
                                                                     int64_t offset);
// The run's row; nullopt while none is stored.
utils::Result<std::optional<WorkflowExecution>> FindWorkflowExecution(std::string_view run_id);
// Whole rows, in start order.
utils::Result<std::vector<WorkflowNodeExecution>> ListWorkflowNodeExecutions(std::string_view workflow_run_id);

struct EndedWorkflow {
  model::RecordedStatus status;
  std::string error;
  std::string error_sentences;
};
// The status and error of the run's execution row once it has ended;
// nullopt before.
std::optional<EndedWorkflow> FindEndedWorkflow(Conn& c, std::string_view run_id);
// The browser clients the run's tasks went to so far ("" for none).
std::string WorkflowRunClients(Conn& c, std::string_view run_id);

}  // namespace db
