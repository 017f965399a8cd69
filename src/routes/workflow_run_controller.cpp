#include "routes/workflow_run_controller.h"

#include "routes/base/saved_run_routes.h"
#include "workflow/workflow_run_service.h"

namespace routes {

namespace {

struct WorkflowRuns {
  using Service = workflow::WorkflowRunService;
  static constexpr const char* kPrefix = "/api/v1/workflowrun/";
  static constexpr const char* kServiceName = "workflowRunService";
  static constexpr const char* kOwnerKey = "workflowId";
  static constexpr const char* kLogsKey = "workflowRunId";
  static constexpr auto kCreate = &Service::CreateWorkflowRun;
  static constexpr auto kGetAll = &Service::GetAllWorkflowRuns;
  static constexpr auto kGet = &Service::GetWorkflowRun;
  static constexpr auto kUpdate = &Service::UpdateWorkflowRun;
  static constexpr auto kDelete = &Service::DeleteWorkflowRun;
  static constexpr auto kRun = &Service::RunWorkflowRun;
  static utils::Json Row(const db::WorkflowRun& r) { return workflow::ToJson(r); }
};

}  // namespace

void WorkflowRunController::RegisterRoutes(host::ServeMux& mux) {
  base::SavedRunRoutes<WorkflowRuns>::Mount(mux, workflowRunService);
}

}  // namespace routes
