// The routes under /api/v1/workflowdebug/: debug sessions of workflow runs
// (start, run, resume, pause, stop, breakpoints) and stopping one run. The
// service's own result record is the answer's data, also when it failed.
#pragma once

#include "host/http/controller.h"

namespace workflow {
class WorkflowDebugService;
}  // namespace workflow

namespace routes {

class WorkflowDebugController : public host::Controller {
 public:
  explicit WorkflowDebugController(workflow::WorkflowDebugService* debug_service) : debug_service_(debug_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  workflow::WorkflowDebugService* const debug_service_;
};

}  // namespace routes
