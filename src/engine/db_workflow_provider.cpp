/*
 * Hands both workflow lookups straight to the database layer and returns its results and errors
 * unchanged.
 */
#include "core/db/repository.h"
#include "engine/workflow_provider.h"

namespace engine {

utils::Result<std::vector<db::Workflow>> DBWorkflowProvider::GetAllWorkflows() { return db::GetAllWorkflows(); }

utils::Result<db::Workflow> DBWorkflowProvider::GetWorkflow(std::string_view workflow_id) {
  return db::GetWorkflow(workflow_id);
}

}  // namespace engine
