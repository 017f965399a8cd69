#include "browser/router/message_router.h"

#include <exception>
#include <utility>

#include "browser/approval/approval_paths.h"
#include "browser/reconciler/task_reconciler.h"
#include "core/eventbus/bus.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/time.h"

namespace app {
namespace {

using utils::Json;
using utils::JsonReader;

constexpr const char* kPluginSource = "ws/plugin";
// The answer to a request that no worker could take.
constexpr const char* kBusyText = "server busy: request queue full, try again later";

// A string field of a message; missing, null or not a string reads as empty.
std::string Text(const Json& msg, const char* key) {
  if (!msg.is_object()) return {};
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The envelope's data of "/blacklist": {"data": [{"domain", "reason"}]};
// the list as it is answered (null when the cloud sent none).
utils::Result<Json> DecodeBlacklist(const Json& data) {
  Json items;
  JsonReader r(data, "blacklist");
  r.Field("data", items);
  if (!r.Done()) return utils::Fail(utils::Errorf("decode data failed: %w", r.Done().error()));
  if (items.is_null()) return Json(nullptr);
  if (!items.is_array()) return utils::Fail(utils::Errorf("decode data failed: %w", utils::TypeMismatch(items, "[]BlacklistItem")));
  Json out = Json::array();
  for (const auto& item : items) {
    std::string domain, reason;
    JsonReader ir(item, "blacklist item");
    ir.Field("domain", domain).Field("reason", reason);
    if (!ir.Done()) return utils::Fail(utils::Errorf("decode data failed: %w", ir.Done().error()));
    out.push_back({{"domain", domain}, {"reason", reason}});
  }
  return out;
}

bool isTerminalStatus(const std::string& s) { return s == "completed" || s == "failed" || s == "terminated"; }

}  // namespace

MessageRouter::MessageRouter(RouterServices services, ports::EventEmitter* emitter, Workers::Limits limits)
    : s_(services), emitter_(emitter), workers_(limits) {}

// ---- shared steps ----

void MessageRouter::emitDesktopEvent(const std::string& topic, const Json& payload) {
  if (emitter_) emitter_->Emit(topic, payload);
}

void MessageRouter::forwardToFrontend(const std::string& topic, const Json& payload) {
  // Runs in the sender's lane: a UI that falls behind slows that lane,
  // never the hub's readers or other clients' lanes.
  s_.hub->ForwardToFrontends({{"type", topic}, {"payload", payload}});
}

void MessageRouter::stepUpdate(std::string_view raw, const Json& msg) {
  emitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  Json payload = msg;
  utils::NumbersToFloat(payload);
  forwardToFrontend("step-update", payload);
}

void MessageRouter::replyToClient(const std::string& clientId, const std::string& messageId,
                                  const std::string& status, std::optional<Json> data, const std::string& error) {
  Json reply = {{"type", "response"}, {"messageId", messageId}, {"status", status}};
  if (data) reply["data"] = std::move(*data);
  if (!error.empty()) reply["error"] = error;
  auto r = s_.hub->SendToClientAuto(clientId, reply);
  if (!r) utils::Logf("[WS] Failed to send response ClientID: %s, Error: %v", clientId, r.error());
}

// Runs in the client's lane, so the logger takes a client's reports in the
// order they were sent.
void MessageRouter::logReport(const std::string& clientId, std::string_view raw) {
  if (auto* tl = s_.taskLogger) tl->ProcessLogNoEmit(clientId, raw);
}

void MessageRouter::defaultHandling(const std::string& clientId, std::string_view raw) {
  emitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  logReport(clientId, raw);
}

void MessageRouter::publishClients() {
  Json list = Json::array();
  for (const auto& c : s_.hub->GetClients()) list.push_back(service::ToJson(c));
  for (const auto& c : s_.hub->GetFrontendClients()) list.push_back(service::ToJson(c));
  if (s_.bus) s_.bus->Publish("clients-updated", std::move(list));
  else eventbus::Publish("clients-updated", std::move(list));
}

// ---- dispatch ----

void MessageRouter::routeClientMessage(const std::string& clientId, std::string_view message) {
  // The client's lane keeps its messages in order while the hub's reader
  // goes back to the socket; a full lane makes the reader wait, which
  // slows that client's socket instead of dropping its reports.
  workers_.Serial(clientId, [this, clientId, text = std::string(message)] {
    try {
      dispatch(clientId, text);
    } catch (const std::exception& e) {
      utils::Logf("[WS] ❌ Failed to handle message from %s: %s", clientId, e.what());
    } catch (...) {
      utils::Logf("[WS] ❌ Failed to handle message from %s", clientId);
    }
  });
}

// A task's debug signals keep their order in a lane of their own, so the
// coordinator's files are written beside the client's lane, not in it.
void MessageRouter::debugLane(const std::string& taskId, std::function<void()> job) {
  workers_.Serial("debug\n" + taskId, std::move(job));
}

void MessageRouter::refuse(const std::string& clientId, const std::string& messageId) {
  if (!messageId.empty()) replyToClient(clientId, messageId, "error", std::nullopt, kBusyText);
}

void MessageRouter::dispatch(const std::string& clientId, std::string_view raw) {
  auto parsed = utils::ParseJson(raw);
  std::string type;
  if (parsed) {
    JsonReader r(*parsed, "message");
    r.Field("type", type);
    if (!r.Done()) type.clear();
  }
  if (type.size() < 4 || type.size() > 31) return defaultHandling(clientId, raw);
  const Json& msg = *parsed;

  if (type == "ping") return;  // the hub answers it
  if (type == "task_status") return onTaskStatus(clientId, raw, msg);
  if (type == "task_step_start" || type == "task_step_complete") return onStepReport(clientId, raw, msg, type);
  if (type == "task_step_progress") return onStepProgress(msg);
  if (type == "task_debug_paused") return onDebugPaused(clientId, raw, msg);
  if (type == "task_finish") return onTaskFinish(clientId, raw, msg);
  if (type == "task_completed") return onTaskCompleted(clientId, raw, msg);
  if (type == "record" || type == "batch_record") return onRecord(clientId, msg);
  if (type == "stop_record_request") return onStopRecordRequest(raw, msg);
  if (type == "save_file") return onSaveFile(clientId, raw, msg, false);
  if (type == "save_downloaded_file") return onSaveFile(clientId, raw, msg, true);
  if (type == "EXECUTE_AI_STEP") {
    workers_.Blocking([this, clientId, msg] { executeAIStep(clientId, msg); },
                      [this, clientId, id = Text(msg, "messageId")] { refuse(clientId, id); });
    return;
  }
  if (type == "get_clipboard") return onGetClipboard(clientId, msg);
  if (type == "copy_text_to_system") return onCopyText(msg);
  if (type == "copy_file_to_system") return onCopyFile(clientId, msg);
  if (type == "get_blacklist") return onGetBlacklist(clientId, raw, msg);
  if (type == "get_connected_clients") return onGetConnectedClients(clientId, msg);
  if (type == "request_local_resource_approval") return requestApproval(clientId, msg);
  if (type == "cancel_local_resource_approval") return onCancelApproval(clientId, msg);
  defaultHandling(clientId, raw);
}

// ---- run reports ----

void MessageRouter::onTaskStatus(const std::string& clientId, std::string_view raw, const Json& msg) {
  stepUpdate(raw, msg);

  std::string taskId, runId, status, error;
  int64_t timestamp = 0;
  JsonReader r(msg, "task_status");
  r.Field("taskId", taskId).Field("runId", runId).Field("status", status).Field("error", error);
  r.Field("timestamp", timestamp);
  if (r.Done() && !taskId.empty()) {
    if (auto* dc = s_.debugCoordinator;
        dc && (status == "running" || isTerminalStatus(status))) {
      DebugSignal sig;
      sig.type = "task_status";
      sig.source = kPluginSource;
      sig.taskId = taskId;
      sig.runId = runId;
      sig.status = status;
      sig.error = error;
      if (timestamp > 0) sig.timestamp = utils::Time::FromUnixMillis(timestamp).Local();
      debugLane(taskId, [dc, taskId, runId, status, sig = std::move(sig)]() mutable {
        if (status == "running" && !runId.empty()) dc->NotifyStart(taskId, runId);
        dc->Notify(taskId, std::move(sig));
        if (status != "running") dc->UnregisterTaskSession(taskId);
      });
    }
    // The engine hears of a termination whether or not anyone debugs the
    // task: a workflow waiting on it must not wait for ever.
    if (status == "terminated" && s_.workflowEngine) {
      utils::Logf("[WS] Task %s terminated (RunID: %s). Notifying WorkflowEngine.", taskId, runId);
      auto* engine = s_.workflowEngine;
      workers_.Blocking([engine, taskId, runId] { engine->OnTaskTerminated(taskId, runId); });
    }
  }
  logReport(clientId, raw);
}

void MessageRouter::onStepReport(const std::string& clientId, std::string_view raw, const Json& msg,
                                 const std::string& type) {
  stepUpdate(raw, msg);

  if (auto* dc = s_.debugCoordinator) {
    DebugSignal sig;
    JsonReader r(msg, type);
    r.Field("stepId", sig.stepId).Field("taskId", sig.taskId).Field("runId", sig.runId);
    r.Field("status", sig.status).Field("outputVar", sig.outputVar).Field("error", sig.error);
    r.Any("outputValue", sig.value).Any("debugInfo", sig.debugInfo);
    if (r.Done()) {
      sig.type = type;
      sig.source = kPluginSource;
      // A started step is running, whatever the extension wrote.
      if (type == "task_step_start") sig.status = "running";
      const std::string taskId = sig.taskId;
      debugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable {
        if (!sig.runId.empty()) dc->NotifyStart(taskId, sig.runId);
        dc->Notify(taskId, std::move(sig));
      });
    }
  }
  logReport(clientId, raw);
  // Only a named output variable makes a file.
  if (type == "task_step_complete" && s_.files && !Text(msg, "outputVar").empty()) {
    auto* files = s_.files;
    workers_.Go([files, msg] { files->WriteOutputVarFile(msg); });
  }
}

void MessageRouter::onStepProgress(const Json& msg) {
  auto* dc = s_.debugCoordinator;
  if (!dc) return;
  DebugSignal sig;
  JsonReader r(msg, "task_step_progress");
  r.Field("taskId", sig.taskId).Field("runId", sig.runId).Field("stepId", sig.stepId);
  r.Field("completedCount", sig.completedCount).Field("totalCount", sig.totalCount);
  r.Field("failedCount", sig.failedCount).Field("percent", sig.percent);
  if (!r.Done() || sig.taskId.empty()) return;
  sig.type = "task_step_progress";
  sig.source = kPluginSource;
  const std::string taskId = sig.taskId;
  debugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable { dc->Notify(taskId, std::move(sig)); });
}

void MessageRouter::onDebugPaused(const std::string& clientId, std::string_view raw, const Json& msg) {
  utils::Logf("[WS] ⏸️ Task paused - ClientID: %s, Message: %s", clientId, raw);
  stepUpdate(raw, msg);
  auto* dc = s_.debugCoordinator;
  if (!dc) return;
  std::string pausedNodeId, taskId, runId;
  JsonReader r(msg, "task_debug_paused");
  r.Field("pausedNodeId", pausedNodeId).Field("taskId", taskId).Field("runId", runId);
  if (!r.Done()) {
    utils::Logf("[WS] ❌ Failed to parse task_debug_paused for validation: %v", r.Done().error());
    return;
  }
  utils::Logf("[WS] Notifying DebugCoordinator of PAUSE on step %s for task %s", pausedNodeId, taskId);
  DebugSignal sig;
  sig.type = "task_debug_paused";
  sig.source = kPluginSource;
  sig.status = "paused";
  sig.taskId = taskId;
  sig.runId = runId;
  sig.stepId = pausedNodeId;
  debugLane(taskId, [dc, taskId, runId, sig = std::move(sig)]() mutable {
    if (!runId.empty()) dc->NotifyStart(taskId, runId);
    dc->Notify(taskId, std::move(sig));
  });
}

void MessageRouter::onTaskFinish(const std::string& clientId, std::string_view raw, const Json& msg) {
  stepUpdate(raw, msg);

  std::string messageId;
  finisher::FinishRequest req;
  Json state;
  auto read = [&]() -> utils::Result<void> {
    Json data;
    JsonReader r(msg, "task_finish");
    r.Field("messageId", messageId).Field("taskId", req.TaskID).Field("runId", req.RunID);
    r.AnyObject("state", state).Object("data", data);
    VELK_TRY(r.Done());
    JsonReader d(data, "task_finish.data");
    d.Field("aiProvider", req.AIProvider).Field("prompt", req.Prompt).AnyObject("data", req.FinishData);
    d.Field("selectedMcps", req.SelectedMCPs).Field("outputVar", req.OutputVar);
    d.Field("errorAiProvider", req.ErrorAIProvider).Field("errorPrompt", req.ErrorPrompt);
    d.Field("errorSelectedMcps", req.ErrorSelectedMCPs).Field("errorOutputVar", req.ErrorOutputVar);
    return d.Done();
  }();
  if (!read) {
    utils::Logf("[OnFinish] ❌ JSON parse failed: %v, raw message: %s", read.error(), raw);
    const std::string id = Text(msg, "messageId");
    if (!id.empty())
      replyToClient(clientId, id, "error", std::nullopt,
                    utils::Format("Failed to parse task_finish message: %v", read.error()));
    return;
  }
  if (!state.is_null()) req.State = std::move(state);
  if (req.FinishData.is_null()) req.FinishData = Json::object();

  workers_.Blocking([this, clientId, messageId, req = std::move(req)]() mutable {
    processFinish(clientId, messageId, std::move(req));
  }, [this, clientId, messageId] { refuse(clientId, messageId); });
}

void MessageRouter::processFinish(const std::string& clientId, const std::string& messageId,
                                  finisher::FinishRequest req) {
  try {
    utils::Result<std::optional<Json>> result = s_.finisher
                                                     ? s_.finisher->ProcessFinish(req)
                                                     : utils::Fail("finisher not initialized");
    if (auto* dc = s_.debugCoordinator; dc && !req.TaskID.empty()) {
      // After the task's earlier signals, so its status is theirs.
      std::optional<std::string> failure;
      if (!result) failure = result.error().What();
      debugLane(req.TaskID, [dc, taskId = req.TaskID, runId = req.RunID, failure] {
        auto st = dc->GetTaskStatus(taskId);
        if (st && isTerminalStatus(st->status)) {
          dc->UnregisterTaskSession(taskId);
        } else if (failure) {
          DebugSignal sig;
          sig.type = "task_status";
          sig.taskId = taskId;
          sig.runId = runId;
          sig.status = "failed";
          sig.error = *failure;
          dc->Notify(taskId, std::move(sig));
          dc->UnregisterTaskSession(taskId);
        }
      });
    }
    if (!result) {
      utils::Logf("[OnFinish] ❌ Processing failed: %v", result.error());
      if (!messageId.empty()) replyToClient(clientId, messageId, "error", std::nullopt, result.error().What());
      return;
    }
    if (!messageId.empty()) replyToClient(clientId, messageId, "success", result->value_or(Json(nullptr)), "");
    if (!*result) return;
    if (!s_.workflowEngine) {
      utils::Log("[WS] ⚠️ WorkflowEngine not available for chaining");
      return;
    }
    if (req.RunID.empty()) return;  // the engine only follows runs it started, which all have ids
    auto* engine = s_.workflowEngine;
    workers_.Blocking([engine, taskId = req.TaskID, runId = req.RunID, state = std::move(**result)]() mutable {
      engine->OnTaskFinished(taskId, runId, std::move(state));
    });
  } catch (const std::exception& e) {
    utils::Logf("[OnFinish] ⚠️ Panic detected: %v", e.what());
    // The extension waits for an answer to its report; a silent failure
    // would leave it waiting for ever.
    if (!messageId.empty())
      replyToClient(clientId, messageId, "error", std::nullopt,
                    utils::Format("task_finish processing failed: %s", e.what()));
  }
}

void MessageRouter::onTaskCompleted(const std::string& clientId, std::string_view raw, const Json& msg) {
  stepUpdate(raw, msg);

  std::string taskId, runId;
  Json state, output;
  JsonReader r(msg, "task_completed");
  r.Field("taskId", taskId).Field("runId", runId).AnyObject("state", state).AnyObject("output", output);
  if (!r.Done()) return defaultHandling(clientId, raw);

  utils::Logf("[TaskCompleted] Task overall completion - TaskID: %s, RunID: %s", taskId, runId);
  if (auto* dc = s_.debugCoordinator; dc && !taskId.empty()) {
    utils::Logf("[TaskCompleted] Notifying DebugCoordinator of task completion: %s", taskId);
    DebugSignal sig;
    sig.type = "task_status";
    sig.taskId = taskId;
    sig.status = "completed";
    debugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable { dc->Notify(taskId, std::move(sig)); });
  }
  Json merged = state.is_object() ? std::move(state) : Json::object();
  if (output.is_object())
    for (auto it = output.begin(); it != output.end(); ++it) merged[it.key()] = it.value();
  if (s_.workflowEngine && !runId.empty()) {
    utils::Logf("[TaskCompleted] Triggering WorkflowEngine.OnTaskFinished for %s", taskId);
    auto* engine = s_.workflowEngine;
    workers_.Blocking([engine, taskId, runId, merged = std::move(merged)]() mutable {
      engine->OnTaskFinished(taskId, runId, std::move(merged));
    });
  }
}

// ---- recording ----

void MessageRouter::onRecord(const std::string& clientId, const Json& msg) {
  utils::Logf("[Recording] Received recording message ClientID: %s", clientId);
  if (!msg.is_object()) {
    utils::Logf("[Recording] ❌ Failed to parse message: %v", utils::TypeMismatch(msg, "map[string]interface {}"));
    return;
  }
  Json obj = msg;
  utils::NumbersToFloat(obj);
  std::string sessionId = Text(obj, "sessionId");
  if (sessionId.empty()) {
    sessionId = utils::Format("sess-%d", utils::Time::Now().UnixNanos());
    obj["sessionId"] = sessionId;
  }
  std::string serialized;
  try {
    serialized = utils::DumpJson(utils::SortedKeys(obj));
  } catch (const std::exception& e) {
    utils::Logf("[Recording] ❌ Failed to serialize message: %v", e.what());
    return;
  }
  emitDesktopEvent("record-processing",
                   Json(utils::DumpJson(Json{{"sessionId", sessionId},
                                             {"message", "Recording step received, processing..."},
                                             {"details", serialized}})));
  workers_.Blocking([this, sessionId, serialized]() mutable {
    auto r = s_.recorder ? s_.recorder->HandleRecordedAction(std::move(serialized))
                         : utils::Fail("recorder service not initialized");
    if (r) return;
    utils::Logf("[Recording] ❌ Processing failed: %v", r.error());
    emitDesktopEvent("record-processed", Json(utils::DumpJson(Json{{"status", "error"},
                                                                   {"message", "Recording step processing failed"},
                                                                   {"sessionId", sessionId},
                                                                   {"details", r.error().What()}})));
  });
}

void MessageRouter::onStopRecordRequest(std::string_view raw, const Json& msg) {
  utils::Log("[Recording] Received request to stop recording (UI)");
  std::string taskId;
  JsonReader r(msg, "stop_record_request");
  r.Field("taskId", taskId);
  if (!r.Done()) {
    utils::Logf("[Recording] ⚠️ Failed to parse stop_record_request payload: %v", r.Done().error());
  } else if (taskId.empty()) {
    utils::Log("[Recording] ⚠️ stop_record_request missing taskId, skipped backend stop forward");
  } else if (s_.taskService) {
    auto sent = s_.taskService->StopRecording(taskId, "");
    if (!sent)
      utils::Logf("[Recording] ⚠️ Failed to forward stop_recording to plugin(s), taskId=%s, err=%v", taskId,
                  sent.error());
  }
  emitDesktopEvent("stop-recording-requested", Json(utils::ValidUtf8(raw)));
}

// ---- files ----

void MessageRouter::onSaveFile(const std::string& clientId, std::string_view raw, const Json& msg,
                               bool downloaded) {
  std::string messageId, taskId, stepId, data, subdir, sourcePath, fileName;
  JsonReader r(msg, downloaded ? "save_downloaded_file" : "save_file");
  r.Field("messageId", messageId).Field("taskId", taskId).Field("fileName", fileName);
  if (downloaded) r.Field("subdir", subdir).Field("sourcePath", sourcePath);
  else r.Field("stepId", stepId).Field("data", data);
  if (!r.Done()) return defaultHandling(clientId, raw);

  workers_.Blocking([this, clientId, msg, messageId, taskId, stepId, downloaded] {
    utils::Result<Json> out;
    if (downloaded) {
      utils::Logf("[WS] Migrating downloaded file for task %s...", taskId);
      out = s_.files ? s_.files->MigrateDownloadedFile(msg) : utils::Fail("file service not initialized");
    } else {
      utils::Logf("[WS] Saving file for task %s step %s...", taskId, stepId);
      out = s_.files ? s_.files->SaveFile(msg) : utils::Fail("file service not initialized");
    }
    if (out) replyToClient(clientId, messageId, "success", std::move(*out), "");
    else replyToClient(clientId, messageId, "error", std::nullopt, out.error().What());
  }, [this, clientId, messageId] { refuse(clientId, messageId); });
}

// ---- clipboard ----

void MessageRouter::onGetClipboard(const std::string& clientId, const Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_clipboard");
  r.Field("messageId", messageId);
  if (!r.Done()) return;
  auto text = s_.clipboard ? s_.clipboard->GetClipboard() : utils::Fail("clipboard not initialized");
  if (text) {
    replyToClient(clientId, messageId, "success", Json{{"content", *text}}, "");
    return;
  }
  const std::string& why = text.error().What();
  std::string err = text.error().Is(utils::ErrorKind::NotExist) || why.find("Element not found") != std::string::npos ||
                            why.find("element not found") != std::string::npos
                        ? "剪切板当前没有文本内容"
                        : utils::Format("获取剪切板失败: %v", text.error());
  utils::Logf("[WS] Failed to get clipboard: %v", err);
  replyToClient(clientId, messageId, "error", std::nullopt, utils::Format("Failed to get clipboard: %v", err));
}

void MessageRouter::onCopyText(const Json& msg) {
  std::string text;
  JsonReader r(msg, "copy_text_to_system");
  r.Field("text", text);
  if (!r.Done()) return;
  auto set = s_.clipboard ? s_.clipboard->SetClipboard(text) : utils::Fail("clipboard not initialized");
  if (!set) utils::Logf("[WS] Failed to set clipboard: %v", set.error());
}

void MessageRouter::onCopyFile(const std::string& clientId, const Json& msg) {
  std::string messageId, filePath, approvalToken;
  std::vector<std::string> filePaths;
  JsonReader r(msg, "copy_file_to_system");
  r.Field("messageId", messageId).Field("filePath", filePath).Field("filePaths", filePaths);
  r.Field("approvalToken", approvalToken);
  if (!r.Done()) return;

  std::vector<std::string> paths = !filePaths.empty() ? filePaths
                                   : !filePath.empty() ? std::vector<std::string>{filePath}
                                                       : std::vector<std::string>{};
  auto fail = [&](const std::string& text) { replyToClient(clientId, messageId, "error", std::nullopt, text); };
  if (paths.empty()) return fail("no file path provided for clipboard copy");
  if (paths.size() > 1) return fail("clipboard file copy currently supports one approved path at a time");
  if (!s_.approvals) return fail("local resource approval service is not initialized");
  const std::string& path = paths.front();
  auto grant = s_.approvals->ValidateGrant(approvalToken, kOpClipboardCopyFile, path);
  if (!grant && !s_.approvals->IsWorkDirPath(path)) return fail(grant.error().What());
  // The path that was checked, not the request's spelling of it: links or
  // ".." in the text could lead elsewhere by the time it is copied.
  if (!grant) grant = service::NormalizeApprovalPath(path);
  if (!grant) return fail(grant.error().What());
  auto copied = s_.clipboard ? s_.clipboard->SetClipboardFiles({*grant}) : utils::Fail("clipboard not initialized");
  if (!copied) {
    utils::Logf("[WS] Failed to copy files to clipboard: %v", copied.error());
    return fail(copied.error().What());
  }
  utils::Logf("[WS] Copied %d file(s) to clipboard", 1);
  replyToClient(clientId, messageId, "success", Json{{"count", 1}}, "");
}

// ---- cloud, clients, approvals ----

void MessageRouter::onGetBlacklist(const std::string& clientId, std::string_view raw, const Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_blacklist");
  r.Field("messageId", messageId);
  if (!r.Done()) return defaultHandling(clientId, raw);
  workers_.Blocking([this, clientId, messageId] { fetchBlacklist(clientId, messageId); },
                    [this, clientId, messageId] { refuse(clientId, messageId); });
}

void MessageRouter::fetchBlacklist(const std::string& clientId, const std::string& messageId) {
  if (!s_.apiClient) {
    utils::Log("[WS] API Client not initialized");
    replyToClient(clientId, messageId, "error", std::nullopt, "API Client not initialized");
    return;
  }
  auto data = s_.apiClient->Get("/blacklist");
  utils::Result<Json> list = data ? DecodeBlacklist(*data) : utils::Result<Json>(std::unexpected(data.error()));
  if (!list) {
    utils::Logf("[WS] Failed to retrieve blacklist: %v", list.error());
    replyToClient(clientId, messageId, "error", std::nullopt,
                  utils::Format("failed to retrieve blacklist: %v", list.error()));
    return;
  }
  replyToClient(clientId, messageId, "success", std::move(*list), "");
}

void MessageRouter::onGetConnectedClients(const std::string& clientId, const Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_connected_clients");
  r.Field("messageId", messageId);
  if (!r.Done()) messageId.clear();
  Json list = Json::array();
  for (const auto& c : s_.hub->GetClients()) list.push_back(service::ToJson(c));
  replyToClient(clientId, messageId, "success", std::move(list), "");
}

namespace {

bool ReadApprovalInput(const Json& msg, const char* type, std::string* messageId,
                       LocalResourceApprovalRequestInput& in) {
  JsonReader r(msg, type);
  if (messageId) r.Field("messageId", *messageId);
  r.Field("operation", in.Operation).Field("filePath", in.FilePath).Field("taskId", in.TaskID);
  r.Field("runId", in.RunID).Field("stepId", in.StepID).Field("stepAction", in.StepAction);
  return r.Done().has_value();
}

}  // namespace

void MessageRouter::requestApproval(const std::string& clientId, const Json& msg) {
  std::string messageId;
  LocalResourceApprovalRequestInput in;
  if (!ReadApprovalInput(msg, "request_local_resource_approval", &messageId, in)) return;
  if (!s_.approvals) {
    utils::Log("[WS] Local resource approval service is not initialized");
    // Without an answer the extension's step would wait for ever.
    replyToClient(clientId, messageId, "error", std::nullopt, "local resource approval service is not initialized");
    return;
  }
  in.ClientID = clientId;
  workers_.Blocking([this, clientId, messageId, in] {
    auto grant = s_.approvals->RequestApproval(in);
    if (!grant) {
      replyToClient(clientId, messageId, "error", std::nullopt, grant.error().What());
      return;
    }
    replyToClient(clientId, messageId, "success",
                  Json{{"approvalToken", grant->ApprovalToken}, {"normalizedPath", grant->NormalizedPath}}, "");
  }, [this, clientId, messageId] { refuse(clientId, messageId); });
}

void MessageRouter::onCancelApproval(const std::string& clientId, const Json& msg) {
  LocalResourceApprovalRequestInput in;
  if (!ReadApprovalInput(msg, "cancel_local_resource_approval", nullptr, in)) return;
  if (!s_.approvals) return;
  in.ClientID = clientId;
  (void)s_.approvals->CancelRequest(in);
}

// ---- lost runs ----

void MessageRouter::failLostExecution(const db::TaskExecution& exec, const std::string& status,
                                      const std::string& reason) {
  routeClientMessage(exec.client_id, syntheticTaskStatus(status, reason, utils::Time::Now(), exec));
  workers_.Flush(exec.client_id);
  if (status != "completed" && s_.workflowEngine) {
    auto* engine = s_.workflowEngine;
    workers_.Blocking([engine, taskId = exec.task_id, runId = exec.run_id] { engine->OnTaskTerminated(taskId, runId); });
  }
}

}  // namespace app
