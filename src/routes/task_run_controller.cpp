/*
 * Mounts the shared saved-run routes for one kind of run; TaskRuns supplies the path prefix, the
 * service name and the store kind.
 */
#include "routes/task_run_controller.h"

#include "routes/base/saved_run_routes.h"

namespace routes {

namespace {

struct TaskRuns {
  static constexpr const char* kPrefix = "/api/v1/taskrun/";
  static constexpr const char* kServiceName = "taskRunService";
  static constexpr const store::SavedRunKind& kRuns = store::kTaskRuns;
};

}  // namespace

void TaskRunController::RegisterRoutes(host::ServeMux& mux) {
  base::SavedRunRoutes<TaskRuns>::Mount(mux, task_run_service_);
}

}  // namespace routes
