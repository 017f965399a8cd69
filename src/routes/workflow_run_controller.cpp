/*
 * Supplies the URL prefix, service name and saved-run kind of workflow runs to the shared
 * SavedRunRoutes template, which mounts the routes on the given service.
 */
#include "routes/workflow_run_controller.h"

#include "routes/base/saved_run_routes.h"

namespace routes {

namespace {

struct WorkflowRuns {
  static constexpr const char* kPrefix = "/api/v1/workflowrun/";
  static constexpr const char* kServiceName = "workflowRunService";
  static constexpr const store::SavedRunKind& kRuns = store::kWorkflowRuns;
};

}  // namespace

void WorkflowRunController::RegisterRoutes(host::ServeMux& mux) {
  base::SavedRunRoutes<WorkflowRuns>::Mount(mux, workflow_run_service_);
}

}  // namespace routes
