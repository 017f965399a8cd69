// The routes under /api/v1/workflow-logs/: a workflow's run records, page
// by page, and the node runs of one workflow run.
#pragma once

#include "host/http/controller.h"

namespace workflow {
class WorkflowLogService;
}  // namespace workflow

namespace routes {

class WorkflowLogController : public host::Controller {
 public:
  explicit WorkflowLogController(workflow::WorkflowLogService* workflow_log_service)
      : workflow_log_service_(workflow_log_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  workflow::WorkflowLogService* const workflow_log_service_;
};

}  // namespace routes
