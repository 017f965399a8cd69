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

  void handleRunTask(service::ResponseWriter& w, const service::Request& r);
  void handleRunTaskWithState(service::ResponseWriter& w, const service::Request& r);
  void handleStopTask(service::ResponseWriter& w, const service::Request& r);
  void handleResumeTask(service::ResponseWriter& w, const service::Request& r);
  void handleStartRecording(service::ResponseWriter& w, const service::Request& r);
  void handleStopRecording(service::ResponseWriter& w, const service::Request& r);
  void handleSendTaskDataToPlugin(service::ResponseWriter& w, const service::Request& r);
  void handleStepTask(service::ResponseWriter& w, const service::Request& r);
  void handleUpdateBreakpoints(service::ResponseWriter& w, const service::Request& r);
  void handleTerminateTask(service::ResponseWriter& w, const service::Request& r);
  void handleDeleteQueuedTask(service::ResponseWriter& w, const service::Request& r);
  void handleGetClientQueues(service::ResponseWriter& w, const service::Request& r);
  void handleGetConnectedClients(service::ResponseWriter& w, const service::Request& r);
  void handleGetPluginConnectionCount(service::ResponseWriter& w, const service::Request& r);

  void handleGetTaskConfig(service::ResponseWriter& w, const service::Request& r);
  void handleGetTaskType(service::ResponseWriter& w, const service::Request& r);
  void handleBackupTask(service::ResponseWriter& w, const service::Request& r);
  void handleGetBackupList(service::ResponseWriter& w, const service::Request& r);
  void handleRestoreTask(service::ResponseWriter& w, const service::Request& r);
  void handleCreateTask(service::ResponseWriter& w, const service::Request& r);
  void handleDeleteTask(service::ResponseWriter& w, const service::Request& r);
  void handleGetTaskLogs(service::ResponseWriter& w, const service::Request& r);
  void handleGetTaskLogsSince(service::ResponseWriter& w, const service::Request& r);
  void handleGetTaskExecutions(service::ResponseWriter& w, const service::Request& r);
  void handleGetTodayStatistics(service::ResponseWriter& w, const service::Request& r);
  void handleSaveTask(service::ResponseWriter& w, const service::Request& r);
  void handleValidateTask(service::ResponseWriter& w, const service::Request& r);
  void handleGetTask(service::ResponseWriter& w, const service::Request& r);
  void handleGetAllTasks(service::ResponseWriter& w, const service::Request& r);
  void handleCheckRemoteTaskExists(service::ResponseWriter& w, const service::Request& r);
  void handleUpdateCategory(service::ResponseWriter& w, const service::Request& r);
  void handleUpdateConfigSchema(service::ResponseWriter& w, const service::Request& r);

  void handleShareTaskToServer(service::ResponseWriter& w, const service::Request& r);
  void handleSearchMarket(service::ResponseWriter& w, const service::Request& r);
  void handleGetApprovedWorkflowDetail(service::ResponseWriter& w, const service::Request& r);
  void handleGetApprovedTasks(service::ResponseWriter& w, const service::Request& r);
  void handleGetCategories(service::ResponseWriter& w, const service::Request& r);
  void handleDownloadTask(service::ResponseWriter& w, const service::Request& r);
  void handleFetchRemoteTask(service::ResponseWriter& w, const service::Request& r);
  void handleSubmitReport(service::ResponseWriter& w, const service::Request& r);
  void handleModeratorReview(service::ResponseWriter& w, const service::Request& r);
  void handleDeliverTask(service::ResponseWriter& w, const service::Request& r);

  void handleGetTaskVideos(service::ResponseWriter& w, const service::Request& r);
  void handleDeleteTaskVideo(service::ResponseWriter& w, const service::Request& r);

 private:
  void RunTask(service::ResponseWriter& w, const service::Request& r, bool with_state_route);

  service::TaskService* const taskService;
  service::TaskDebugService* const debugService;
  service::TaskRemoteService* const remoteService;
  service::TaskStorageService* const storageService;
};

}  // namespace controller
