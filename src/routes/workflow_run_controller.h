// The routes under /api/v1/workflowrun/: saved workflow runs (a workflow,
// its inputs, a browser client and an optional schedule) and their start
// logs.
#pragma once

#include "host/http/controller.h"

namespace workflow {
class WorkflowRunService;
}

namespace controller {

class WorkflowRunController : public service::Controller {
 public:
  explicit WorkflowRunController(workflow::WorkflowRunService* workflow_run_service)
      : workflowRunService(workflow_run_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  workflow::WorkflowRunService* const workflowRunService;
};

}  // namespace controller
