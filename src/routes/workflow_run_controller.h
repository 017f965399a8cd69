// The routes under /api/v1/workflowrun/: saved workflow runs (a workflow,
// its inputs, a browser client and an optional schedule) and their start
// logs.
#pragma once

#include "host/http/controller.h"

namespace store {
class SavedRunService;
}  // namespace store

namespace routes {

class WorkflowRunController : public host::Controller {
 public:
  explicit WorkflowRunController(store::SavedRunService* workflow_run_service)
      : workflow_run_service_(workflow_run_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  store::SavedRunService* const workflow_run_service_;
};

}  // namespace routes
