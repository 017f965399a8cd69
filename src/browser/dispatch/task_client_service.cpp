/*
 * Sends task, recording and control messages to the connected browser extensions through the hub.
 * A task is first cleaned up and given a run id, its start is recorded, and only then is it sent
 * to the named client or to one the hub picks; if sending fails, the run is closed as failed.
 * Recording keeps a map from task to client, guarded by its own lock, so that the stop command
 * goes to the client that took the start command. The control calls only pass a message on and
 * leave the run records alone.
 */
#include "browser/dispatch/task_client_service.h"

#include <algorithm>
#include <array>
#include <random>

#include "browser/ws/ws_log.h"
#include "core/model/run_status.h"
#include "core/i18n/i18n.h"
#include "utils/format.h"
#include "utils/full_disk.h"
#include "utils/log.h"
#include "utils/text.h"

namespace browser {
namespace {

using utils::Json;

// The keys the extension's finishing step reads.
constexpr std::array<std::string_view, 15> kOnFinishKeys = {
    "id",           "comment",           "prompt",          "condition",  "outputVar",
    "selectedMcps", "aiProvider",        "model",           "keepTabs",   "data",
    "errorPrompt",  "errorSelectedMcps", "errorAiProvider", "errorModel", "errorOutputVar"};

// An outer object holding none of these is a wrapper around the real
// settings nested under its own "onFinish".
constexpr std::array<std::string_view, 9> kOnFinishOwnKeys = {
    "prompt",      "condition",         "outputVar",       "selectedMcps",  "aiProvider",
    "errorPrompt", "errorSelectedMcps", "errorAiProvider", "errorOutputVar"};

utils::Error NoHub() { return utils::Error(i18n::T("WSManagerNotInitialized")); }

// A value of another type reads like a missing one: a numeric taskId of 7 gives an empty string,
// and callers then treat the task as having no id.
std::string StringAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string TrimSpace(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Switches recording on in the task itself. A "settings" value that is missing or not an object is
// replaced by an empty object, other settings stay, and an existing "videoConfig" is overwritten
// as a whole.
void AddVideoSettings(Json& task_data, std::string_view task_id) {
  Json& settings = task_data["settings"];
  if (!settings.is_object()) settings = Json::object();
  settings["recordVideo"] = true;
  Json video = {
      {"videoBitsPerSecond", 6000000},
      {"mimeType", "video/webm;codecs=vp9"},
      {"activeFps", 30},
      {"idleFps", 2},
  };
  // The page address ends in the task id, so without one neither the address nor its width is set.
  if (!task_id.empty()) {
    video["externalVideoUrl"] = utils::Format("http://127.0.0.1:9345/#/task/%s", task_id);
    video["externalVideoWidth"] = 450;
  }
  settings["videoConfig"] = std::move(video);
}

// Each of the three may be null, and the methods check before use: without the hub every send
// fails, without the logger there are no generated run ids or records, and without the directories
// nothing is cleaned.
TaskClientService::TaskClientService(PluginHub* ws_manager, logger::TaskLoggerInterface* task_logger,
                                     TaskDataDirs* storage)
    : ws_manager_(ws_manager), task_logger_(task_logger), task_data_dirs_(storage) {}

// Reduces "onFinish" to the known keys, in place. For {"id": "f", "onFinish": {"prompt": "x"}} the
// outer object has none of the deciding keys, so the inner one is the source and the result is
// {"prompt": "x", "id": "f"}. If the outer object had its own "prompt", it would be the source and
// the inner object would be dropped.
void TaskClientService::NormalizeOnFinishPayload(Json& task_data) const {
  auto outer_it = task_data.find("onFinish");
  if (outer_it == task_data.end() || !outer_it->is_object()) return;
  const Json& outer = *outer_it;

  const Json* source = &outer;
  auto nested = outer.find("onFinish");
  if (nested != outer.end() && nested->is_object() &&
      std::none_of(kOnFinishOwnKeys.begin(), kOnFinishOwnKeys.end(),
                   [&](std::string_view k) { return outer.contains(k); }))
    source = &*nested;

  // The values are copied into a new object because the source lies inside the value that is
  // replaced at the end.
  Json kept = Json::object();
  for (std::string_view k : kOnFinishKeys) {
    auto it = source->find(k);
    if (it != source->end()) kept[std::string(k)] = *it;
  }
  // With no known key at all the original value stays as it was.
  if (kept.empty()) return;
  // A missing id is taken from the outer object, which matters when the settings came from the
  // nested one; "finish" is the last resort.
  if (!kept.contains("id")) {
    auto id = outer.find("id");
    kept["id"] = (id != outer.end() && !id->is_null()) ? *id : Json("finish");
  }
  *outer_it = std::move(kept);
}

// Closes the record of a run that could not be sent. A failure here is only logged, so the caller
// still gets the sending error, which is the real cause.
void TaskClientService::FailUndispatched(const std::string& run_id) {
  if (!task_logger_ || run_id.empty()) return;
  if (auto r = task_logger_->EndExecution(run_id, model::RunStatus::kFailed); !r)
    utils::Logf("SendTaskData: failed to close undispatched execution %s: %v", run_id, r.error());
}

utils::Result<std::pair<std::string, std::string>> TaskClientService::SelectPluginClientByName(
    std::string_view name) const {
  const std::string wanted = TrimSpace(name);
  if (wanted.empty()) return utils::Fail(i18n::T("ws.clientNameRequired"), utils::ErrorKind::kInvalid);
  if (!ws_manager_) return utils::Fail(NoHub());
  auto clients = ws_manager_->GetClientsByName(wanted);
  if (clients.empty()) return utils::Fail(i18n::T("ws.clientNotFound", wanted), utils::ErrorKind::kNotExist);
  if (clients.size() > 1) {
    // Sorting by id makes the choice independent of the order in which the hub lists the clients:
    // as long as the same clients are connected, the same one is picked.
    std::sort(clients.begin(), clients.end(), [](const ClientInfo& a, const ClientInfo& b) { return a.id < b.id; });
    utils::Logf("[TaskClientService] Multiple clients matched pluginName=%s, selecting stable clientID=%s",
                MaskName(wanted), clients.front().id);
  }
  return std::make_pair(clients.front().id, clients.front().name);
}

// Changes the caller's task data: the run id is added, "onFinish" is reduced and two keys are
// removed. Once the run id is settled it is returned with failures too, so the caller can find the
// record.
DispatchResult TaskClientService::SendTaskData(Json& task_data, RunMode mode, const Json& config_schema) {
  if (!task_data.is_object()) return {"", utils::Fail("task data must be a JSON object", utils::ErrorKind::kInvalid)};
  // Taken before the map changes: callers may pass its own "config_schema".
  std::string params;
  // A string is stored as it is, because dumping it would add quotes and escapes; null leaves the
  // parameters empty.
  if (config_schema.is_string())
    params = config_schema.get<std::string>();
  else if (!config_schema.is_null())
    params = utils::DumpJson(config_schema);
  NormalizeOnFinishPayload(task_data);

  const std::string task_id = StringAt(task_data, "taskId");
  std::string run_id;
  // Without a logger the returned run id is empty, and a "runId" already in the task data is
  // passed on untouched.
  if (task_logger_) {
    // A caller's run id that is not a non-empty string is replaced.
    run_id = StringAt(task_data, "runId");
    if (run_id.empty()) {
      run_id = task_logger_->GenerateRunID();
      task_data["runId"] = run_id;
    }
    // A run without its record would run unseen and read as never
    // started: it fails here, where the caller still hears why.
    if (!task_id.empty()) {
      if (auto r = task_logger_->LogTaskStartParams(run_id, task_id, params); !r) {
        if (!utils::IsDiskFull(r.error()))  // the logger tells a full disk itself
          utils::Logf("SendTaskData: Failed to log start params: %v", r.error());
        // FailUndispatched is not called here, since the start record it would close could not be
        // written.
        return {run_id, utils::Fail(r.error())};
      }
    }
  }

  if (mode == RunMode::kDebug) {
    // Debug runs start with a cleaned data directory. This happens before sending, so it can't
    // remove files of the new run, and a failed cleaning does not stop the run.
    task_data["debug"] = true;
    if (!task_id.empty() && task_data_dirs_)
      if (auto r = task_data_dirs_->CleanRunDataDir(task_id); !r)
        utils::Logf("SendTaskData: Failed to clean run data dir: %v", r.error());
  }
  // The schema parameter may refer to this very entry, so it must not be read from here on.
  task_data.erase("config_schema");
  task_data.erase("remoteTaskId");

  // A run that never reached an extension is ended "failed" at once, so
  // no caller is left watching a record that can't move.
  if (!ws_manager_) {
    FailUndispatched(run_id);
    return {run_id, utils::Fail(NoHub())};
  }

  // A named profile is binding: if no client has that name or the send fails, the task fails and
  // is not offered to another client. A name of blanks only counts as none.
  const std::string profile = TrimSpace(StringAt(task_data, "pluginName"));
  if (!profile.empty()) {
    auto picked = SelectPluginClientByName(profile);
    if (!picked) {
      FailUndispatched(run_id);
      return {run_id, utils::Fail(picked.error())};
    }
    const auto& [client_id, client_name] = *picked;
    if (auto r = ws_manager_->SendToPluginClient(client_id, task_data); !r) {
      FailUndispatched(run_id);
      return {run_id, utils::Fail(utils::Errorf("failed to send task to selected client %s (%s): %w", client_name,
                                                client_id, r.error()))};
    }
    return {run_id, {}, client_name};
  }

  auto taken = ws_manager_->SendToAnyPluginClient(task_data);
  if (!taken) {
    FailUndispatched(run_id);
    return {run_id, utils::Fail(taken.error())};
  }
  return {run_id, {}, taken->name};
}

utils::Result<void> TaskClientService::SendTaskDataToPlugin(Json& task_data, RunMode mode, VideoRecording video) {
  // Checked here as well as in SendTaskData, because the video settings and the schema lookup
  // below already need an object.
  if (!task_data.is_object()) return utils::Fail("task data must be a JSON object", utils::ErrorKind::kInvalid);
  if (video == VideoRecording::kOn) {
    const std::string task_id = StringAt(task_data, "taskId");
    AddVideoSettings(task_data, task_id);
  }
  // A copy, so it outlives the removal of "config_schema" in SendTaskData.
  Json schema = task_data.value("config_schema", Json());
  return SendTaskData(task_data, mode, schema).status;
}

// ---- recording ----

void TaskClientService::BindRecordingClient(const std::string& task_id, const std::string& client_id) {
  // A second start for the same task replaces the earlier binding.
  std::unique_lock lock(recording_route_mu_);
  recording_client_by_task_[task_id] = client_id;
}

std::pair<std::string, bool> TaskClientService::GetRecordingClient(const std::string& task_id) const {
  std::shared_lock lock(recording_route_mu_);
  auto it = recording_client_by_task_.find(task_id);
  if (it == recording_client_by_task_.end()) return {"", false};
  // The id is returned as a copy, so it stays valid after the lock is released; the binding itself
  // may have changed by then.
  return {it->second, true};
}

void TaskClientService::ClearRecordingClient(const std::string& task_id) {
  std::unique_lock lock(recording_route_mu_);
  recording_client_by_task_.erase(task_id);
}

// Offers the message to the clients one after another and returns the id of the first that takes
// it, so the caller can bind the task to it. The callers must have checked that the hub is there.
utils::Result<std::string> TaskClientService::SendRecordingCommand(const Json& message,
                                                                   const std::vector<ClientInfo>& clients) {
  if (clients.empty()) return utils::Fail(i18n::T("ws.noClientsConnected"));
  size_t start = 0;
  if (clients.size() > 1) {
    thread_local std::mt19937 rng{std::random_device{}()};
    // A random start spreads the recordings over clients of the same name. With three clients and
    // start 2 the order is 2, 0, 1, so each is tried once. The generator belongs to the thread and
    // needs no lock.
    start = std::uniform_int_distribution<size_t>(0, clients.size() - 1)(rng);
  }
  utils::Result<void> last;
  for (size_t i = 0; i < clients.size(); ++i) {
    const ClientInfo& c = clients[(start + i) % clients.size()];
    last = ws_manager_->SendToPluginClient(c.id, message);
    if (last) return c.id;
  }
  // The list is not empty, so at least one send was tried and this holds the error of the last
  // one.
  return utils::Fail(last.error());
}

utils::Result<void> TaskClientService::StartRecording(const std::string& task_id, const std::string& plugin_name) {
  // Old recording data goes before the command is sent, so the cleaning can't hit what the new
  // recording writes.
  if (task_data_dirs_)
    if (auto r = task_data_dirs_->CleanRecordingDataDir(task_id); !r)
      utils::Logf("[StartRecording] ⚠️ Failed to clean recording data directory: %v", r.error());

  Json msg = Json::object();
  if (task_logger_) msg["runId"] = task_logger_->GenerateRunID();
  msg["taskId"] = task_id;
  msg["type"] = "start_recording";
  if (!ws_manager_) return utils::Fail(NoHub());

  // Unlike the profile of a task, the name is only a preference here: if no such client exists or
  // none takes the command, any client will do.
  if (!plugin_name.empty()) {
    auto clients = ws_manager_->GetClientsByName(plugin_name);
    if (!clients.empty()) {
      auto sent = SendRecordingCommand(msg, clients);
      if (sent) {
        BindRecordingClient(task_id, *sent);
        return {};
      }
      utils::Logf("[StartRecording] ⚠️ Preferred plugin dispatch failed, fallback to any client: %v", sent.error());
    }
  }
  VELK_TRY(ws_manager_->SendToAnyPluginClient(msg));
  // A binding left from an earlier recording would send the stop command to the wrong client, so
  // it is removed once the start has gone out.
  ClearRecordingClient(task_id);
  return {};
}

// Tries ever wider routes until one takes the message: the bound client, clients with the given
// name, any client, and at last a broadcast. The binding is removed only after one of them
// succeeded, so if all fail a repeated stop can still try the bound client.
utils::Result<void> TaskClientService::StopRecording(const std::string& task_id, const std::string& plugin_name) {
  const Json msg = {{"taskId", task_id}, {"type", "stop_recording"}};
  if (!ws_manager_) return utils::Fail(NoHub());

  if (auto [bound, found] = GetRecordingClient(task_id); found) {
    auto r = ws_manager_->SendToPluginClient(bound, msg);
    if (r) {
      ClearRecordingClient(task_id);
      return {};
    }
    utils::Logf("[StopRecording] ⚠️ Failed to stop on bound client %s for task %s: %v", bound, task_id, r.error());
  }

  bool delivered = false;
  if (!plugin_name.empty()) {
    auto clients = ws_manager_->GetClientsByName(plugin_name);
    if (!clients.empty()) delivered = SendRecordingCommand(msg, clients).has_value();
  }
  // The any-client route is skipped if a named client took the message, and the broadcast runs
  // only when both failed.
  if (!delivered && !ws_manager_->SendToAnyPluginClient(msg).has_value()) {
    VELK_TRY(ws_manager_->BroadcastToPluginClients(msg, BroadcastMode::kSkipFull));
  }
  ClearRecordingClient(task_id);
  return {};
}

// ---- control ----

utils::Result<void> TaskClientService::ResumeTask(const std::string& task_id) {
  if (!ws_manager_) return utils::Fail(NoHub());
  return ws_manager_->BroadcastToPluginClients({{"taskId", task_id}, {"type", "RESUME_TASK"}},
                                               BroadcastMode::kSkipFull);
}

// Goes to all clients, since no client id is given here. Its type "STOP_TASK" is a different
// string from the lower-case "stop_task" that TerminateTask sends to a single client, so the two
// must not be merged carelessly.
utils::Result<void> TaskClientService::StopTask(const std::string& task_id) {
  if (!ws_manager_) return utils::Fail(NoHub());
  return ws_manager_->BroadcastToPluginClients({{"taskId", task_id}, {"type", "STOP_TASK"}},
                                               BroadcastMode::kForceClose);
}

utils::Result<void> TaskClientService::TerminateTask(const std::string& client_id, const std::string& task_id) {
  if (!ws_manager_) return utils::Fail(NoHub());
  utils::Logf("[TaskClientService] Terminating task %s for client %s", task_id, client_id);
  auto r = ws_manager_->SendToPluginClient(client_id, {{"taskId", task_id}, {"type", "stop_task"}});
  // Logged and also returned, so the caller still has to handle the failure.
  if (!r) utils::Logf("[TaskClientService] Failed to send stop_task message: %v", r.error());
  return r;
}

utils::Result<void> TaskClientService::DeleteQueuedTask(const std::string& client_id, const std::string& task_id) {
  if (!ws_manager_) return utils::Fail(NoHub());
  return ws_manager_->SendToPluginClient(client_id, {{"taskId", task_id}, {"type", "delete_queued_task"}});
}

// A missing hub counts as no connections, so callers need no separate check.
int TaskClientService::GetPluginConnectionCount() const { return ws_manager_ ? ws_manager_->GetClientCount() : 0; }

std::vector<ClientInfo> TaskClientService::GetConnectedClients() const {
  return ws_manager_ ? ws_manager_->GetClients() : std::vector<ClientInfo>{};
}

}  // namespace browser
