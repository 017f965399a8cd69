// The one entry point of the task and workflow routes for the composition
// root: the services the controllers call, and the controllers built from
// them. Each controller is a named field, so the root can place them among
// the other areas' controllers in the server's registration order;
// InOrder() lists them in that order relative to each other.
#pragma once

#include <memory>
#include <vector>

#include "host/http/controller.h"
#include "routes/browser_controller.h"
#include "routes/category_controller.h"
#include "routes/step_operation_controller.h"
#include "routes/task_controller.h"
#include "routes/task_run_controller.h"
#include "routes/video_controller.h"
#include "routes/workflow_controller.h"
#include "routes/workflow_debug_controller.h"
#include "routes/workflow_log_controller.h"
#include "routes/workflow_run_controller.h"

namespace store {
class DBService;
class SavedRunService;
}  // namespace store
namespace cloud {
class TaskRemoteService;
class WorkflowShareService;
}  // namespace cloud
namespace workflow {
class WorkflowDebugService;
class WorkflowLogService;
}  // namespace workflow

namespace routes {

// Every pointer may be null: a route whose service is missing answers
// "<service> not initialized".
struct RouteDeps {
  browser::TaskService* task_service = nullptr;
  browser::TaskDebugService* task_debug_service = nullptr;
  browser::TaskStorageService* task_storage_service = nullptr;
  store::SavedRunService* task_run_service = nullptr;
  store::CategoryService* category_service = nullptr;
  browser::BrowserService* browser_service = nullptr;
  eventbus::StepOperationService* step_operation_service = nullptr;
  store::DBService* db_service = nullptr;
  engine::WorkflowEngine* workflow_engine = nullptr;
  workflow::WorkflowService* workflow_service = nullptr;
  workflow::WorkflowDebugService* workflow_debug_service = nullptr;
  workflow::WorkflowLogService* workflow_log_service = nullptr;
  store::SavedRunService* workflow_run_service = nullptr;
  cloud::TaskRemoteService* task_remote_service = nullptr;
  cloud::WorkflowShareService* workflow_share_service = nullptr;
};

struct Controllers {
  std::unique_ptr<routes::TaskController> task;
  std::unique_ptr<routes::WorkflowDebugController> workflow_debug;
  std::unique_ptr<routes::WorkflowController> workflow;
  std::unique_ptr<routes::WorkflowLogController> workflow_log;
  std::unique_ptr<routes::StepOperationController> step_operation;
  std::unique_ptr<routes::BrowserController> browser;
  std::unique_ptr<routes::TaskRunController> task_run;
  std::unique_ptr<routes::WorkflowRunController> workflow_run;
  std::unique_ptr<routes::VideoController> video;
  std::unique_ptr<routes::CategoryController> category;

  std::vector<host::Controller*> InOrder() const;
};

// Building has no side effects.
Controllers NewControllers(const RouteDeps& deps);

}  // namespace routes
