// The routes under /api/v1/taskrun/: saved task runs (a task, a browser
// profile, run values and an optional schedule) and their start logs.
#pragma once

#include "host/http/controller.h"

namespace service {
class TaskRunService;
}

namespace controller {

class TaskRunController : public service::Controller {
 public:
  explicit TaskRunController(service::TaskRunService* task_run_service) : taskRunService(task_run_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::TaskRunService* const taskRunService;
};

}  // namespace controller
