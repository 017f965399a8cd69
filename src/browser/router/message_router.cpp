#include "browser/router/message_router.h"

#include <exception>
#include <thread>
#include <utility>

#include "browser/approval/approval_paths.h"
#include "browser/reconciler/task_reconciler.h"
#include "browser/ws/message_type.h"
#include "core/eventbus/bus.h"
#include "core/model/run_status.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "utils/numeric.h"
#include "utils/time.h"

namespace browser {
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
  if (!items.is_array())
    return utils::Fail(utils::Errorf("decode data failed: %w", utils::TypeMismatch(items, "[]BlacklistItem")));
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

// Why a task run failed, as the extension reported it: its error text, else
// the state's "_error", else a plain word; empty when it did not fail.
std::string TaskFailure(std::string_view status, std::string_view reported, const Json& state) {
  if (!model::Is(status, model::RunStatus::kFailed)) return {};
  if (!reported.empty()) return std::string(reported);
  if (state.is_object())
    if (auto e = state.find("_error"); e != state.end() && !e->is_null())
      if (std::string text = e->is_string() ? e->get<std::string>() : utils::DumpJson(*e); !text.empty()) return text;
  return "task failed";
}

// What a message costs the program while it is handled, for every byte of
// its text: the lane's copy, its parsed tree (larger than the text when it
// holds many small values), the UI's forward and the task logger's copy.
constexpr size_t kCostPerByte = 4;

// Wraps `job` so that it holds the budget ticket of the message being
// dispatched on this thread until it is destroyed, and charges what it
// hands on (log rows) to it: the client's share comes back only when all
// its work is done, whichever workers run it.
std::function<void()> Carry(std::function<void()> job) {
  auto ticket = utils::FlowBudget::Current();
  if (!ticket) return job;
  return [job = std::move(job), ticket = std::move(ticket)] {
    utils::FlowBudget::Charging charging(ticket);
    job();
  };
}

}  // namespace

MessageRouter::MessageRouter(RouterServices services, ports::EventEmitter* emitter, Workers::Limits limits,
                             ClientBudget budget)
    : s_(services), emitter_(emitter), budget_(budget), workers_(limits) {}

MessageRouter::~MessageRouter() {
  // An approval waits on a person without a time limit: release every one
  // still open before the workers are joined, including one whose job is
  // only about to ask.
  std::unique_lock lock(approvals_mu_);
  closing_ = true;
  while (!approval_clients_.empty()) {
    std::set<std::string> clients(approval_clients_.begin(), approval_clients_.end());
    lock.unlock();
    if (s_.approvals)
      for (const auto& id : clients) s_.approvals->CancelRequestsForClient(id);
    lock.lock();
    approvals_cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return approval_clients_.empty(); });
  }
}

// ---- shared steps ----

void MessageRouter::emitDesktopEvent(const std::string& topic, const Json& payload) {
  if (emitter_) emitter_->Emit(topic, payload);
}

void MessageRouter::forwardToFrontend(const std::string& topic, const Json& payload,
                                      const browser::SendQueue::Tag& tag) {
  // Never waits: a UI that falls behind misses a busy client's progress,
  // it doesn't pace the extensions.
  s_.hub->ForwardToFrontends({{"type", topic}, {"payload", payload}}, tag);
}

// In a full UI queue a client's reports give way to others' by their
// source, and its run ends go after the rest of its reports.
static browser::SendQueue::Tag StepTag(const std::string& clientId, const Json& msg) {
  return {clientId, IsRunEnd(msg)};
}

void MessageRouter::StepUpdate(const std::string& clientId, std::string_view raw, const Json& msg) {
  emitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  Json payload = msg;
  utils::NumbersToFloat(payload);
  forwardToFrontend("step-update", payload, StepTag(clientId, msg));
}

// The UI reads numbers as doubles. Integers a double holds exactly are
// written the same either way, so the report itself goes out, lent to the
// envelope and taken back.
void MessageRouter::StepUpdate(const std::string& clientId, std::string_view raw, Json& msg) {
  if (utils::HasInexactIntegers(msg)) return StepUpdate(clientId, raw, std::as_const(msg));
  emitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  const auto tag = StepTag(clientId, msg);
  Json envelope = Json::object();
  envelope["type"] = "step-update";
  envelope["payload"] = std::move(msg);
  s_.hub->ForwardToFrontends(envelope, tag);
  msg = std::move(envelope["payload"]);
}

void MessageRouter::replyToClient(const std::string& clientId, const std::string& messageId, const std::string& status,
                                  std::optional<Json> data, const std::string& error) {
  Json reply = {{"type", "response"}, {"messageId", messageId}, {"status", status}};
  if (data) reply["data"] = std::move(*data);
  if (!error.empty()) reply["error"] = error;
  auto r = s_.hub->SendToClientAuto(clientId, reply);
  if (!r) utils::Logf("[WS] Failed to send response ClientID: %s, Error: %v", clientId, r.error());
}

// The logger may wait on the database: it runs in the client's lane of the
// I/O workers, which keeps the client's reports in the order sent.
void MessageRouter::LogReport(const std::string& clientId, std::string_view raw, const Json* parsed) {
  auto* tl = s_.taskLogger;
  if (!tl) return;
  std::function<void()> job;
  if (parsed) {
    job = [tl, clientId, text = std::string(raw), msg = *parsed] { tl->ProcessReport(clientId, text, msg); };
  } else {
    job = [tl, clientId, text = std::string(raw)] { tl->ProcessLogNoEmit(clientId, text); };
  }
  workers_.IoLane(clientId, Carry(std::move(job)));
}

void MessageRouter::LogReport(const std::string& clientId, std::string&& raw, Json&& parsed) {
  auto* tl = s_.taskLogger;
  if (!tl) return;
  workers_.IoLane(clientId, Carry([tl, clientId, text = std::move(raw), msg = std::move(parsed)] {
                    tl->ProcessReport(clientId, text, msg);
                  }));
}

void MessageRouter::DefaultHandling(const std::string& clientId, std::string_view raw) {
  emitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  LogReport(clientId, raw, nullptr);
}

void MessageRouter::ReplyUnreadable(const std::string& clientId, const Json& msg, const std::string& type,
                                    const utils::Error& error) {
  const std::string id = Text(msg, "messageId");
  if (id.empty()) return;
  replyToClient(clientId, id, "error", std::nullopt, utils::Format("Failed to parse %s message: %v", type, error));
}

void MessageRouter::BindClient(const std::string& clientId) {
  std::lock_guard lock(budgets_mu_);
  ++budgets_[clientId].connections;
}

void MessageRouter::ForgetClient(const std::string& clientId) {
  std::lock_guard lock(budgets_mu_);
  auto it = budgets_.find(clientId);
  if (it == budgets_.end()) return;
  if (it->second.connections > 1) {
    --it->second.connections;
    return;
  }
  budgets_.erase(it);
}

utils::FlowBudget::Ticket MessageRouter::TakeBudget(const std::string& clientId, size_t bytes) {
  std::shared_ptr<utils::FlowBudget> budget;
  {
    std::lock_guard lock(budgets_mu_);
    auto& b = budgets_[clientId].budget;
    if (!b) b = utils::FlowBudget::Make(budget_.jobs, budget_.bytes, budget_.shared, budget_.floor);
    budget = b;
  }
  return budget->Take(bytes);
}

void MessageRouter::publishClients() {
  Json list = Json::array();
  for (const auto& c : s_.hub->GetClients()) list.push_back(ToJson(c));
  for (const auto& c : s_.hub->GetFrontendClients()) list.push_back(ToJson(c));
  if (s_.bus)
    s_.bus->Publish("clients-updated", std::move(list));
  else
    eventbus::Publish("clients-updated", std::move(list));
}

// ---- dispatch ----

void MessageRouter::routeClientMessage(const std::string& clientId, std::string_view message) {
  // The client's lane keeps its messages in order while the hub's reader
  // goes back to the socket. A client with too much work in flight makes
  // its own reader wait here, which stops reading its socket, not others'.
  post(clientId, message, TakeBudget(clientId, message.size() * kCostPerByte));
}

void MessageRouter::post(const std::string& clientId, std::string_view message, utils::FlowBudget::Ticket ticket) {
  const size_t size = message.size();
  workers_.Serial(
      clientId,
      [this, clientId, text = std::string(message), ticket = std::move(ticket)]() mutable {
        utils::FlowBudget::Charging charging(ticket);
        try {
          dispatch(clientId, text);
        } catch (const std::exception& e) {
          utils::Logf("[WS] ❌ Failed to handle message from %s: %s", clientId, e.what());
        } catch (...) {
          utils::Logf("[WS] ❌ Failed to handle message from %s", clientId);
        }
      },
      size);
}

// A task's debug signals keep their order in a lane of their own, on
// workers of their own: the coordinator may hold a signal until an agent
// answers, which must not hold the clients' lanes.
void MessageRouter::DebugLane(const std::string& taskId, std::function<void()> job) {
  workers_.DebugLane(taskId, Carry(std::move(job)));
}

void MessageRouter::refuse(const std::string& clientId, const std::string& messageId) {
  if (!messageId.empty()) replyToClient(clientId, messageId, "error", std::nullopt, kBusyText);
}

void MessageRouter::dispatch(const std::string& clientId, std::string& raw) {
  auto parsed = utils::ParseJson(raw);
  std::string type;
  if (parsed) {
    JsonReader r(*parsed, "message");
    r.Field("type", type);
    if (!r.Done()) type.clear();
  }
  if (type.size() < 4 || type.size() > 31) return DefaultHandling(clientId, raw);
  Json& msg = *parsed;

  if (type == "ping") return;  // the hub answers it
  if (type == "task_status") return OnTaskStatus(clientId, raw, msg);
  if (type == "task_step_start" || type == "task_step_complete")
    return OnStepReport(clientId, raw, std::move(msg), type);
  if (type == "task_step_progress") return OnStepProgress(msg);
  if (type == "task_debug_paused") return OnDebugPaused(clientId, raw, msg);
  if (type == "task_finish") return OnTaskFinish(clientId, raw, msg);
  if (type == "task_completed") return OnTaskCompleted(clientId, raw, msg);
  if (type == "record" || type == "batch_record") return OnRecord(clientId, msg);
  if (type == "stop_record_request") return OnStopRecordRequest(raw, msg);
  if (type == "save_file") return OnSaveFile(clientId, raw, msg, false);
  if (type == "save_downloaded_file") return OnSaveFile(clientId, raw, msg, true);
  if (type == "EXECUTE_AI_STEP") {
    workers_.Blocking(clientId, Carry([this, clientId, msg] { executeAIStep(clientId, msg); }),
                      [this, clientId, id = Text(msg, "messageId")] { refuse(clientId, id); });
    return;
  }
  // The clipboard runs child processes that may take seconds: on the
  // waiting workers, in the client's order, so a copy lands before a later
  // read.
  if (type == "get_clipboard")
    return workers_.BlockingLane(clientId, Carry([this, clientId, msg] { OnGetClipboard(clientId, msg); }));
  if (type == "copy_text_to_system") return workers_.BlockingLane(clientId, Carry([this, msg] { OnCopyText(msg); }));
  if (type == "copy_file_to_system")
    return workers_.BlockingLane(clientId, Carry([this, clientId, msg] { OnCopyFile(clientId, msg); }));
  if (type == "get_blacklist") return OnGetBlacklist(clientId, raw, msg);
  if (type == "get_connected_clients") return OnGetConnectedClients(clientId, msg);
  if (type == "request_local_resource_approval") return requestApproval(clientId, msg);
  if (type == "cancel_local_resource_approval") return OnCancelApproval(clientId, msg);
  DefaultHandling(clientId, raw);
}

// ---- run reports ----

void MessageRouter::OnTaskStatus(const std::string& clientId, std::string_view raw, const Json& msg) {
  StepUpdate(clientId, raw, msg);

  std::string taskId, runId, status, error;
  int64_t timestamp = 0;
  JsonReader r(msg, "task_status");
  r.Field("taskId", taskId).Field("runId", runId).Field("status", status).Field("error", error);
  r.Field("timestamp", timestamp);
  if (r.Done() && !taskId.empty()) {
    if (auto* dc = s_.debugCoordinator;
        dc && (model::Is(status, model::RunStatus::kRunning) || model::EndsTaskRun(status))) {
      model::DebugSignal sig;
      sig.Type = "task_status";
      sig.Source = kPluginSource;
      sig.TaskID = taskId;
      sig.RunID = runId;
      sig.Status = status;
      sig.Error = error;
      // Within years 1..9999, which every time text can hold.
      if (timestamp > 0)
        sig.Timestamp = utils::Time::FromUnixMillis(utils::Clamp64(timestamp, 1, 253402300799999)).Local();
      DebugLane(taskId, [dc, taskId, runId, status, sig = std::move(sig)]() mutable {
        if (model::Is(status, model::RunStatus::kRunning) && !runId.empty()) dc->NotifyStart(taskId, runId);
        dc->Notify(taskId, std::move(sig));
        if (!model::Is(status, model::RunStatus::kRunning)) dc->UnregisterTaskSession(taskId);
      });
    }
    // Past the user's limit, the oldest runs' step files go; the run's own
    // are the newest.
    if (model::EndsTaskRun(status) && s_.files) {
      auto* files = s_.files;
      workers_.Io([files, taskId] { files->PruneRunFiles(taskId); });
    }
    // The engine hears of a termination whether or not anyone debugs the
    // task: a workflow waiting on it must not wait for ever.
    if (model::Is(status, model::RunStatus::kTerminated) && s_.workflowEngine) {
      utils::Logf("[WS] Task %s terminated (RunID: %s). Notifying WorkflowEngine.", taskId, runId);
      auto* engine = s_.workflowEngine;
      workers_.Engine([engine, taskId, runId] { engine->OnTaskTerminated(taskId, runId); });
    }
  }
  LogReport(clientId, raw, &msg);
}

void MessageRouter::OnStepReport(const std::string& clientId, std::string& raw, Json&& msg, const std::string& type) {
  StepUpdate(clientId, raw, msg);

  if (auto* dc = s_.debugCoordinator) {
    model::DebugSignal sig;
    JsonReader r(msg, type);
    r.Field("stepId", sig.StepID).Field("taskId", sig.TaskID).Field("runId", sig.RunID);
    r.Field("status", sig.Status).Field("outputVar", sig.OutputVar).Field("error", sig.Error);
    r.Any("outputValue", sig.Value);
    if (r.Done()) {
      // Only the coordinator reads the debug details, often the bulk of a
      // report: they move over rather than being copied.
      if (auto it = msg.find("debugInfo"); it != msg.end()) sig.DebugInfo = std::move(*it);
      sig.Type = type;
      sig.Source = kPluginSource;
      // A started step is running, whatever the extension wrote.
      if (type == "task_step_start") sig.Status = model::Format(model::RunStatus::kRunning);
      const std::string taskId = sig.TaskID;
      // The files go to the I/O workers, so the next signals are handled
      // while the disk works.
      DebugLane(taskId, [this, dc, taskId, sig = std::move(sig)]() mutable {
        if (auto write = dc->NotifyStepDeferred(taskId, std::move(sig))) workers_.DebugFiles(Carry(std::move(write)));
      });
    }
  }
  // Only a named output variable makes a file; in the client's I/O lane, so
  // a later value of the same variable is written last.
  std::optional<Json> forFile;
  if (type == "task_step_complete" && s_.files && !Text(msg, "outputVar").empty()) forFile = msg;
  LogReport(clientId, std::move(raw), std::move(msg));
  if (forFile) {
    auto* files = s_.files;
    workers_.IoLane(clientId, Carry([files, msg = std::move(*forFile)] { files->WriteOutputVarFile(msg); }));
  }
}

void MessageRouter::OnStepProgress(const Json& msg) {
  auto* dc = s_.debugCoordinator;
  if (!dc) return;
  model::DebugSignal sig;
  JsonReader r(msg, "task_step_progress");
  r.Field("taskId", sig.TaskID).Field("runId", sig.RunID).Field("stepId", sig.StepID);
  r.Field("completedCount", sig.CompletedCount).Field("totalCount", sig.TotalCount);
  r.Field("failedCount", sig.FailedCount).Field("percent", sig.Percent);
  if (!r.Done() || sig.TaskID.empty()) return;
  sig.Type = "task_step_progress";
  sig.Source = kPluginSource;
  const std::string taskId = sig.TaskID;
  DebugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable { dc->Notify(taskId, std::move(sig)); });
}

void MessageRouter::OnDebugPaused(const std::string& clientId, std::string_view raw, const Json& msg) {
  utils::Logf("[WS] ⏸️ Task paused - ClientID: %s, Message: %s", clientId, raw);
  StepUpdate(clientId, raw, msg);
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
  model::DebugSignal sig;
  sig.Type = "task_debug_paused";
  sig.Source = kPluginSource;
  sig.Status = model::Format(model::RunStatus::kPaused);
  sig.TaskID = taskId;
  sig.RunID = runId;
  sig.StepID = pausedNodeId;
  DebugLane(taskId, [dc, taskId, runId, sig = std::move(sig)]() mutable {
    if (!runId.empty()) dc->NotifyStart(taskId, runId);
    dc->Notify(taskId, std::move(sig));
  });
}

void MessageRouter::OnTaskFinish(const std::string& clientId, std::string_view raw, const Json& msg) {
  StepUpdate(clientId, raw, msg);

  std::string messageId, status;
  finisher::FinishRequest req;
  Json state;
  auto read = [&]() -> utils::Result<void> {
    Json data;
    JsonReader r(msg, "task_finish");
    r.Field("messageId", messageId).Field("taskId", req.TaskID).Field("runId", req.RunID).Field("status", status);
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
  std::string taskError = TaskFailure(status, "", state);
  req.Status = status;
  if (!state.is_null()) req.State = std::move(state);
  if (req.FinishData.is_null()) req.FinishData = Json::object();

  workers_.Blocking(clientId, Carry([this, clientId, messageId, req = std::move(req), taskError]() mutable {
                      processFinish(clientId, messageId, std::move(req), taskError);
                    }),
                    [this, clientId, messageId] { refuse(clientId, messageId); });
}

void MessageRouter::processFinish(const std::string& clientId, const std::string& messageId,
                                  finisher::FinishRequest req, const std::string& taskError) {
  try {
    utils::Result<std::optional<Json>> result =
        s_.finisher ? s_.finisher->ProcessFinish(req) : utils::Fail("finisher not initialized");
    if (auto* dc = s_.debugCoordinator; dc && !req.TaskID.empty()) {
      // After the task's earlier signals, so its status is theirs.
      std::optional<std::string> failure;
      if (!result) failure = result.error().What();
      DebugLane(req.TaskID, [dc, taskId = req.TaskID, runId = req.RunID, failure] {
        auto st = dc->GetTaskStatus(taskId);
        if (st && model::EndsTaskRun(st->status)) {
          dc->UnregisterTaskSession(taskId);
        } else if (failure) {
          model::DebugSignal sig;
          sig.Type = "task_status";
          sig.TaskID = taskId;
          sig.RunID = runId;
          sig.Status = model::Format(model::RunStatus::kFailed);
          sig.Error = *failure;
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
    workers_.Engine([engine, taskId = req.TaskID, runId = req.RunID, state = std::move(**result), taskError]() mutable {
      engine->OnTaskFinished(taskId, runId, std::move(state), taskError);
    });
  } catch (const std::exception& e) {
    utils::Logf("[OnFinish] ⚠️ Panic detected: %s", utils::QuoteCut(e.what()));
    // The extension waits for an answer to its report; a silent failure
    // would leave it waiting for ever.
    if (!messageId.empty())
      replyToClient(clientId, messageId, "error", std::nullopt,
                    utils::Format("task_finish processing failed: %s", e.what()));
  }
}

void MessageRouter::OnTaskCompleted(const std::string& clientId, std::string_view raw, const Json& msg) {
  StepUpdate(clientId, raw, msg);

  std::string taskId, runId, status, error;
  Json state, output;
  JsonReader r(msg, "task_completed");
  r.Field("taskId", taskId).Field("runId", runId).AnyObject("state", state).AnyObject("output", output);
  r.Field("status", status).Field("error", error);
  if (!r.Done()) return DefaultHandling(clientId, raw);
  std::string taskError = TaskFailure(status, error, state);

  utils::Logf("[TaskCompleted] Task overall completion - TaskID: %s, RunID: %s", taskId, runId);
  if (auto* dc = s_.debugCoordinator; dc && !taskId.empty()) {
    utils::Logf("[TaskCompleted] Notifying DebugCoordinator of task completion: %s", taskId);
    model::DebugSignal sig;
    sig.Type = "task_status";
    sig.TaskID = taskId;
    // An agent debugging the task must learn that it failed, and why.
    sig.Status = model::Format(taskError.empty() ? model::RunStatus::kCompleted : model::RunStatus::kFailed);
    sig.Error = taskError;
    DebugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable { dc->Notify(taskId, std::move(sig)); });
  }
  Json merged = state.is_object() ? std::move(state) : Json::object();
  if (output.is_object())
    for (auto it = output.begin(); it != output.end(); ++it) merged[it.key()] = it.value();
  if (s_.workflowEngine && !runId.empty()) {
    utils::Logf("[TaskCompleted] Triggering WorkflowEngine.OnTaskFinished for %s", taskId);
    auto* engine = s_.workflowEngine;
    workers_.Engine([engine, taskId, runId, merged = std::move(merged), taskError]() mutable {
      engine->OnTaskFinished(taskId, runId, std::move(merged), taskError);
    });
  }
}

// ---- recording ----

void MessageRouter::OnRecord(const std::string& clientId, const Json& msg) {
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
  const std::string serialized = utils::DumpJson(utils::SortedKeys(obj));
  emitDesktopEvent("record-processing", Json(utils::DumpJson(Json{{"sessionId", sessionId},
                                                                  {"message", "Recording step received, processing..."},
                                                                  {"details", serialized}})));
  workers_.Blocking(clientId, Carry([this, sessionId, serialized]() mutable {
                      auto r = s_.recorder ? s_.recorder->HandleRecordedAction(std::move(serialized))
                                           : utils::Fail("recorder service not initialized");
                      if (r) return;
                      utils::Logf("[Recording] ❌ Processing failed: %v", r.error());
                      emitDesktopEvent("record-processed",
                                       Json(utils::DumpJson(Json{{"status", "error"},
                                                                 {"message", "Recording step processing failed"},
                                                                 {"sessionId", sessionId},
                                                                 {"details", r.error().What()}})));
                    }));
}

void MessageRouter::OnStopRecordRequest(std::string_view raw, const Json& msg) {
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

void MessageRouter::OnSaveFile(const std::string& clientId, std::string_view raw, const Json& msg, bool downloaded) {
  std::string messageId, taskId, stepId, data, subdir, sourcePath, fileName;
  JsonReader r(msg, downloaded ? "save_downloaded_file" : "save_file");
  r.Field("messageId", messageId).Field("taskId", taskId).Field("fileName", fileName);
  if (downloaded)
    r.Field("subdir", subdir).Field("sourcePath", sourcePath);
  else
    r.Field("stepId", stepId).Field("data", data);
  if (!r.Done()) {
    ReplyUnreadable(clientId, msg, downloaded ? "save_downloaded_file" : "save_file", r.Done().error());
    return DefaultHandling(clientId, raw);
  }

  workers_.Blocking(clientId, Carry([this, clientId, msg, messageId, taskId, stepId, downloaded] {
                      utils::Result<Json> out;
                      if (downloaded) {
                        utils::Logf("[WS] Migrating downloaded file for task %s...", taskId);
                        out = s_.files ? s_.files->MigrateDownloadedFile(msg)
                                       : utils::Fail("file service not initialized");
                      } else {
                        utils::Logf("[WS] Saving file for task %s step %s...", taskId, stepId);
                        out = s_.files ? s_.files->SaveFile(msg) : utils::Fail("file service not initialized");
                      }
                      if (out)
                        replyToClient(clientId, messageId, "success", std::move(*out), "");
                      else
                        replyToClient(clientId, messageId, "error", std::nullopt, out.error().What());
                    }),
                    [this, clientId, messageId] { refuse(clientId, messageId); });
}

// ---- clipboard ----

void MessageRouter::OnGetClipboard(const std::string& clientId, const Json& msg) {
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

void MessageRouter::OnCopyText(const Json& msg) {
  std::string text;
  JsonReader r(msg, "copy_text_to_system");
  r.Field("text", text);
  if (!r.Done()) return;
  auto set = s_.clipboard ? s_.clipboard->SetClipboard(text) : utils::Fail("clipboard not initialized");
  if (!set) utils::Logf("[WS] Failed to set clipboard: %v", set.error());
}

void MessageRouter::OnCopyFile(const std::string& clientId, const Json& msg) {
  std::string messageId, filePath, approvalToken;
  std::vector<std::string> filePaths;
  JsonReader r(msg, "copy_file_to_system");
  r.Field("messageId", messageId).Field("filePath", filePath).Field("filePaths", filePaths);
  r.Field("approvalToken", approvalToken);
  if (!r.Done()) return ReplyUnreadable(clientId, msg, "copy_file_to_system", r.Done().error());

  std::vector<std::string> paths = !filePaths.empty()  ? filePaths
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
  if (!grant) grant = browser::NormalizeApprovalPath(path);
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

void MessageRouter::OnGetBlacklist(const std::string& clientId, std::string_view raw, const Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_blacklist");
  r.Field("messageId", messageId);
  if (!r.Done()) return DefaultHandling(clientId, raw);
  workers_.Blocking(clientId, Carry([this, clientId, messageId] { fetchBlacklist(clientId, messageId); }),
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

void MessageRouter::OnGetConnectedClients(const std::string& clientId, const Json& msg) {
  std::string messageId;
  JsonReader r(msg, "get_connected_clients");
  r.Field("messageId", messageId);
  if (!r.Done()) messageId.clear();
  Json list = Json::array();
  for (const auto& c : s_.hub->GetClients()) list.push_back(ToJson(c));
  replyToClient(clientId, messageId, "success", std::move(list), "");
}

namespace {

utils::Result<void> ReadApprovalInput(const Json& msg, const char* type, std::string* messageId,
                                      LocalResourceApprovalRequestInput& in) {
  JsonReader r(msg, type);
  if (messageId) r.Field("messageId", *messageId);
  r.Field("operation", in.Operation).Field("filePath", in.FilePath).Field("taskId", in.TaskID);
  r.Field("runId", in.RunID).Field("stepId", in.StepID).Field("stepAction", in.StepAction);
  return r.Done();
}

}  // namespace

void MessageRouter::requestApproval(const std::string& clientId, const Json& msg) {
  std::string messageId;
  LocalResourceApprovalRequestInput in;
  if (auto read = ReadApprovalInput(msg, "request_local_resource_approval", &messageId, in); !read)
    return ReplyUnreadable(clientId, msg, "request_local_resource_approval", read.error());
  if (!s_.approvals) {
    utils::Log("[WS] Local resource approval service is not initialized");
    // Without an answer the extension's step would wait for ever.
    replyToClient(clientId, messageId, "error", std::nullopt, "local resource approval service is not initialized");
    return;
  }
  in.ClientID = clientId;
  {
    std::lock_guard lock(approvals_mu_);
    approval_clients_.insert(clientId);
  }
  // Holds no budget ticket: a person may take hours, and the client must
  // still be heard meanwhile (a cancellation, other reports).
  bool taken = workers_.Approval(
      clientId,
      [this, clientId, messageId, in] {
        utils::Result<LocalResourceApprovalGrant> grant = utils::Fail("local resource approval cancelled");
        bool closing;
        {
          std::lock_guard lock(approvals_mu_);
          closing = closing_;
        }
        if (!closing) grant = s_.approvals->RequestApproval(in);
        if (!grant) {
          replyToClient(clientId, messageId, "error", std::nullopt, grant.error().What());
        } else {
          replyToClient(clientId, messageId, "success",
                        Json{{"approvalToken", grant->ApprovalToken}, {"normalizedPath", grant->NormalizedPath}}, "");
        }
        std::lock_guard lock(approvals_mu_);
        approval_clients_.erase(approval_clients_.find(clientId));
        approvals_cv_.notify_all();
      },
      [this, clientId, messageId] { refuse(clientId, messageId); });
  if (!taken) {
    std::lock_guard lock(approvals_mu_);
    approval_clients_.erase(approval_clients_.find(clientId));
    approvals_cv_.notify_all();
  }
}

void MessageRouter::OnCancelApproval(const std::string& clientId, const Json& msg) {
  LocalResourceApprovalRequestInput in;
  if (!ReadApprovalInput(msg, "cancel_local_resource_approval", nullptr, in)) return;
  if (!s_.approvals) return;
  in.ClientID = clientId;
  (void)s_.approvals->CancelRequest(in);
}

// ---- lost runs ----

void MessageRouter::failLostExecution(const db::TaskExecution& exec, const std::string& status,
                                      const std::string& reason) {
  // No budget: the client may be long gone, and the reconciler's own pace
  // bounds these.
  post(exec.client_id, syntheticTaskStatus(status, reason, utils::Time::Now(), exec), nullptr);
  workers_.Flush(exec.client_id);
  if (!model::Is(status, model::RunStatus::kCompleted) && s_.workflowEngine) {
    auto* engine = s_.workflowEngine;
    workers_.Engine([engine, taskId = exec.task_id, runId = exec.run_id] { engine->OnTaskTerminated(taskId, runId); });
  }
}

}  // namespace browser
