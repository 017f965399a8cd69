// TaskService is the single entry of every task run and the facade through
// which the routes, the scheduler, the MCP tools and the workflow engine
// reach tasks, run records and extension control. A run is prepared here
// (the task document loaded, the caller's state merged in, the schema
// defaults refreshed) and handed to the task dispatch. It keeps no state of
// its own: any number of runs may be prepared at once, each on its caller's
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/dispatch/task_client_service.h"
#include "browser/task/task_remote.h"
#include "browser/ws/plugin_hub.h"
#include "core/logger/task_logger_interface.h"
#include "core/store/db_service.h"
#include "engine/task_runner.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {

enum class TaskSource { kLocal, kMarket };

// One run as a caller asks for it.
struct RunRequest {
  std::string task_id{};
  utils::Json state{};  // an object, or null for none
  RunMode mode = RunMode::kNormal;
  TaskSource source = TaskSource::kLocal;
  VideoRecording video = VideoRecording::kOff;
  std::string plugin_name{};  // empty: the task's own profile, else any
  // Asked once the document is at hand, before the run reaches an
  // extension; false ends the request with ErrorKind::kCanceled. Empty: wanted.
  std::function<bool()> wanted{};
};

class TaskService : public engine::TaskRunner {
 public:
  // Called with a task id whenever a task is stopped, on a thread of its own.
  using StopHook = std::function<void(const std::string& task_id)>;
  // Called after a document was saved here, with its id and its stored text,
  // so that other editors of the task learn of it.
  using SavedHook = std::function<void(const std::string& task_id, std::string_view stored_text)>;

  // `ws_manager`, `task_logger` and `remote` may be null: without a hub the
  // client counts are zero, without a logger the run-record queries fail,
  // without the cloud client market runs fail and deletes skip the
  // published check.
  TaskService(PluginHub* ws_manager, store::DBService& db_service, logger::TaskLoggerInterface* task_logger,
              TaskRemote* remote, TaskClientService& client_service);

  void SetOnStopTask(StopHook hook);
  // Set once before any save.
  void SetOnSaved(SavedHook hook) { on_saved_ = std::move(hook); }

  // Prepares and dispatches one run. The run id is set once the dispatch
  // gave one, also when the dispatch failed afterwards.
  DispatchResult RunWithState(const RunRequest& request);

  // engine::TaskRunner
  utils::Result<utils::Json> GetTaskConfig(std::string_view task_id) override;
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const utils::Json& state,
                                              const engine::TaskRunOptions& options) override;
  utils::Result<std::string> RunTaskWithStateAndClient(std::string_view task_id, const utils::Json& state,
                                                       const engine::TaskRunOptions& options,
                                                       std::string& client_name) override;
  utils::Result<std::string> RunMarketTaskIfWanted(std::string_view task_id,
                                                   const std::function<bool()>& wanted) override;
  utils::Result<void> StopTask(std::string_view task_id, std::string_view run_id) override;
  std::string TaskTitle(std::string_view task_id) override;

  // Stops every run of the task on every extension.
  utils::Result<void> StopTask(const std::string& task_id);

  // Forwarders to the task dispatch.
  utils::Result<void> SendTaskDataToPlugin(utils::Json& task_data, RunMode mode, VideoRecording video);
  utils::Result<void> StartRecording(const std::string& task_id, const std::string& plugin_name);
  utils::Result<void> StopRecording(const std::string& task_id, const std::string& plugin_name);
  utils::Result<void> ResumeTask(const std::string& task_id);
  utils::Result<void> TerminateTask(const std::string& client_id, const std::string& task_id);
  utils::Result<void> DeleteQueuedTask(const std::string& client_id, const std::string& task_id);
  int GetPluginConnectionCount() const;
  std::vector<ClientInfo> GetConnectedClients() const;

  // Task documents. CheckTask answers what SaveTask would refuse, storing nothing.
  utils::Result<void> CheckTask(std::string_view json);
  utils::Result<void> SaveTask(std::string_view json);
  // Saves over the version the editor loaded (`base_version`, from
  // TaskVersion): refused with kTaskChanged when the stored document is
  // another one by now. Returns the saved document's version.
  utils::Result<std::string> SaveTaskOver(std::string_view json, std::string_view base_version);
  // What a save names as the document it replaces: it changes with every
  // change of the stored document, whoever made it.
  static std::string TaskVersion(const model::TaskDefinition& task);
  static constexpr std::string_view kTaskChanged = "the task was changed elsewhere since it was loaded";
  // Refused while the cloud reports the task as published.
  utils::Result<void> DeleteTask(std::string_view task_id);
  // The stored document's type, "task" when it has none.
  utils::Result<std::string> GetTaskType(std::string_view task_id);
  utils::Result<model::TaskDefinition> CreateTask(std::string_view title);
  utils::Result<model::TaskDefinition> GetTask(std::string_view task_id);
  utils::Result<void> AppendTaskList(std::string& out);
  utils::Result<std::vector<db::Task>> SearchTasks(std::string_view text);
  utils::Result<bool> CheckRemoteTaskExists(std::string_view remote_id);
  utils::Result<void> UpdateTaskCategory(std::string_view task_id, std::optional<int64_t> category_id);
  utils::Result<void> UpdateTaskConfigSchema(std::string_view task_id, const utils::Json& schema);

  // Run records. A page below 1 counts as 1, a page size below 1 as 20.
  utils::Result<logger::Page<db::TaskExecution>> GetTaskExecutions(const std::string& task_id, const std::string& type,
                                                                   const std::string& status, int page, int page_size);
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogs(const std::string& run_id, int page, int page_size);
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogsSince(const std::string& run_id, int64_t after_log_id);
  utils::Result<logger::TaskStats> GetTodayStatistics();
  // Empty without a logger.
  std::map<std::string, logger::ClientQueueData> GetClientQueues();

 private:
  utils::Result<utils::Json> LoadDocument(const RunRequest& request);

  PluginHub* const ws_manager_;
  store::DBService& db_service_;
  logger::TaskLoggerInterface* const task_logger_;
  TaskRemote* const remote_service_;
  TaskClientService& client_service_;
  void AnnounceSave(std::string_view json);

  StopHook on_stop_task_;
  SavedHook on_saved_;
  // A version check and the save it allows happen as one.
  std::mutex save_mu_;
};

}  // namespace browser
