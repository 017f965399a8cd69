/*
 * Lets an agent debug a workflow through tools, by joining two flows: handlers that pass commands
 * to the debug service, and bus listeners that turn engine events into DebugSignals. A run is
 * registered with the coordinator before the engine starts, then waits for the start that the
 * listeners report. Step and node signals go to the coordinator first and then to the step call
 * waiting on that workflow and node, if there is one. Polling reads the workflow's events file
 * instead, with a kept cursor per path. Waiters and cursors have a mutex each, since handlers and
 * listeners can touch them at the same time.
 */
#include "mcp/tools/workflow_debug_tools.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "core/model/run_status.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace mcp {

using utils::Json;

// Each row pairs the schema an agent sees with a handler bound to the plain `this`, so the object
// must outlive the rows it gave out. The flag that closes each argument marks it as required; the
// handlers check those arguments again themselves, so a change here needs the matching
// VELK_WF_REQUIRED there.
std::vector<ToolRow> WorkflowDebugTools::Rows() {
  // The group lives for the whole process (its listener holds it too).
  return {
      {{"workflow_debug_run",
        "Start a debugging session for an RPA workflow. Creates a debug session and starts the workflow execution "
        "with breakpoints.",
        {{"workflow_id", "string", "The unique identifier of the workflow to debug.", true},
         {"breakpoints", "string",
          "A JSON array of node IDs where execution should pause. Example: '[\"node_1\", \"node_2\"]'.", false},
         {"inputs", "string", "Optional JSON object containing initial input variables for the workflow.", false}}},
       BindTool(this, &WorkflowDebugTools::HandleDebugRun)},
      {{"workflow_debug_run_resume",
        "Resume execution of a paused workflow debug session. The workflow will continue until the next breakpoint "
        "or completion.",
        {{"session_id", "string", "The debug session ID returned from workflow_debug_run.", true},
         {"node_id", "string", "Optional node ID to resume. If empty, resumes all paused nodes.", false}}},
       BindTool(this, &WorkflowDebugTools::HandleDebugResume)},
      {{"workflow_debug_step",
        "Execute exactly one step in the workflow (Step Into). The execution will pause at the next node.",
        {{"session_id", "string", "The debug session ID.", true},
         {"node_id", "string", "Optional node ID to step from.", false},
         {"timeout", "number", "Timeout in seconds (default 30)", false}}},
       BindTool(this, &WorkflowDebugTools::HandleDebugStep)},
      {{"workflow_debug_step_over",
        "Execute the next step as a single unit (Step Over). If the step is a sub-process, it executes completely "
        "without pausing inside.",
        {{"session_id", "string", "The debug session ID.", true},
         {"node_id", "string", "Optional node ID to step over from.", false},
         {"timeout", "number", "Timeout in seconds (default 30)", false}}},
       BindTool(this, &WorkflowDebugTools::HandleDebugStepOver)},
      {{"workflow_debug_stop",
        "Terminate the current debugging session and stop workflow execution immediately.",
        {{"session_id", "string", "The debug session ID to stop.", true}}},
       BindTool(this, &WorkflowDebugTools::HandleDebugStop)},
      {{"workflow_debug_pause",
        "Request to pause the workflow execution at the next node.",
        {{"session_id", "string", "The debug session ID to pause.", true}}},
       BindTool(this, &WorkflowDebugTools::HandleDebugPause)},
      {{"workflow_debug_update_breakpoints",
        "Update the breakpoints for a running debug session.",
        {{"session_id", "string", "The debug session ID.", true},
         {"breakpoints", "string", "A JSON array of node IDs for new breakpoints. Example: '[\"node_1\", \"node_3\"]'.",
          true}}},
       BindTool(this, &WorkflowDebugTools::HandleUpdateBreakpoints)},
      {{"workflow_debug_get_session",
        "Get the current status of a workflow debug session.",
        {{"workflow_id", "string", "The workflow ID to get the active debug session for.", true}}},
       BindTool(this, &WorkflowDebugTools::HandleGetSession)},
      {{"workflow_debug_get_events",
        "Poll for new debug events (log entries) for a workflow task. **Use this ONLY when MCP Sampling is "
        "unavailable.** Supports long-polling to reduce chattiness.",
        {{"workflow_id", "string", "The unique identifier of the debug session workflow.", true},
         {"session_id", "string", "Optional debug session ID to scope events to a specific workflow debug session.",
          false},
         {"since_line", "string",
          "The line number index to read from (0-based). Pass the 'lastLine' value from the previous response to get "
          "only new events.",
          false},
         {"wait_seconds", "number",
          "Max seconds to wait for new events if none are immediately available (Long Polling). Recommended: 10-30s. "
          "Maximum: 60s.",
          false}}},
       BindTool(this, &WorkflowDebugTools::HandleWorkflowDebugGetEvents)},
      {{"workflow_backup",
        "Backup workflow data to a local file. Returns the backup filename.",
        {{"workflow_id", "string", "The unique identifier of the workflow to backup.", true}}},
       BindTool(this, &WorkflowDebugTools::HandleBackupWorkflow)},
      {{"workflow_restore",
        "Restore workflow data from a local backup file.",
        {{"workflow_id", "string", "The unique identifier of the workflow to restore.", true},
         {"filename", "string", "The backup filename to restore from (e.g., 1709876543210.json).", true}}},
       BindTool(this, &WorkflowDebugTools::HandleRestoreWorkflow)},
  };
}

namespace {

// A payload member that is a text; anything else reads as empty.
std::string TextOf(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A breakpoint list: the text of a JSON array of node ids (null: none).
utils::Result<std::vector<std::string>> ParseBreakpoints(const std::string& text) {
  // The text "null" and the text "[]" both give an empty list, while an object or a number fails
  // with a type error. Duplicate and empty ids are passed on as they came.
  auto parsed = utils::ParseJson(text);
  if (!parsed) return utils::Fail(parsed.error());
  std::vector<std::string> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return utils::Fail(utils::TypeMismatch(*parsed, "an array of node ids"));
  // One bad element fails the whole list, so callers don't act on half a set: for ["a", 5] the
  // first pass stores "a", the second fails with an error that names [1].
  for (size_t i = 0; i < parsed->size(); ++i) {
    const utils::Json& v = (*parsed)[i];
    if (!v.is_string()) return utils::Fail(utils::TypeMismatch(utils::Format("[%d]", i), v, "a node id string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// parseWorkflowOptionalJSONObject: none (null) or an object.
utils::Result<Json> OptionalObject(const Json& args, const char* name) {
  // None can be said by leaving the member out, by a JSON null or by a blank text. The text "null"
  // is different: DecodeObjectText lets it through as null and the last check turns it down, so
  // inputs: null is accepted and inputs: "null" is not.
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return Json();
  if (it->is_object()) return *it;
  if (!it->is_string()) return utils::Fail(utils::Format("%s must be a JSON object or JSON string", name));
  const auto& text = it->get_ref<const std::string&>();
  if (IsBlank(text)) return Json();
  auto decoded = DecodeObjectText(text);
  if (!decoded) return utils::Fail(utils::Format("%s must be valid JSON object: %v", name, decoded.error()));
  if (decoded->is_null()) return utils::Fail(utils::Format("%s must be a JSON object", name));
  return *decoded;
}

// The control answer: a compact map, keys in byte order.
CallToolResult Control(std::string action, std::string message, const std::string& session_id, Json extra = {}) {
  // Used for successful commands only, as failures leave the handlers through Err, hence the fixed
  // `success`. Extra members are merged last and would replace a base member of the same name; a
  // null `extra` adds nothing. Sorting comes after the merge so that the extra keys take their
  // place in the order too.
  Json j = {
      {"action", std::move(action)}, {"message", std::move(message)}, {"sessionId", session_id}, {"success", true}};
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) j[k] = v;
  return CallToolResult::Text(utils::DumpJson(utils::SortedKeys(j)));
}

// Both macros return from the function they stand in, so they fit only handlers that return a
// Result<CallToolResult>. This one goes first, so that arguments of the wrong kind are reported as
// such and not as a missing key.
#define VELK_WF_OBJECT(req) \
  if (!(req).arguments.is_object()) return Err("Arguments must be a JSON object")
// Declares `var` in the handler's own scope and expands to more than one statement, so it can't be
// the body of an if without braces. `key` must be a string literal, because the message is made by
// joining it with the text beside it.
#define VELK_WF_REQUIRED(var, req, key)                   \
  std::string var = RequiredString((req).arguments, key); \
  if (var.empty()) return Err(key " is required")

}  // namespace

// The stop words are folded here before the shared parser sees the rest: " Cancelled " is trimmed
// and lowered to "cancelled" and gives kTerminated. A word that the parser can't place may come
// back as no status, which MapWorkflowTerminalStatus accepts.
std::optional<model::RunStatus> ParseWorkflowEndWord(std::string_view word) {
  const std::string s = utils::Lower(utils::Trim(word));
  if (s == "stopped" || s == "canceled" || s == "cancelled") return model::RunStatus::kTerminated;
  return model::ParseRunStatus(s);
}

// A terminated, failed or succeeded status decides alone, even when an error text comes with it.
// Only a missing status, or one outside those groups, is settled by the error: none with "boom"
// gives kFailed, none with an empty error gives kCompleted. The result is therefore one of three
// end states, whatever the engine reported.
model::RunStatus MapWorkflowTerminalStatus(std::optional<model::RunStatus> status, std::string_view error) {
  using model::RunStatus;
  if (status == RunStatus::kTerminated) return RunStatus::kTerminated;
  if (status == RunStatus::kError || status == RunStatus::kFailed) return RunStatus::kFailed;
  if (status && model::IsSucceeded(*status)) return RunStatus::kCompleted;
  return error.empty() ? RunStatus::kCompleted : RunStatus::kFailed;
}

// The debug session's own two words are tested before the run-status parser, so their meaning here
// doesn't depend on what that parser makes of them. Idle counts as running because the session is
// still open.
model::RecordedStatus NormalizeWorkflowSessionStatus(std::string_view status) {
  using model::RunStatus;
  const std::string s = utils::Lower(utils::Trim(status));
  if (s == workflow::kDebugIdle) return RunStatus::kRunning;
  if (s == workflow::kDebugStopped) return RunStatus::kTerminated;
  if (const std::optional<RunStatus> parsed = model::ParseRunStatus(s)) switch (*parsed) {
      // A node's "success" is one step of a session that goes on.
      case RunStatus::kQueued:
      case RunStatus::kRunning:
      case RunStatus::kStarting:
      case RunStatus::kSuccess:
        return RunStatus::kRunning;
      case RunStatus::kError:
      case RunStatus::kFailed:
        return RunStatus::kFailed;
      case RunStatus::kPaused:
      case RunStatus::kCompleted:
      case RunStatus::kTerminated:
        return *parsed;
      case RunStatus::kPending:
        break;
    }
  // Reached by kPending, through the break above, and by words that the parser doesn't know. It
  // passes on the word as it was given, not the trimmed lower-case copy, and an empty one becomes
  // "unknown" so that the answer doesn't show a blank status.
  return model::RecordedStatus::Parse(status.empty() ? "unknown" : status);
}

// The time is rebuilt from its whole seconds with a zero fraction and its own offset, so the text
// keeps the zone but carries no part of a second. A zero time gives an empty text and not a date.
std::string FormatDebugTimestamp(const utils::Time& t) {
  if (t.IsZero()) return "";
  return utils::Time::FromUnix(t.UnixSeconds(), 0, t.OffsetSeconds()).Format();
}

// A blank filter hands the list back untouched. Otherwise the match is exact and the order is
// kept, so signals recorded while no session was active, which carry an empty session id, drop out
// as soon as a filter is set.
std::vector<model::DebugSignal> FilterEventsBySession(std::vector<model::DebugSignal> signals,
                                                      std::string_view session_id) {
  if (IsBlank(session_id)) return signals;
  std::vector<model::DebugSignal> out;
  for (auto& s : signals)
    if (s.session_id == session_id) out.push_back(std::move(s));
  return out;
}

// Subscribing needs a shared pointer to the finished object, so it happens here and not during
// construction. The subscribed callbacks hold copies of that pointer, which keeps the object alive
// for as long as the bus keeps the callbacks, even if the caller lets go of the returned one.
std::shared_ptr<WorkflowDebugTools> WorkflowDebugTools::New(WorkflowDebugToolsDeps deps) {
  std::shared_ptr<WorkflowDebugTools> self(new WorkflowDebugTools(std::move(deps)));
  self->StartEventListener(self);
  return self;
}

void WorkflowDebugTools::RegisterTools(ToolRegistrar& registrar) { AddTools(registrar, Rows()); }

// ---- session control ----

utils::Result<CallToolResult> WorkflowDebugTools::HandleDebugRun(const CallContext& ctx, const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(workflow_id, req, "workflow_id");
  // An absent or non-string value and an empty text all mean no breakpoints. A text that doesn't
  // parse ends the call, as do bad inputs and a bad id further down; all these checks come before
  // the first publish, so a refused call leaves no trace in the coordinator.
  std::vector<std::string> breakpoints;
  if (auto text = StringArg(req.arguments, "breakpoints"); text && !text->empty()) {
    auto list = ParseBreakpoints(*text);
    if (!list) return Err(utils::Format("Invalid breakpoints JSON: %v", list.error()));
    breakpoints = std::move(*list);
  }
  auto inputs = OptionalObject(req.arguments, "inputs");
  if (!inputs) return Err(inputs.error().What());
  // The id names the workflow's run folder.
  if (auto ok = utils::CheckPathElement("workflow id", workflow_id); !ok)
    return Err(utils::Format("Failed to start debug: %s", ok.error().What()));
  d_.logger->Logf("[WorkflowDebugTools] workflow_debug_run: starting workflow %s with breakpoints %v", workflow_id,
                  breakpoints);

  bus().Publish("mcp:workflow_debug_start", Json{{"workflowId", workflow_id}, {"breakpoints", breakpoints}});
  // Session and breakpoints are registered before the engine is started, because signals of the
  // first nodes can arrive while RunDebugWorkflow is still at work. `sampling` doesn't change the
  // run; it only picks the wording of the answer, which tells the agent whether to poll.
  const bool sampling = d_.coordinator->RegisterTaskSession(workflow_id, ctx.session);
  d_.coordinator->RegisterBreakpoints(workflow_id, breakpoints);
  // Clears what an earlier session of the same workflow left behind. The cursor has to go together
  // with the file, since the position it holds belongs to the old content. A failed reset is
  // logged and the run goes on.
  if (std::string path = d_.coordinator->GetEventsFilePath(workflow_id); !path.empty()) {
    ForgetEventsCursor(path);
    if (auto r = d_.coordinator->ResetEventsFile(workflow_id); !r)
      d_.logger->Logf("[WorkflowDebugTools] failed to reset events file for %s: %v", workflow_id, r.error());
  }

  workflow::RunDebugWorkflowResult started;
  if (d_.workflow_debug_service)
    started = d_.workflow_debug_service->RunDebugWorkflow(workflow_id, breakpoints, *inputs);
  else
    started.error = "WorkflowDebugService not initialized";
  // A start that failed takes back the registration made above, so the coordinator doesn't hold a
  // session for a run that didn't begin.
  if (!started.success) {
    d_.coordinator->UnregisterTaskSession(workflow_id);
    return Err(utils::Format("Failed to start debug: %s", started.error));
  }
  // This object listens to the same event name, so each of these also comes back through
  // OnNodeStatus and reaches the coordinator as a signal without a run id. They are sent only once
  // the start has succeeded.
  for (const auto& node : breakpoints)
    bus().Publish(
        "workflow:node_status",
        Json{{"nodeId", node}, {"status", workflow::kDebugIdle}, {"isBreakpoint", true}, {"workflowId", workflow_id}});

  // The run id comes from the listeners: OnStepUpdate or OnNodeStatus calls NotifyStart with it.
  // No start in time is not a failure, as the session already exists by now; the answer then
  // leaves out `runId` and its message reads "(RunID: )".
  std::string run_id;
  if (auto r = d_.coordinator->WaitForStart(workflow_id, d_.times.start, ctx.stop))
    run_id = *r;
  else
    d_.logger->Logf("[WorkflowDebugTools] Timeout waiting for workflow start: %v", r.error());

  Json answer = {{"sessionId", started.session_id}};
  if (!run_id.empty()) answer["runId"] = run_id;
  answer["message"] = sampling
                          ? utils::Format(
                                "Workflow debug session started (RunID: %s). You will receive updates via Sampling "
                                "messages.",
                                run_id)
                          : utils::Format(
                                "Workflow debug session started (RunID: %s). Sampling NOT available. Use "
                                "'workflow_debug_get_events' to poll for updates.",
                                run_id);
  return Ok(utils::DumpJsonIndent(answer));
}

// Goes through the same service call as Step, with "continue" as the command, but waits for
// nothing: the answer says that the command was accepted, not that a node has finished. An empty
// `node_id` is handed on as it is.
utils::Result<CallToolResult> WorkflowDebugTools::HandleDebugResume(const CallContext&, const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(session_id, req, "session_id");
  std::string node_id = StringArg(req.arguments, "node_id").value_or("");
  d_.logger->Logf("[WorkflowDebugTools] workflow_debug_run_resume: session=%s node=%s", session_id, node_id);
  workflow::ResumeDebugSessionResult r;
  if (d_.workflow_debug_service) r = d_.workflow_debug_service->ResumeDebugSession(session_id, "continue", node_id);
  if (!r.success) return Err(utils::Format("Failed to resume debug session: %s", r.error));
  return Control("resume", "Debug session resumed", session_id);
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleDebugStep(const CallContext& ctx, const CallToolRequest& req) {
  return Step(ctx, req, false);
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleDebugStepOver(const CallContext& ctx,
                                                                      const CallToolRequest& req) {
  return Step(ctx, req, true);
}

// Body of both step tools; `over` picks the command and the wording. An accepted step has three
// possible answers: sent, when there is no known node to wait for; sent with a timeout, when no
// end was seen; and executed, with `stepResult` holding the node's own outcome, error included.
utils::Result<CallToolResult> WorkflowDebugTools::Step(const CallContext& ctx, const CallToolRequest& req, bool over) {
  const char* name = over ? "workflow_debug_step_over" : "workflow_debug_step";
  const char* label = over ? "Step Over" : "Step";
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(session_id, req, "session_id");
  std::string node_id = StringArg(req.arguments, "node_id").value_or("");
  // Accepts a number or a text. With a default of 30 and a maximum of 120, say, "45" gives 45, a
  // missing value, 0 or -1 gives 30, and 500 gives 120. The upper limit is applied last, so it
  // also holds for the default.
  int64_t timeout = LooseInt(req.arguments, "timeout", d_.times.step_default.count());
  if (timeout <= 0) timeout = d_.times.step_default.count();
  timeout = std::min<int64_t>(timeout, d_.times.step_max.count());
  d_.logger->Logf("[WorkflowDebugTools] %s: session=%s node=%s timeout=%d", name, session_id, node_id, timeout);

  std::string workflow_id;
  if (d_.workflow_debug_service) {
    // Node ends are reported by workflow and node, not by session, so both ids are needed before a
    // wait is possible. When the caller names no node, the first paused one is taken, and it is
    // then also the node named in the command. If either id stays empty the step is still sent,
    // just not waited for.
    if (auto session = d_.workflow_debug_service->GetSession(session_id)) {
      workflow_id = session->WorkflowID();
      if (node_id.empty()) {
        node_id = d_.workflow_debug_service->GetFirstPausedNodeID(session_id);
        if (!node_id.empty()) d_.logger->Logf("[WorkflowDebugTools] Auto-detected paused node: %s", node_id);
      }
    }
  }
  // The waiter is in place before the run is released, so a quick node
  // end is not missed; on every way out only our own waiter is removed.
  Waiter waiter;
  std::string key;
  if (!workflow_id.empty() && !node_id.empty()) {
    key = workflow_id + ":" + node_id;
    // Room for one signal lets the listener leave its result even if the node ends before this
    // thread begins to receive.
    waiter = std::make_shared<Chan<model::DebugSignal>>(1);
    std::lock_guard lock(waiters_mu_);
    // Keyed the way ReleaseStepWaiter looks it up: workflow wf1 and node n2 give "wf1:n2". A later
    // step on the same node overwrites the entry, which is why drop_waiter compares the pointers
    // before it erases.
    step_waiters_[key] = waiter;
  }
  auto drop_waiter = [&] {
    if (!waiter) return;
    std::lock_guard lock(waiters_mu_);
    if (auto it = step_waiters_.find(key); it != step_waiters_.end() && it->second == waiter) step_waiters_.erase(it);
  };

  workflow::ResumeDebugSessionResult r;
  if (d_.workflow_debug_service)
    r = d_.workflow_debug_service->ResumeDebugSession(session_id, over ? "step_over" : "step", node_id);
  if (!r.success) {
    drop_waiter();
    return Err(
        utils::Format(over ? "Failed to step over debug session: %s" : "Failed to step debug session: %s", r.error));
  }
  const char* action = over ? "step_over" : "step";
  if (!waiter) return Control(action, utils::Format("%s command sent", label), session_id);
  // The time runs from the moment the command was accepted, on the steady clock, so a change of
  // the system time doesn't stretch or cut the wait. An end without a signal is answered as a
  // timeout and not as an error, because the step itself was already sent.
  auto signal = waiter->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(timeout), ctx.stop);
  drop_waiter();
  if (!signal) return Control(action, utils::Format("%s command sent (timeout waiting for result)", label), session_id);
  // `output` is the whole event payload, as the listeners store it in `debug_info`, not a single
  // output value of the node.
  Json result = {{"error", signal->error},
                 {"output", signal->debug_info},
                 {"status", signal->status},
                 {"stepId", signal->step_id}};
  return Control(action, utils::Format("%s executed successfully", label), session_id, Json{{"stepResult", result}});
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleDebugStop(const CallContext&, const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(session_id, req, "session_id");
  d_.logger->Logf("[WorkflowDebugTools] workflow_debug_stop: session=%s", session_id);
  // The coordinator's registration is not touched here. OnExecutionCompleted removes it when the
  // engine publishes the end of the run, after the last signal has been passed on.
  workflow::ResumeDebugSessionResult r;
  if (d_.workflow_debug_service) r = d_.workflow_debug_service->StopDebugSession(session_id);
  if (!r.success) return Err(utils::Format("Failed to stop debug session: %s", r.error));
  return Control("stop", "Debug session stopped", session_id);
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleDebugPause(const CallContext&, const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(session_id, req, "session_id");
  d_.logger->Logf("[WorkflowDebugTools] workflow_debug_pause: session=%s", session_id);
  // The preset failure stands when there is no debug service; otherwise the service's result
  // replaces it whole. Success means that the request was taken, and the pause itself shows up
  // later as an event or in the session's status.
  workflow::ResumeDebugSessionResult r{false, "DebugManager not initialized"};
  if (d_.workflow_debug_service) r = d_.workflow_debug_service->PauseDebugSession(session_id);
  if (!r.success) return Err(utils::Format("Failed to pause debug session: %s", r.error));
  return Control("pause", "Pause request sent", session_id);
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleUpdateBreakpoints(const CallContext&,
                                                                          const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(session_id, req, "session_id");
  VELK_WF_REQUIRED(text, req, "breakpoints");
  auto list = ParseBreakpoints(text);
  if (!list) return Err(utils::Format("Invalid breakpoints JSON: %v", list.error()));
  d_.logger->Logf("[WorkflowDebugTools] workflow_debug_update_breakpoints: session=%s breakpoints=%v", session_id,
                  *list);
  workflow::ResumeDebugSessionResult r{false, "DebugManager not initialized"};
  if (d_.workflow_debug_service) r = d_.workflow_debug_service->UpdateBreakpoints(session_id, *list);
  if (!r.success) return Err(utils::Format("Failed to update breakpoints: %s", r.error));
  // Needs no null check on the service: without one, `r` is still the preset failure and the
  // handler has already returned. The coordinator gets the list only after the service has
  // accepted it, and since it keeps breakpoints by workflow, the session is looked up for its
  // workflow id.
  if (auto session = d_.workflow_debug_service->GetSession(session_id); session && !session->WorkflowID().empty())
    d_.coordinator->RegisterBreakpoints(session->WorkflowID(), *list);
  // The new list replaces the old one in the coordinator's registration, so "[]" is a valid call
  // and is answered with a count of 0.
  return Control("update_breakpoints", utils::Format("Breakpoints updated: %d breakpoints set", list->size()),
                 session_id, Json{{"count", list->size()}});
}

// ---- inspection and backups ----

utils::Result<CallToolResult> WorkflowDebugTools::HandleGetSession(const CallContext&, const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(workflow_id, req, "workflow_id");
  d_.logger->Logf("[WorkflowDebugTools] workflow_debug_get_session: workflow=%s", workflow_id);

  // Two sources are joined: the coordinator's last snapshot and the engine's active session.
  // Either one is enough for an answer, and the tool fails only when both are missing.
  auto snapshot = d_.coordinator->GetTaskStatusSnapshot(workflow_id);
  auto session = d_.workflow_debug_service ? d_.workflow_debug_service->GetActiveSession(workflow_id) : nullptr;
  if (!snapshot && !session) return Err("No active or recent debug session found for this workflow");

  std::string session_id, engine_status, paused_node;
  // Becomes a list with the first push, so `breakpoints` is null in the answer when there is no
  // session or the session has none.
  Json breakpoints;
  if (session) {
    session_id = session->SessionID();
    engine_status = session->Status();
    for (auto& b : session->Breakpoints()) breakpoints.push_back(b);
    paused_node = session->GetFirstPausedNodeID();
  }

  Json answer;
  if (snapshot) {
    answer["runId"] = snapshot->run_id;
    std::string status(snapshot->status.Word());
    if (session) {
      // The engine's word is the starting point and gives way in one case only. Engine "running"
      // with snapshot "paused" answers "paused"; engine "paused" with snapshot "running" stays
      // "paused", because the engine doesn't count as running there.
      status = engine_status;
      // The coordinator knows of pauses and ends the engine session may not
      // show yet.
      if (NormalizeWorkflowSessionStatus(engine_status) == model::RunStatus::kRunning &&
          NormalizeWorkflowSessionStatus(snapshot->status.Word()) != model::RunStatus::kRunning)
        status = snapshot->status.Word();
    }
    answer["status"] = status;
    answer["dataSource"] = snapshot->data_source;
    answer["updatedAt"] = FormatDebugTimestamp(snapshot->updated_at);
    // With a session, the node is the engine's first paused one and may be empty. Without one, the
    // step id of the snapshot is given in its place.
    answer["pausedNodeId"] = session ? paused_node : snapshot->step_id;
  } else {
    answer["runId"] = "";
    answer["updatedAt"] = "";
    answer["dataSource"] = "debug_manager/active_session";
    answer["status"] = engine_status;
    answer["pausedNodeId"] = paused_node;
  }
  answer["sessionId"] = session_id;
  answer["sessionActive"] = session != nullptr;
  answer["breakpoints"] = std::move(breakpoints);
  answer["samplingSupported"] = d_.coordinator->IsSamplingSupported(workflow_id);
  answer["workflowId"] = workflow_id;
  // Read back from the answer so that it follows the status chosen above, whichever source that
  // came from. Both branches must therefore have set `status` to a string before this line.
  answer["normalizedStatus"] = NormalizeWorkflowSessionStatus(answer["status"].get<std::string>());
  return Ok(utils::DumpJsonIndent(utils::SortedKeys(answer)));
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleWorkflowDebugGetEvents(const CallContext& ctx,
                                                                               const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(workflow_id, req, "workflow_id");
  // The schema calls this a string, yet a JSON number works as well. "12" and 12 both give 12; a
  // missing or negative value starts at the beginning.
  const int64_t since = std::max<int64_t>(0, LooseInt(req.arguments, "since_line", 0));
  const std::string session_id = StringArg(req.arguments, "session_id").value_or("");
  d_.logger->Logf("[WorkflowDebugTools] events: workflow=%s session=%s since=%d", workflow_id, session_id, since);
  if (auto ok = utils::CheckPathElement("workflow id", workflow_id); !ok) return Err(ok.error().What());

  const std::string path = d_.coordinator->GetEventsFilePath(workflow_id);
  // No path has two readings. With sampling the events are pushed to the agent, so there is
  // nothing to poll and the answer is an Ok; without it the workflow has no events to offer, which
  // is an error.
  if (path.empty()) {
    if (d_.coordinator->IsSamplingSupported(workflow_id))
      return Ok("This workflow is using Sampling. Events are pushed automatically.");
    return Err("No events file found. Workflow may not be running in debug mode.");
  }
  // Taken before reading: an event appended after the read ends the wait.
  const uint64_t seen = d_.coordinator->EventMark(workflow_id);
  auto read = ReadEvents(path, since);
  if (!read) return Err(utils::Format("Failed to read events: %v", read.error()));
  auto events = FilterEventsBySession(std::move(read->events), session_id);

  // Zero, a missing value and a negative one all mean an answer at once; larger values are cut to
  // the configured maximum.
  const int64_t wait =
      std::clamp<int64_t>(LooseInt(req.arguments, "wait_seconds", 0), 0, d_.times.events_max_wait.count());
  // One wait at most, then a second read from the same `since`. The wait is for the workflow as a
  // whole, so an event of another session ends it too, and a filtered call can still come back
  // empty. The second read replaces the first, so the line and dropped counts below belong to it.
  if (events.empty() && wait > 0) {
    d_.coordinator->WaitForNewEvent(workflow_id, seen, std::chrono::seconds(wait), ctx.stop);
    read = ReadEvents(path, since);
    if (!read) return Err(utils::Format("Failed to read events after wait: %v", read.error()));
    events = FilterEventsBySession(std::move(read->events), session_id);
  }
  if (read->dropped > 0)
    d_.logger->Logf("[WorkflowDebugTools] events: dropped %d lines without an event in %s", read->dropped, path);

  // No filter and nothing read answers null; a filter always a list.
  Json list = IsBlank(session_id) ? Json() : Json::array();
  for (const auto& e : events) list.push_back(ToJson(e));
  // `lastLine` comes from the read and `count` from the filtered list, so the two needn't move
  // together. Passing `lastLine` back as `since_line` also moves past the events that the filter
  // left out.
  Json answer = {{"events", std::move(list)}, {"lastLine", read->line_count}, {"count", events.size()}};
  // Lines read past that hold no event (too long, or unreadable) are said.
  if (read->dropped > 0) answer["droppedCount"] = read->dropped;
  return Ok(utils::DumpJsonIndent(answer));
}

// The cursor is copied out under the lock, used without it and stored back under it, so a slow
// read of one file doesn't hold up polls of others. When two polls of the same path overlap, each
// works on its own copy and the later one to finish leaves its cursor. A failed read leaves the
// stored cursor as it was.
utils::Result<EventsRead> WorkflowDebugTools::ReadEvents(const std::string& path, int64_t since) {
  EventsFileCursor cursor;
  {
    std::lock_guard lock(cursors_mu_);
    if (auto it = cursors_.find(path); it != cursors_.end()) cursor = it->second;
  }
  auto read = ReadEventsFile(path, {since, 0, BlankLines::kSkipped}, &cursor);
  if (read) {
    // One cursor per polled workflow; agents may name any number of them.
    constexpr size_t kMaxCursors = 64;
    std::lock_guard lock(cursors_mu_);
    // With 64 cursors held, a new path pushes out whichever entry stands first in the map, not the
    // one unused for longest. The workflow that loses its cursor begins with a fresh one at its
    // next poll, and `since` is still passed with it. A path already in the map pushes nothing
    // out.
    if (cursors_.size() >= kMaxCursors && !cursors_.contains(path)) cursors_.erase(cursors_.begin());
    cursors_[path] = std::move(cursor);
  }
  return read;
}

// HandleDebugRun calls this just before it resets the file. A path that was never polled has no
// entry, and the erase then does nothing.
void WorkflowDebugTools::ForgetEventsCursor(const std::string& path) {
  std::lock_guard lock(cursors_mu_);
  cursors_.erase(path);
}

// Depends on the workflow service and not on the debug service, so it needs no debug session. The
// answer is the bare backup name and no JSON, ready to be given to workflow_restore as `filename`.
utils::Result<CallToolResult> WorkflowDebugTools::HandleBackupWorkflow(const CallContext&, const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(workflow_id, req, "workflow_id");
  d_.logger->Logf("[WorkflowDebugTools] workflow_backup: backing up workflow %s", workflow_id);
  if (!d_.workflow_service) return Err("WorkflowService is not initialized");
  auto name = d_.workflow_service->BackupWorkflow(workflow_id, "");
  if (!name) {
    d_.logger->Logf("[WorkflowDebugTools] workflow_backup failed: %v", name.error());
    return Err(utils::Format("Failed to backup workflow: %v", name.error()));
  }
  d_.logger->Logf("[WorkflowDebugTools] workflow_backup success: %s", *name);
  return Ok(*name);
}

utils::Result<CallToolResult> WorkflowDebugTools::HandleRestoreWorkflow(const CallContext&,
                                                                        const CallToolRequest& req) {
  VELK_WF_OBJECT(req);
  VELK_WF_REQUIRED(workflow_id, req, "workflow_id");
  VELK_WF_REQUIRED(filename, req, "filename");
  d_.logger->Logf("[WorkflowDebugTools] workflow_restore: restoring workflow %s from %s", workflow_id, filename);
  if (!d_.workflow_service) return Err("WorkflowService is not initialized");
  // The error is both logged and returned, so the agent sees the service's own reason. A success
  // is answered as plain text with the file name that was asked for.
  if (auto r = d_.workflow_service->RestoreWorkflow(workflow_id, filename); !r) {
    d_.logger->Logf("[WorkflowDebugTools] workflow_restore failed: %v", r.error());
    return Err(utils::Format("Failed to restore workflow: %v", r.error()));
  }
  d_.logger->Log("[WorkflowDebugTools] workflow_restore success");
  return Ok(utils::Format("Workflow restored from %s", filename));
}

// ---- the engine event listener ----

void WorkflowDebugTools::StartEventListener(const std::shared_ptr<WorkflowDebugTools>& self) {
  // In the order published, so the events files tell the run as it went.
  const std::string seq = "workflow-debug-tools";
  // The three subscriptions share one sequence name, so the end of a run is handled after the node
  // events published before it. Under separate names, OnExecutionCompleted could unregister the
  // session while step signals were still on their way.
  bus().SubscribeInOrder("step-update", seq, [self](const Json& p) { self->OnStepUpdate(p); });
  bus().SubscribeInOrder("workflow:node_status", seq, [self](const Json& p) { self->OnNodeStatus(p); });
  bus().SubscribeInOrder("workflow:execution_completed", seq, [self](const Json& p) { self->OnExecutionCompleted(p); });
}

// Asked while an event is being handled, so the id is that of the session active at that moment.
// Without a service or a session it is empty, and the signal then carries no session.
std::string WorkflowDebugTools::GetActiveWorkflowSessionID(const std::string& workflow_id) const {
  if (!d_.workflow_debug_service) return "";
  auto session = d_.workflow_debug_service->GetActiveSession(workflow_id);
  return session ? session->SessionID() : "";
}

// Called from both node listeners for every signal they build. Only one that ends a node's run may
// go on, since a start or progress signal would make the step call answer too early; a signal
// without a step id can't match a key.
void WorkflowDebugTools::ReleaseStepWaiter(const std::string& workflow_id, const model::DebugSignal& signal) {
  if (signal.step_id.empty() || !model::EndsNodeRun(signal.status)) return;
  // The pointer is copied under the lock and used after it is released. The copy keeps the channel
  // alive if the step call times out and drops its entry in between. Nothing is erased here, as
  // the step call removes its own entry.
  Waiter waiter;
  {
    std::lock_guard lock(waiters_mu_);
    if (auto it = step_waiters_.find(workflow_id + ":" + signal.step_id); it != step_waiters_.end())
      waiter = it->second;
  }
  // A waiter that already holds a result keeps the first one.
  if (waiter) waiter->TrySend(signal);
}

void WorkflowDebugTools::OnStepUpdate(const Json& payload) {
  if (!payload.is_object()) return;
  const std::string workflow_id = TextOf(payload, "workflowId");
  if (workflow_id.empty()) return;
  model::DebugSignal s;
  s.type = TextOf(payload, "type");
  s.task_id = workflow_id;
  s.run_id = TextOf(payload, "runId");
  s.step_id = TextOf(payload, "stepId");
  // Waiters are keyed by node id, so an event that carries only `nodeId` has to fill the step id
  // as well, or the step call waiting for it would not be found.
  if (s.step_id.empty()) s.step_id = TextOf(payload, "nodeId");
  s.status = model::RecordedStatus::Parse(TextOf(payload, "status"));
  s.error = TextOf(payload, "error");
  s.session_id = GetActiveWorkflowSessionID(workflow_id);
  s.debug_info = payload;
  s.timestamp = utils::Time::Now();
  // The coordinator comes before the waiter, so when a step call answers, the event behind it has
  // already been handed to the coordinator.
  d_.coordinator->Notify(workflow_id, s);
  ReleaseStepWaiter(workflow_id, s);
  // Either sign is taken as a start, the event type or the running status. It is reported for each
  // such step and not just the first; the wait in HandleDebugRun needs only one of them.
  if (s.type == "task_step_start" || s.status == model::RunStatus::kRunning)
    d_.coordinator->NotifyStart(workflow_id, s.run_id);
}

// Works like OnStepUpdate for the engine's other node event, with two differences: the type is
// fixed, so only the running status can report a start, and the node comes from `nodeId` alone. If
// one node end arrives through both events, the first to come fills the waiter.
void WorkflowDebugTools::OnNodeStatus(const Json& payload) {
  if (!payload.is_object()) return;
  const std::string workflow_id = TextOf(payload, "workflowId");
  if (workflow_id.empty()) return;
  model::DebugSignal s;
  s.type = "task_status";
  s.task_id = workflow_id;
  s.run_id = TextOf(payload, "runId");
  s.step_id = TextOf(payload, "nodeId");
  s.status = model::RecordedStatus::Parse(TextOf(payload, "status"));
  s.error = TextOf(payload, "error");
  s.session_id = GetActiveWorkflowSessionID(workflow_id);
  s.debug_info = payload;
  d_.coordinator->Notify(workflow_id, s);
  ReleaseStepWaiter(workflow_id, s);
  if (s.status == model::RunStatus::kRunning) d_.coordinator->NotifyStart(workflow_id, s.run_id);
}

// The order of the steps matters. The session id is looked up before the session is stopped, so
// the closing signal can still carry it, and the coordinator is notified before the session is
// unregistered, so that signal goes out while the registration still stands.
void WorkflowDebugTools::OnExecutionCompleted(const Json& payload) {
  if (!payload.is_object()) return;
  const std::string workflow_id = TextOf(payload, "workflowId");
  if (workflow_id.empty()) return;
  model::DebugSignal s;
  s.type = "workflow_execution_completed";
  s.source = "workflow_engine";
  s.task_id = workflow_id;
  // This event names its run `lastRunId`, where the two node events use `runId`.
  s.run_id = TextOf(payload, "lastRunId");
  s.error = TextOf(payload, "error");
  // The error must be set by now, because it decides when the word doesn't: "canceled" with an
  // error text gives kTerminated, while an empty or unknown word with the same text gives kFailed.
  s.status = MapWorkflowTerminalStatus(ParseWorkflowEndWord(TextOf(payload, "status")), s.error);
  s.session_id = GetActiveWorkflowSessionID(workflow_id);
  s.debug_info = payload;
  s.timestamp = utils::Time::Now();
  d_.coordinator->Notify(workflow_id, s);
  if (d_.workflow_debug_service)
    if (auto session = d_.workflow_debug_service->GetActiveSession(workflow_id)) session->Stop();
  d_.coordinator->UnregisterTaskSession(workflow_id);
}

}  // namespace mcp
