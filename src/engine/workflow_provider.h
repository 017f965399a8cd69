// Where the workflow engine reads stored workflows from.
// DBWorkflowProvider forwards to the database; tests use a fake.
#pragma once

#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "utils/error.h"

namespace engine {

class WorkflowProvider {
 public:
  virtual ~WorkflowProvider() = default;
  virtual utils::Result<std::vector<db::Workflow>> GetAllWorkflows() = 0;
  virtual utils::Result<db::Workflow> GetWorkflow(std::string_view workflow_id) = 0;
};

// Stateless: every call goes to the process-wide database handle.
class DBWorkflowProvider : public WorkflowProvider {
 public:
  utils::Result<std::vector<db::Workflow>> GetAllWorkflows() override;
  utils::Result<db::Workflow> GetWorkflow(std::string_view workflow_id) override;
};

}  // namespace engine
