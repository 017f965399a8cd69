// The routes under /api/v1/workflowrun/: saved workflow runs (a workflow,
// its inputs, a browser client and an optional schedule) and their start
// logs.
#pragma once

#include "host/http/controller.h"

namespace workflow {
class WorkflowRunService;
}  // namespace workflow

namespace routes {

class WorkflowRunController : public host::Controller {
 public:
  explicit WorkflowRunController(workflow::WorkflowRunService* workflow_run_service)
      : workflowRunService(workflow_run_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  workflow::WorkflowRunService* const workflowRunService;
};

}  // namespace routes
