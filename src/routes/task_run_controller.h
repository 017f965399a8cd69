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

  void handleCreate(service::ResponseWriter& w, const service::Request& r);
  void handleGetAll(service::ResponseWriter& w, const service::Request& r);
  void handleGet(service::ResponseWriter& w, const service::Request& r);
  void handleUpdate(service::ResponseWriter& w, const service::Request& r);
  void handleDelete(service::ResponseWriter& w, const service::Request& r);
  void handleRun(service::ResponseWriter& w, const service::Request& r);
  void handleGetRunLogs(service::ResponseWriter& w, const service::Request& r);

 private:
  service::TaskRunService* const taskRunService;
};

}  // namespace controller
