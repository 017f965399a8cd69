// Run records of workflow runs and node runs. The workflow execution log
// implements it. A run whose StartWorkflow fails is refused; a later error
// is logged with what it lost and never changes a run under way.
#pragma once

#include <string_view>

#include "core/model/run_status.h"
#include "core/model/sentence.h"
#include "utils/error.h"
#include "utils/json.h"

namespace engine {

class WorkflowLogger {
 public:
  virtual ~WorkflowLogger() = default;
  virtual utils::Result<void> StartWorkflow(std::string_view root_run_id, std::string_view workflow_id) = 0;
  // `output` null means no output; `error` is empty for a run that went well.
  virtual utils::Result<void> FinishWorkflow(std::string_view root_run_id, model::RunStatus status,
                                             const utils::Json& output, const model::RunError& error,
                                             std::string_view last_node_id) = 0;
  // A browser client took one of the run's tasks; each is named once per run.
  virtual utils::Result<void> RecordClient(std::string_view root_run_id, std::string_view client_name) = 0;
  // `input` null means no input.
  virtual utils::Result<void> StartNode(std::string_view run_id, std::string_view root_run_id, std::string_view node_id,
                                        std::string_view task_id, const utils::Json& input) = 0;
  // `error` is empty for a node that went well.
  virtual utils::Result<void> FinishNode(std::string_view run_id, model::RunStatus status, const utils::Json& output,
                                         const model::RunError& error) = 0;
};

}  // namespace engine
