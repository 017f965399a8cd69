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
// A null output leaves the stored one.
// `error_sentences` is the error's stored sentences (model::EncodeSentences).
utils::Result<void> EndWorkflowExecution(std::string_view run_id, const model::RecordedStatus& status,
                                         const utils::Time& now, std::string_view error,
                                         std::string_view error_sentences, std::string_view last_node_id,
                                         const std::optional<std::string>& output);
utils::Result<void> SetWorkflowRunLogStatus(std::string_view run_id, const model::RecordedStatus& status,
                                            std::string_view error, std::string_view error_sentences);
// Adds a browser client to those the run's tasks went to, on its execution
// row and on a saved run's log row of it; the caller names each client once.
utils::Result<void> AddWorkflowRunClient(std::string_view run_id, std::string_view client_name);

utils::Result<void> AddWorkflowNodeExecution(WorkflowNodeExecution& row);
// A null output leaves the stored one.
utils::Result<void> EndWorkflowNodeExecution(std::string_view run_id, const model::RecordedStatus& status,
                                             const utils::Time& now, std::string_view error,
                                             const std::optional<std::string>& output);

utils::Result<int64_t> CountWorkflowExecutions(std::string_view workflow_id);
// Newest start first.
utils::Result<std::vector<WorkflowExecution>> ListWorkflowExecutions(std::string_view workflow_id, int64_t limit,
                                                                     int64_t offset);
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
