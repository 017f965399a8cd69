// TaskClientService turns a prepared task document into a run: it gives the
// run its id, opens the run record, picks the extension client (the named
// browser profile's, else any) and queues the task on it. It also sends the
// control messages the server originates towards extensions: recording
// start and stop, resume, stop, termination and removal of a queued task.
// The task service and the task routes call it from any thread.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/dispatch/task_data_dirs.h"
#include "browser/ws/plugin_hub.h"
#include "core/logger/task_logger_interface.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {

enum class RunMode { kNormal, kDebug };
enum class VideoRecording { kOff, kOn };

// The run id is set once the run has one, also when the dispatch failed
// afterwards, so that callers can report or follow the run.
struct DispatchResult {
  std::string run_id;
  utils::Result<void> status;
  std::string client_name{};  // the extension client that took the task
};

// Adds the video-recording block to a task message's "settings" (replacing
// a missing or non-object "settings"); the external video page only when
// `task_id` is not empty. The page's address carries no token: the
// extension never reads it, and the UI signs in by its own means.
void AddVideoSettings(utils::Json& task_data, std::string_view task_id);

// White space trimmed as the profile names are compared (ASCII and Unicode
// spaces, as a user may type them).
std::string TrimSpace(std::string_view s);

class TaskClientService {
 public:
  // Each collaborator may be null: without a hub every send fails, without
  // a logger runs get no id and no record, without storage no folder is
  // emptied.
  TaskClientService(PluginHub* ws_manager, logger::TaskLoggerInterface* task_logger, TaskDataDirs* storage);

  // Dispatches `task_data` (changed in place: "runId", "debug", a
  // normalised "onFinish"; "config_schema" and "remoteTaskId" removed).
  // `config_schema` (null for none) is stored with the run record; it may
  // be an element of `task_data`.
  DispatchResult SendTaskData(utils::Json& task_data, RunMode mode, const utils::Json& config_schema);
  // SendTaskData with the video block when asked and the map's own
  // "config_schema"; the run id is dropped.
  utils::Result<void> SendTaskDataToPlugin(utils::Json& task_data, RunMode mode, VideoRecording video);

  utils::Result<void> StartRecording(const std::string& task_id, const std::string& plugin_name);
  utils::Result<void> StopRecording(const std::string& task_id, const std::string& plugin_name);
  // To every extension; "STOP_TASK" closes an extension whose queue stays
  // full.
  utils::Result<void> ResumeTask(const std::string& task_id);
  utils::Result<void> StopTask(const std::string& task_id);
  // To one extension client by its id.
  utils::Result<void> TerminateTask(const std::string& client_id, const std::string& task_id);
  utils::Result<void> DeleteQueuedTask(const std::string& client_id, const std::string& task_id);

  int GetPluginConnectionCount() const;
  std::vector<ClientInfo> GetConnectedClients() const;

  // The client for a browser profile name: the exact-name match with the
  // lowest id, so that repeated runs land on the same client. Returns
  // (client id, client name).
  utils::Result<std::pair<std::string, std::string>> SelectPluginClientByName(std::string_view name) const;

 private:
  void NormalizeOnFinishPayload(utils::Json& task_data) const;
  void FailUndispatched(const std::string& run_id);
  void BindRecordingClient(const std::string& task_id, const std::string& client_id);
  std::pair<std::string, bool> GetRecordingClient(const std::string& task_id) const;
  void ClearRecordingClient(const std::string& task_id);
  utils::Result<std::string> SendRecordingCommand(const utils::Json& message, const std::vector<ClientInfo>& clients);

  PluginHub* const ws_manager_;
  logger::TaskLoggerInterface* const task_logger_;
  TaskDataDirs* const task_data_dirs_;

  mutable std::shared_mutex recording_route_mu_;  // never held while sending
  std::map<std::string, std::string> recording_client_by_task_;
};

}  // namespace browser
