#include "routes/task_run_controller.h"

#include "routes/base/saved_run_routes.h"
#include "routes/row_json.h"
#include "taskrun/task_run_service.h"

namespace routes {

namespace {

struct TaskRuns {
  using Service = taskrun::TaskRunService;
  static constexpr const char* kPrefix = "/api/v1/taskrun/";
  static constexpr const char* kServiceName = "taskRunService";
  static constexpr const char* kOwnerKey = "taskId";
  static constexpr const char* kLogsKey = "taskRunId";
  static constexpr auto kCreate = &Service::CreateTaskRun;
  static constexpr auto kGetAll = &Service::GetAllTaskRuns;
  static constexpr auto kGet = &Service::GetTaskRun;
  static constexpr auto kUpdate = &Service::UpdateTaskRun;
  static constexpr auto kDelete = &Service::DeleteTaskRun;
  static constexpr auto kRun = &Service::RunTaskRun;
  static utils::Json Row(const db::TaskRun& r) { return RowJson(r); }
};

}  // namespace

void TaskRunController::RegisterRoutes(host::ServeMux& mux) {
  base::SavedRunRoutes<TaskRuns>::Mount(mux, taskRunService);
}

}  // namespace routes
