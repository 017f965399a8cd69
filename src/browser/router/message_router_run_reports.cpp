// The message router's handlers of run reports: status, steps, pauses,
// finish and completion, and the runs the reconciler gave up on.
#include <utility>

#include "browser/reconciler/task_reconciler.h"
#include "browser/router/message_router.h"
#include "browser/router/router_steps.h"
#include "core/model/run_status.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/numeric.h"
#include "utils/time.h"

namespace browser {

using router_steps::Carry;
using router_steps::kPluginSource;
using router_steps::Text;
using utils::Json;
using utils::JsonReader;

namespace {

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

}  // namespace

void MessageRouter::OnTaskStatus(const std::string& clientId, std::string& raw, Json& msg) {
  StepUpdate(clientId, raw, msg);

  std::string taskId, runId, status, error;
  int64_t timestamp = 0;
  JsonReader r(msg, "task_status");
  r.Field("taskId", taskId).Field("runId", runId).Field("status", status).Field("error", error);
  r.Field("timestamp", timestamp);
  if (r.Done() && !taskId.empty()) {
    if (auto* dc = s_.debug_coordinator;
        dc && (model::Is(status, model::RunStatus::kRunning) || model::EndsTaskRun(status))) {
      model::DebugSignal sig;
      sig.type = "task_status";
      sig.source = kPluginSource;
      sig.task_id = taskId;
      sig.run_id = runId;
      sig.status = model::RecordedStatus::Parse(status);
      sig.error = error;
      // Within years 1..9999, which every time text can hold.
      if (timestamp > 0)
        sig.timestamp = utils::Time::FromUnixMillis(utils::Clamp64(timestamp, 1, 253402300799999)).Local();
      DebugLane(taskId, [dc, taskId, runId, status, sig = std::move(sig)]() mutable {
        if (model::Is(status, model::RunStatus::kRunning) && !runId.empty()) dc->NotifyStart(taskId, runId);
        dc->Notify(taskId, std::move(sig));
        if (!model::Is(status, model::RunStatus::kRunning)) dc->UnregisterTaskSession(taskId);
      });
    }
    // Past the user's limit, the oldest runs' step files go; the run's own
    // are the newest, also while they are still on their way.
    if (model::EndsTaskRun(status) && s_.files) {
      auto* files = s_.files;
      workers_.IoLane(taskId, [files, taskId, runId] { files->PruneRunFiles(taskId, runId); });
    }
    // The engine hears of a termination whether or not anyone debugs the
    // task: a workflow waiting on it must not wait for ever.
    if (model::Is(status, model::RunStatus::kTerminated) && s_.run_ends) {
      utils::Logf("[WS] Task %s terminated (RunID: %s). Notifying WorkflowEngine.", taskId, runId);
      auto* engine = s_.run_ends;
      workers_.Engine([engine, taskId, runId] { engine->OnTaskTerminated(taskId, runId); });
    }
  }
  LogReport(clientId, raw, &msg);
}

void MessageRouter::OnStepStart(const std::string& clientId, std::string& raw, Json& msg) {
  StepReport(clientId, raw, std::move(msg), "task_step_start");
}

void MessageRouter::OnStepComplete(const std::string& clientId, std::string& raw, Json& msg) {
  StepReport(clientId, raw, std::move(msg), "task_step_complete");
}

void MessageRouter::StepReport(const std::string& clientId, std::string& raw, Json&& msg, const std::string& type) {
  StepUpdate(clientId, raw, msg);

  if (auto* dc = s_.debug_coordinator) {
    model::DebugSignal sig;
    std::string status;
    JsonReader r(msg, type);
    r.Field("stepId", sig.step_id).Field("taskId", sig.task_id).Field("runId", sig.run_id);
    r.Field("status", status).Field("outputVar", sig.output_var).Field("error", sig.error);
    r.Any("outputValue", sig.value);
    if (r.Done()) {
      // Only the coordinator reads the debug details, often the bulk of a
      // report: they move over rather than being copied.
      if (auto it = msg.find("debugInfo"); it != msg.end()) sig.debug_info = std::move(*it);
      sig.type = type;
      sig.source = kPluginSource;
      // A started step is running, whatever the extension wrote.
      sig.status = type == "task_step_start" ? model::RunStatus::kRunning : model::RecordedStatus::Parse(status);
      const std::string taskId = sig.task_id;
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

void MessageRouter::OnStepProgress(const std::string&, std::string&, Json& msg) {
  auto* dc = s_.debug_coordinator;
  if (!dc) return;
  model::DebugSignal sig;
  JsonReader r(msg, "task_step_progress");
  r.Field("taskId", sig.task_id).Field("runId", sig.run_id).Field("stepId", sig.step_id);
  r.Field("completedCount", sig.completed_count).Field("totalCount", sig.total_count);
  r.Field("failedCount", sig.failed_count).Field("percent", sig.percent);
  if (!r.Done() || sig.task_id.empty()) return;
  sig.type = "task_step_progress";
  sig.source = kPluginSource;
  const std::string taskId = sig.task_id;
  DebugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable { dc->Notify(taskId, std::move(sig)); });
}

void MessageRouter::OnDebugPaused(const std::string& clientId, std::string& raw, Json& msg) {
  utils::Logf("[WS] ⏸️ Task paused - ClientID: %s, Message: %s", clientId, raw);
  StepUpdate(clientId, raw, msg);
  auto* dc = s_.debug_coordinator;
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
  sig.type = "task_debug_paused";
  sig.source = kPluginSource;
  sig.status = model::RunStatus::kPaused;
  sig.task_id = taskId;
  sig.run_id = runId;
  sig.step_id = pausedNodeId;
  DebugLane(taskId, [dc, taskId, runId, sig = std::move(sig)]() mutable {
    if (!runId.empty()) dc->NotifyStart(taskId, runId);
    dc->Notify(taskId, std::move(sig));
  });
}

void MessageRouter::OnTaskFinish(const std::string& clientId, std::string& raw, Json& msg) {
  StepUpdate(clientId, raw, msg);

  std::string messageId, status;
  finisher::FinishRequest req;
  Json state;
  auto read = [&]() -> utils::Result<void> {
    Json data;
    JsonReader r(msg, "task_finish");
    r.Field("messageId", messageId).Field("taskId", req.task_id).Field("runId", req.run_id).Field("status", status);
    r.AnyObject("state", state).Object("data", data);
    VELK_TRY(r.Done());
    JsonReader d(data, "task_finish.data");
    d.Field("aiProvider", req.ai_provider).Field("prompt", req.prompt).AnyObject("data", req.finish_data);
    d.Field("selectedMcps", req.selected_mcps).Field("outputVar", req.output_var);
    d.Field("errorAiProvider", req.error_ai_provider).Field("errorPrompt", req.error_prompt);
    d.Field("errorSelectedMcps", req.error_selected_mcps).Field("errorOutputVar", req.error_output_var);
    return d.Done();
  }();
  if (!read) {
    utils::Logf("[OnFinish] ❌ JSON parse failed: %v, raw message: %s", read.error(), raw);
    const std::string id = Text(msg, "messageId");
    if (!id.empty())
      ReplyToClient(clientId, id, "error", std::nullopt,
                    utils::Format("Failed to parse task_finish message: %v", read.error()));
    return;
  }
  std::string taskError = TaskFailure(status, "", state);
  req.status = model::RecordedStatus::Parse(status);
  if (!state.is_null()) req.state = std::move(state);
  if (req.finish_data.is_null()) req.finish_data = Json::object();

  workers_.Blocking(clientId, Carry([this, clientId, messageId, req = std::move(req), taskError]() mutable {
                      ProcessFinish(clientId, messageId, std::move(req), taskError);
                    }),
                    [this, clientId, messageId] { Refuse(clientId, messageId); });
}

void MessageRouter::ProcessFinish(const std::string& clientId, const std::string& messageId,
                                  finisher::FinishRequest req, const std::string& taskError) {
  try {
    utils::Result<std::optional<Json>> result =
        s_.finisher ? s_.finisher->ProcessFinish(req) : utils::Fail("finisher not initialized");
    if (auto* dc = s_.debug_coordinator; dc && !req.task_id.empty()) {
      // After the task's earlier signals, so its status is theirs.
      std::optional<std::string> failure;
      if (!result) failure = result.error().What();
      DebugLane(req.task_id, [dc, taskId = req.task_id, runId = req.run_id, failure] {
        auto st = dc->GetTaskStatus(taskId);
        if (st && model::EndsTaskRun(st->status)) {
          dc->UnregisterTaskSession(taskId);
        } else if (failure) {
          dc->Notify(taskId, model::NewTaskStatusSignal(taskId, runId, model::RunStatus::kFailed, *failure));
          dc->UnregisterTaskSession(taskId);
        }
      });
    }
    if (!result) {
      utils::Logf("[OnFinish] ❌ Processing failed: %v", result.error());
      if (!messageId.empty()) ReplyToClient(clientId, messageId, "error", std::nullopt, result.error().What());
      return;
    }
    if (!messageId.empty()) ReplyToClient(clientId, messageId, "success", result->value_or(Json(nullptr)), "");
    if (!*result) return;
    if (!s_.run_ends) {
      utils::Log("[WS] ⚠️ WorkflowEngine not available for chaining");
      return;
    }
    if (req.run_id.empty()) return;  // the engine only follows runs it started, which all have ids
    auto* engine = s_.run_ends;
    workers_.Engine([engine, taskId = req.task_id, runId = req.run_id, state = std::move(**result),
                     taskError]() mutable { engine->OnTaskFinished(taskId, runId, std::move(state), taskError); });
  } catch (const std::exception& e) {
    utils::Logf("[OnFinish] ⚠️ Panic detected: %s", utils::QuoteCut(e.what()));
    // The extension waits for an answer to its report; a silent failure
    // would leave it waiting for ever.
    if (!messageId.empty())
      ReplyToClient(clientId, messageId, "error", std::nullopt,
                    utils::Format("task_finish processing failed: %s", e.what()));
  }
}

void MessageRouter::OnTaskCompleted(const std::string& clientId, std::string& raw, Json& msg) {
  StepUpdate(clientId, raw, msg);

  std::string taskId, runId, status, error;
  Json state, output;
  JsonReader r(msg, "task_completed");
  r.Field("taskId", taskId).Field("runId", runId).AnyObject("state", state).AnyObject("output", output);
  r.Field("status", status).Field("error", error);
  if (!r.Done()) return DefaultHandling(clientId, raw);
  std::string taskError = TaskFailure(status, error, state);

  utils::Logf("[TaskCompleted] Task overall completion - TaskID: %s, RunID: %s", taskId, runId);
  if (auto* dc = s_.debug_coordinator; dc && !taskId.empty()) {
    utils::Logf("[TaskCompleted] Notifying DebugCoordinator of task completion: %s", taskId);
    // An agent debugging the task must learn that it failed, and why.
    model::DebugSignal sig = model::NewTaskFinishedSignal(
        taskId, taskError.empty() ? model::RunStatus::kCompleted : model::RunStatus::kFailed, taskError);
    DebugLane(taskId, [dc, taskId, sig = std::move(sig)]() mutable { dc->Notify(taskId, std::move(sig)); });
  }
  Json merged = state.is_object() ? std::move(state) : Json::object();
  if (output.is_object())
    for (auto it = output.begin(); it != output.end(); ++it) merged[it.key()] = it.value();
  if (s_.run_ends && !runId.empty()) {
    utils::Logf("[TaskCompleted] Triggering WorkflowEngine.OnTaskFinished for %s", taskId);
    auto* engine = s_.run_ends;
    workers_.Engine([engine, taskId, runId, merged = std::move(merged), taskError]() mutable {
      engine->OnTaskFinished(taskId, runId, std::move(merged), taskError);
    });
  }
}

void MessageRouter::FailLostExecution(const db::TaskExecution& exec, model::RunStatus status,
                                      const model::RunError& reason) {
  // No budget: the client may be long gone, and the reconciler's own pace
  // bounds these.
  Post(exec.client_id, SyntheticTaskStatus(status, reason, utils::Time::Now(), exec), nullptr);
  workers_.Flush(exec.client_id);
  if (status == model::RunStatus::kCompleted || !s_.run_ends) return;
  // Only a stop reads as one: a run its browser lost failed, and its
  // workflow fails for the same reason.
  auto* engine = s_.run_ends;
  if (status == model::RunStatus::kTerminated)
    workers_.Engine([engine, taskId = exec.task_id, runId = exec.run_id] { engine->OnTaskTerminated(taskId, runId); });
  else
    workers_.Engine(
        [engine, taskId = exec.task_id, runId = exec.run_id, reason] { engine->OnTaskLost(taskId, runId, reason); });
}

}  // namespace browser
