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

namespace service {
class DBService;
class TaskRunService;
class TaskRemoteService;
class WorkflowShareService;
}  // namespace service
namespace workflow {
class WorkflowDebugService;
class WorkflowLogService;
class WorkflowRunService;
}  // namespace workflow

namespace routes {

// Every pointer may be null: a route whose service is missing answers
// "<service> not initialized".
struct RouteDeps {
  service::TaskService* task_service = nullptr;
  service::TaskDebugService* task_debug_service = nullptr;
  service::TaskStorageService* task_storage_service = nullptr;
  service::TaskRunService* task_run_service = nullptr;
  service::CategoryService* category_service = nullptr;
  service::BrowserService* browser_service = nullptr;
  service::StepOperationService* step_operation_service = nullptr;
  service::DBService* db_service = nullptr;
  engine::WorkflowEngine* workflow_engine = nullptr;
  workflow::WorkflowService* workflow_service = nullptr;
  workflow::WorkflowDebugService* workflow_debug_service = nullptr;
  workflow::WorkflowLogService* workflow_log_service = nullptr;
  workflow::WorkflowRunService* workflow_run_service = nullptr;
  service::TaskRemoteService* task_remote_service = nullptr;
  service::WorkflowShareService* workflow_share_service = nullptr;
};

struct Controllers {
  std::unique_ptr<controller::TaskController> task;
  std::unique_ptr<controller::WorkflowDebugController> workflow_debug;
  std::unique_ptr<controller::WorkflowController> workflow;
  std::unique_ptr<controller::WorkflowLogController> workflow_log;
  std::unique_ptr<controller::StepOperationController> step_operation;
  std::unique_ptr<controller::BrowserController> browser;
  std::unique_ptr<controller::TaskRunController> task_run;
  std::unique_ptr<controller::WorkflowRunController> workflow_run;
  std::unique_ptr<controller::VideoController> video;
  std::unique_ptr<controller::CategoryController> category;

  std::vector<service::Controller*> InOrder() const;
};

// Building has no side effects.
Controllers NewControllers(const RouteDeps& deps);

}  // namespace routes
