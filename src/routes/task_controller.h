// The routes under /api/v1/task/ through which the UI runs, steers and
// stops tasks on the browser extensions, edits, backs up and restores task
// documents, reads run records, step logs and the day's figures, and lists
// and deletes a task's videos; through the cloud client it shares tasks,
// searches and browses the market, downloads market tasks, files reports
// and moderator decisions, and delivers tasks for requirements.
#pragma once

#include "host/http/controller.h"

namespace browser {
class TaskService;
class TaskDebugService;
class TaskStorageService;
}  // namespace browser
namespace cloud {
class TaskRemoteService;
}  // namespace cloud

namespace routes {

class TaskController : public host::Controller {
 public:
  TaskController(browser::TaskService* task_service, browser::TaskDebugService* debug_service,
                 browser::TaskStorageService* task_storage_service, cloud::TaskRemoteService* remote_service = nullptr)
      : task_service_(task_service),
        debug_service_(debug_service),
        remote_service_(remote_service),
        task_storage_service_(task_storage_service) {}

  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  browser::TaskService* const task_service_;
  browser::TaskDebugService* const debug_service_;
  cloud::TaskRemoteService* const remote_service_;
  browser::TaskStorageService* const task_storage_service_;
};

}  // namespace routes
