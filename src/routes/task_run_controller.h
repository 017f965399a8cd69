// The routes under /api/v1/taskrun/: saved task runs (a task, a browser
// profile, run values and an optional schedule) and their start logs.
#pragma once

#include "host/http/controller.h"

namespace store {
class SavedRunService;
}  // namespace store

namespace routes {

class TaskRunController : public host::Controller {
 public:
  explicit TaskRunController(store::SavedRunService* task_run_service) : task_run_service_(task_run_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  store::SavedRunService* const task_run_service_;
};

}  // namespace routes
