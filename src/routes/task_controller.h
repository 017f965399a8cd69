// The routes under /api/v1/task/ through which the UI runs, steers and
// stops tasks on the browser extensions, edits, backs up and restores task
// documents, reads run records, step logs and the day's figures, and lists
// and deletes a task's videos; through the cloud client it shares tasks,
// searches and browses the market, downloads market tasks, files reports
// and moderator decisions, and delivers tasks for requirements.
#pragma once

#include "host/http/controller.h"

namespace service {
class TaskService;
class TaskDebugService;
class TaskStorageService;
class TaskRemoteService;
}  // namespace service

namespace controller {

class TaskController : public service::Controller {
 public:
  TaskController(service::TaskService* task_service, service::TaskDebugService* debug_service,
                 service::TaskStorageService* storage_service, service::TaskRemoteService* remote_service = nullptr)
      : taskService(task_service),
        debugService(debug_service),
        remoteService(remote_service),
        storageService(storage_service) {}

  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::TaskService* const taskService;
  service::TaskDebugService* const debugService;
  service::TaskRemoteService* const remoteService;
  service::TaskStorageService* const storageService;
};

}  // namespace controller
