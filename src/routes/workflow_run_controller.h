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

  void handleCreate(service::ResponseWriter& w, const service::Request& r);
  void handleGetAll(service::ResponseWriter& w, const service::Request& r);
  void handleGet(service::ResponseWriter& w, const service::Request& r);
  void handleUpdate(service::ResponseWriter& w, const service::Request& r);
  void handleDelete(service::ResponseWriter& w, const service::Request& r);
  void handleRun(service::ResponseWriter& w, const service::Request& r);
  void handleGetRunLogs(service::ResponseWriter& w, const service::Request& r);

 private:
  workflow::WorkflowRunService* const workflowRunService;
};

}  // namespace controller
