// The routes under /api/v1/taskrun/: saved task runs (a task, a browser
// profile, run values and an optional schedule) and their start logs.
#pragma once

#include "host/http/controller.h"

namespace taskrun {
class TaskRunService;
}  // namespace taskrun

namespace routes {

class TaskRunController : public host::Controller {
 public:
  explicit TaskRunController(taskrun::TaskRunService* task_run_service) : taskRunService(task_run_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  taskrun::TaskRunService* const taskRunService;
};

}  // namespace routes
