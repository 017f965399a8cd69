/*
 * Builds the ten task and workflow controllers from one RouteDeps and lists them in a fixed
 * sequence. NewControllers passes the service pointers on without testing them, so a null one
 * reaches its controller as it is.
 */
#include "routes/controllers.h"

namespace routes {

Controllers NewControllers(const RouteDeps& d) {
  Controllers c;
  c.task = std::make_unique<routes::TaskController>(d.task_service, d.task_debug_service, d.task_storage_service,
                                                    d.task_remote_service);
  c.workflow_debug = std::make_unique<routes::WorkflowDebugController>(d.workflow_debug_service);
  c.workflow = std::make_unique<routes::WorkflowController>(d.workflow_engine, d.workflow_service, d.db_service,
                                                            d.workflow_share_service);
  c.workflow_log = std::make_unique<routes::WorkflowLogController>(d.workflow_log_service);
  c.step_operation = std::make_unique<routes::StepOperationController>(d.step_operation_service);
  c.browser = std::make_unique<routes::BrowserController>(d.browser_service);
  // Task runs and workflow runs share the service type store::SavedRunService, so the compiler
  // would not notice the two fields being swapped.
  c.task_run = std::make_unique<routes::TaskRunController>(d.task_run_service);
  c.workflow_run = std::make_unique<routes::WorkflowRunController>(d.workflow_run_service);
  c.video = std::make_unique<routes::VideoController>(d.db_service);
  c.category = std::make_unique<routes::CategoryController>(d.category_service);
  return c;
}

// The pointers are borrowed: they hold only while this Controllers, or the one it was moved into,
// still owns the objects.
std::vector<host::Controller*> Controllers::InOrder() const {
  return {task.get(),    workflow_debug.get(), workflow.get(),     workflow_log.get(), step_operation.get(),
          browser.get(), task_run.get(),       workflow_run.get(), video.get(),        category.get()};
}

}  // namespace routes
