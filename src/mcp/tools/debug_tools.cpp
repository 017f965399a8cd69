/*
 * Builds the table of debug tools and carries out the calls made to them. A call has its arguments
 * checked first, then publishes an mcp:debug_* command on the bus, reads state or files through
 * the coordinator, or goes to the task storage service. Starting a run and stepping wait for the
 * coordinator to report back, while resume and stop answer as soon as the command is published.
 * Starting a run registers the session and breakpoints before publishing, and stopping unregisters
 * the session after it. The handlers are const and keep no position between calls, so a client
 * polling for events carries its place itself by passing lastLine back as since_line.
 */
#include "mcp/tools/debug_tools.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <charconv>

#include "core/model/run_status.h"
#include "mcp/debug/events_reader.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace mcp {
namespace {

// since_line and wait_seconds: a decimal text or a number, cut toward zero.
int64_t LooseInt(const utils::Json& args, std::string_view key) {
  // Text must be a whole decimal integer: "42" gives 42, while "42x", "4.2", "" and a value too
  // large for int64_t all give 0. That 0 can't be told from a real one, so callers must be content
  // with it as the default.
  if (auto s = StringArg(args, key)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec != std::errc() || p != s->data() + s->size()) return 0;
    return v;
  }
  // An argument that is neither text nor a number counts as 0, the same as an absent one.
  return NumberArg(args, key).value_or(0);
}

// Keeps a caller's value from naming another directory once it becomes part of a path. Both kinds
// of slash are refused on every platform, so "a/b" and "a\b" fail, as do "." and "..", while
// "a..b" passes. An empty value passes too; the callers rule that out beforehand with
// VELK_REQUIRE_TEXT.
utils::Result<void> CheckComponent(std::string_view what, const std::string& value) {
  if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos || value == ".." || value == ".")
    return utils::Fail(utils::Format("invalid %s: must be a single path component", what));
  return {};
}

}  // namespace

// The error is looked at first, so a signal carrying one ends the step even if its status still
// says running. A signal with neither error nor status doesn't end it. Any status other than
// running and starting does, which includes a pause at the next step as well as a finished run.
bool IsTerminalStepSignal(const model::DebugSignal& s) {
  if (!s.error.empty()) return true;
  return !s.status.Empty() && s.status != model::RunStatus::kRunning && s.status != model::RunStatus::kStarting;
}

// The argument names in these rows are what clients send, so they must match the keys the handlers
// read. The descriptions are read by the client too: the advice to pass lastLine back, for
// example, relies on HandleGetEvents answering with that key.
std::vector<ToolRow> DebugTools::Rows() const {
  // The handlers are bound to a shared copy of this object, so they don't depend on the original
  // staying alive, and fields set on the original after this call don't reach them. The copy holds
  // the coordinator, storage service and bus as plain pointers, so those objects must outlive the
  // registered tools.
  auto self = std::make_shared<const DebugTools>(*this);
  const char* active = "The unique identifier of the active debug session task.";
  return {
      {{"task_debug_run",
        "Initiate a debugging session for a specific RPA task flow. This starts the task in a paused state or runs "
        "until the first breakpoint. The tool returns the run_id immediately. You will receive updates via MCP "
        "Sampling (channel) if supported, or you must poll using 'task_debug_get_status' (for state) and "
        "'task_debug_get_events' (for logs).",
        {{"task_id", "string", "The unique identifier of the task flow to debug.", true},
         {"break_step_ids", "string",
          "A JSON array of step IDs where execution should pause (breakpoints). Example: '[\"step_1\", \"step_5\"]'.",
          true},
         {"input_data", "string", "Optional JSON object containing initial input variables for the task flow.", false},
         {"record_video", "boolean", "Whether to record video for this debug session. Defaults to true.", false}}},
       BindTool(self, &DebugTools::HandleRun)},
      {{"task_debug_run_resume",
        "Resume execution of a paused RPA task flow. The task will continue running until the next breakpoint or "
        "completion.",
        {{"task_id", "string", active, true}}},
       BindTool(self, &DebugTools::HandleResume)},
      {{"task_debug_step",
        "Execute exactly one step in the task flow (Step Into) and return the result synchronously. If the step "
        "triggers a sub-process, it will pause inside that process.",
        {{"task_id", "string", active, true}}},
       BindTool(self, &DebugTools::HandleStep)},
      {{"task_debug_stop",
        "Terminate the current debugging session and stop the task execution immediately.",
        {{"task_id", "string", "The unique identifier of the task to stop.", true}}},
       BindTool(self, &DebugTools::HandleStop)},
      {{"task_debug_get_events",
        "Poll for new debug events (log entries) for a task. **Use this ONLY when MCP Sampling is unavailable.** Use "
        "'task_debug_get_status' first to check if the task is running or paused. Supports long-polling to reduce "
        "chattiness.",
        {{"task_id", "string", "The unique identifier of the debug session task.", true},
         {"since_line", "string",
          "The line number index to read from (0-based). Pass the 'lastLine' value from the previous response to get "
          "only new events.",
          false},
         {"wait_seconds", "number",
          "Max seconds to wait for new events if none are immediately available (Long Polling). Recommended: 10-30s.",
          false},
         {"limit", "number", "Maximum number of events to return per call. Default: 10.", false}}},
       BindTool(self, &DebugTools::HandleGetEvents)},
      {{"task_backup",
        "Backup task data to a local file. Returns the backup filename.",
        {{"task_id", "string", "The unique identifier of the task to backup.", true}}},
       BindTool(self, &DebugTools::HandleBackup)},
      {{"task_restore",
        "Restore task data from a local backup file.",
        {{"task_id", "string", "The unique identifier of the task to restore.", true},
         {"filename", "string", "The backup filename to restore from (e.g., 1709876543210.json).", true}}},
       BindTool(self, &DebugTools::HandleRestore)},
      {{"task_debug_run_from_step",
        "Start executing the task from a specific node (step_id). This executes a partial task flow starting at the "
        "given step, skipping previous steps. It intelligently uses previous execution state if available, or can be "
        "overridden with arguments.",
        {{"task_id", "string", "The unique identifier of the task.", true},
         {"step_id", "string", "The step ID (node ID) to start execution from.", true},
         {"target_url", "string", "Optional override for the starting URL.", false},
         {"initial_state", "string", "Optional JSON object to override the initial variables state.", false}}},
       BindTool(self, &DebugTools::HandleRunFromStep)},
      {{"task_debug_get_status",
        "Get the current unified status of the task (running, paused, completed, failed, etc.), the current active "
        "step ID, and error information if available.",
        {{"task_id", "string", "The unique identifier of the task.", true}}},
       BindTool(self, &DebugTools::HandleGetStatus)},
      {{"task_debug_get_step_detail",
        "Retrieve determination detailed execution log for a specific step. Returns the Markdown content consisting "
        "of DOM snapshots, variable states, and action results. Use this when the 'logFile' field is present in "
        "debug events.",
        {{"task_id", "string", "The unique identifier of the task.", true},
         {"step_id", "string", "The step ID to retrieve details for.", true},
         {"run_id", "string", "Optional run ID. If provided, resolves the step detail from that specific run first.",
          false}}},
       BindTool(self, &DebugTools::HandleGetStepDetail)},
  };
}

void DebugTools::RegisterTools(ToolRegistrar& registrar) const { AddTools(registrar, Rows()); }

// Returns from the enclosing handler, so it works only in a function whose result type Err
// converts to. It comes first in each handler, because the lines after it look up keys in the
// arguments.
#define VELK_REQUIRE_OBJECT(req) \
  if (!(req).arguments.is_object()) return Err("Arguments must be a JSON object")
// Declares `var` in the handler's own scope and returns if it is empty, so a missing value and an
// empty text get the same message. It expands to several statements and can't be the body of an if
// without braces. `key` must be a string literal, as it is joined to " is required" at compile
// time.
#define VELK_REQUIRE_TEXT(var, req, key)                  \
  std::string var = RequiredString((req).arguments, key); \
  if (var.empty()) return Err(key " is required")

utils::Result<CallToolResult> DebugTools::HandleRun(const CallContext& ctx, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  VELK_REQUIRE_TEXT(break_text, req, "break_step_ids");
  // The breakpoints arrive as JSON inside a text argument, so they are parsed a second time here.
  // "[]" and "null" both mean no breakpoints; "[1]" or a bare "\"step_1\"" is refused. Bad input
  // returns before anything is registered or published.
  auto parsed = utils::ParseJson(break_text);
  std::vector<std::string> breakpoints;
  if (!parsed) return Err(utils::Format("Invalid break_step_ids JSON: %v", parsed.error()));
  if (!parsed->is_null()) {
    if (!parsed->is_array()) return Err("Invalid break_step_ids JSON: must be a JSON array of strings");
    for (const auto& v : *parsed) {
      if (!v.is_string()) return Err("Invalid break_step_ids JSON: must be a JSON array of strings");
      breakpoints.push_back(v.get<std::string>());
    }
  }
  auto input = ParseOptionalJSONObject(req.arguments, "input_data");
  if (!input) return Err(utils::Format("Invalid input_data JSON: %v", input.error()));
  // Stays unset when record_video is absent or not a boolean. The key is then left out of the
  // payload, rather than sent as a default chosen here.
  std::optional<bool> record;
  if (auto it = req.arguments.find("record_video"); it != req.arguments.end() && it->is_boolean())
    record = it->get<bool>();

  // The session and breakpoints are registered before the command goes out, so they are in place
  // when the first reports of the run come in. `sampling` decides which closing message tells the
  // client how to follow the run.
  bool sampling = coordinator->RegisterTaskSession(task_id, ctx.session);
  coordinator->RegisterBreakpoints(task_id, breakpoints);
  utils::Json payload = {{"taskId", task_id}, {"breakpoints", breakpoints}};
  if (!input->is_null()) payload["inputData"] = *input;
  if (record) payload["recordVideo"] = *record;
  logger->Logf("[DebugTools] task_debug_run: starting debug of task %s with %d breakpoints", task_id,
               breakpoints.size());
  Bus().Publish("mcp:debug_start", payload);
  // Blocks this call until the run reports its id, for at most times.start (10 seconds by
  // default), and is given the call's stop token. Any error from the wait is worded as a start
  // timeout, with the cause inside the message.
  auto run_id = coordinator->WaitForStart(task_id, times.start, ctx.stop);
  if (!run_id)
    return Err(utils::Format("Task start timeout: %v. Please check if the RPA client is active.", run_id.error()));
  if (sampling)
    return Ok(
        utils::Format("Start Debugging (RunID: %s). You will receive task updates via Sampling messages.", *run_id));
  return Ok(utils::Format(
      "Start Debugging (RunID: %s). Sampling NOT available. Use 'task_debug_get_events' tool to poll for updates.",
      *run_id));
}

// Works like HandleRun, but with no breakpoints and a step to begin at. A failed start here also
// takes the session registration back.
utils::Result<CallToolResult> DebugTools::HandleRunFromStep(const CallContext& ctx, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  VELK_REQUIRE_TEXT(step_id, req, "step_id");
  std::string target_url = StringArg(req.arguments, "target_url").value_or("");
  auto state = ParseOptionalJSONObject(req.arguments, "initial_state");
  if (!state) return Err(utils::Format("Invalid initial_state JSON: %v", state.error()));

  bool sampling = coordinator->RegisterTaskSession(task_id, ctx.session);
  coordinator->RegisterBreakpoints(task_id, {});
  // All four keys are sent in every case: targetUrl is empty when no override was given, and
  // initialState carries whatever the optional parse yielded. HandleRun differs here, as it leaves
  // out the optional keys that have no value.
  Bus().Publish(
      "mcp:debug_run_from_node",
      utils::Json{{"taskId", task_id}, {"stepId", step_id}, {"targetUrl", target_url}, {"initialState", *state}});
  auto run_id = coordinator->WaitForStart(task_id, times.start, ctx.stop);
  if (!run_id) {
    // No run began, so the registration made above is undone before the error is returned.
    coordinator->UnregisterTaskSession(task_id);
    return Err(utils::Format("Task start timeout: %v. Please check if the RPA client is active.", run_id.error()));
  }
  if (sampling)
    return Ok(utils::Format("Run From Node started (RunID: %s). You will receive task updates via Sampling messages.",
                            *run_id));
  return Ok(utils::Format(
      "Run From Node started (RunID: %s). Sampling NOT available. Use 'task_debug_get_events' tool to poll for "
      "updates.",
      *run_id));
}

// Doesn't wait for the task to move on: success means that the command was published, not that the
// task was paused or has resumed. The client learns the outcome from the status or the events.
utils::Result<CallToolResult> DebugTools::HandleResume(const CallContext&, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  Bus().Publish("mcp:debug_resume", utils::Json{{"taskId", task_id}});
  return Ok("Resume command sent.");
}

utils::Result<CallToolResult> DebugTools::HandleStep(const CallContext& ctx, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  // The waiter is in place before the UI hears of the step, so a quick
  // answer is not missed.
  auto signal = coordinator->WaitForStepResultFiltered(
      task_id, "", times.step, IsTerminalStepSignal,
      [&] {
        Bus().Publish("mcp:debug_step", utils::Json{{"taskId", task_id}});
      },
      ctx.stop);
  // The filter passed above keeps a mere "running" or "starting" report from being taken for the
  // result of the step. A step that ends with an error signal still counts as an answer and is
  // returned as Ok, with the error in the JSON; Err is for a wait that brought no signal.
  if (!signal) return Err(utils::Format("Step timeout or error: %v", signal.error()));
  return Ok(utils::DumpJsonIndent(ToJson(*signal, WithDebugInfo::kYes)));
}

// The command is published before the session is unregistered, and no confirmation is awaited, so
// the run may still be winding down when the client reads the answer.
utils::Result<CallToolResult> DebugTools::HandleStop(const CallContext&, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  Bus().Publish("mcp:debug_stop", utils::Json{{"taskId", task_id}});
  coordinator->UnregisterTaskSession(task_id);
  return Ok("Debug session stopped");
}

utils::Result<CallToolResult> DebugTools::HandleGetEvents(const CallContext& ctx, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  // A negative or unreadable position becomes 0, so reading starts at the beginning of the file.
  int64_t since = std::max<int64_t>(0, LooseInt(req.arguments, "since_line"));
  int64_t limit = 10;
  // An absent, zero or negative limit keeps the default of 10, and the clamp below caps large
  // ones: 500 becomes 200.
  if (auto n = NumberArg(req.arguments, "limit"); n && *n > 0) limit = *n;
  limit = std::clamp<int64_t>(limit, 1, 200);
  // Cut to between 0 and 60 seconds: 90 becomes 60 and -5 becomes 0, which means no waiting.
  int64_t wait = std::clamp<int64_t>(LooseInt(req.arguments, "wait_seconds"), 0, 60);

  // The answer for a task whose events are pushed and which has no file to read. It echoes `since`
  // as lastLine, so the client's position stays where it was if it polls again.
  auto sampling_notice = [&] {
    return Ok(utils::DumpJsonIndent(utils::SortedKeys(utils::Json{
        {"task_id", task_id},
        {"mode", "sampling"},
        {"data_source", "mcp_sampling_push"},
        {"events", utils::Json::array()},
        {"lastLine", since},
        {"count", 0},
        {"message", "This task is using Sampling mode. Events are pushed automatically."},
        {"since_line", since},
        {"limit", limit},
        {"wait_seconds", 0},
    })));
  };
  std::string path = coordinator->GetEventsFilePath(task_id);
  // With no path known, sampling support makes the difference between a normal state and an error.
  if (path.empty()) {
    if (coordinator->IsSamplingSupported(task_id)) return sampling_notice();
    return Err("No events file found. Task may not be running in debug mode.");
  }
  std::error_code ec;
  // A path may be known before the file exists. A sampling task gets the notice then, while a
  // polling one goes on to the read below, which reports the outcome. Once the file exists,
  // sampling tasks are read like the others. The error_code form doesn't throw, and a failed check
  // counts as not existing.
  if (coordinator->IsSamplingSupported(task_id) && !std::filesystem::exists(path, ec)) return sampling_notice();

  // Must be taken before the first read. An event that lands between that read and the wait is
  // then newer than the mark, so the wait can notice it; a mark taken after the read could cover
  // an event the client was never given.
  const uint64_t seen = coordinator->EventMark(task_id);
  const EventsQuery query{since, limit, BlankLines::kCounted};
  auto read = ReadEventsFile(path, query);
  if (!read) return Err(utils::Format("Failed to read events: %v", read.error()));
  if (read->events.empty() && wait > 0) {
    // Waits for the shorter of the client's wish and times.max_wait: 30 seconds asked with a
    // max_wait of 5 seconds gives 5. The result of the wait isn't looked at, since the file is
    // read again in any case and an empty page is a valid answer.
    coordinator->WaitForNewEvent(
        task_id, seen, std::min<std::chrono::milliseconds>(std::chrono::seconds(wait), times.max_wait), ctx.stop);
    read = ReadEventsFile(path, query);
    if (!read) return Err(utils::Format("Failed to read events: %v", read.error()));
  }
  if (read->dropped > 0)
    logger->Logf("[DebugTools] readEventsFromFile: dropped %d lines without an event in %s", read->dropped, path);

  utils::Json events = utils::Json::array();
  for (const auto& e : read->events) events.push_back(ToJson(e));
  // An empty page is a success, not an error. It still carries the reader's next_line, which the
  // client should use for its next call in place of its old since_line. lastLine and next_line
  // hold the same value, and file_last_line is the reader's line count.
  if (read->events.empty()) {
    return Ok(utils::DumpJsonIndent(utils::SortedKeys(utils::Json{
        {"task_id", task_id},
        {"mode", "polling"},
        {"data_source", path},
        {"events", std::move(events)},
        {"lastLine", read->next_line},
        {"next_line", read->next_line},
        {"file_last_line", read->line_count},
        {"has_more", read->has_more},
        {"dropped_count", read->dropped},
        {"count", 0},
        {"message", utils::Format("No new events since line %d.", since)},
        {"since_line", since},
        {"limit", limit},
        {"wait_seconds", wait},
    })));
  }
  // Taken from the read result rather than from `events`, which is moved into the answer below.
  const auto count = static_cast<int64_t>(read->events.size());
  return Ok(utils::DumpJsonIndent(utils::Json{
      {"task_id", task_id},
      {"mode", "polling"},
      {"data_source", path},
      {"events", std::move(events)},
      {"lastLine", read->next_line},
      {"next_line", read->next_line},
      {"file_last_line", read->line_count},
      {"has_more", read->has_more},
      {"dropped_count", read->dropped},
      {"count", count},
      {"since_line", since},
      {"limit", limit},
      {"wait_seconds", wait},
  }));
}

utils::Result<CallToolResult> DebugTools::HandleGetStatus(const CallContext&, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  // An error recorded for the task itself is part of a successful answer, under "error". Err is
  // returned only when the snapshot can't be had.
  auto s = coordinator->GetTaskStatusSnapshot(task_id);
  if (!s) return Err(utils::Format("Failed to get task status: %v", s.error()));
  return Ok(utils::DumpJsonIndent(utils::SortedKeys(utils::Json{
      {"task_id", s->task_id},
      {"run_id", s->run_id},
      {"status", s->status},
      {"step_id", s->step_id},
      {"error", s->error},
      {"session_active", s->session_active},
      {"sampling_supported", s->sampling_supported},
      {"data_source", s->data_source},
      {"updated_at", s->updated_at.Format()},
  })));
}

utils::Result<CallToolResult> DebugTools::HandleGetStepDetail(const CallContext&, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  VELK_REQUIRE_TEXT(step_id, req, "step_id");
  std::string run_id = StringArg(req.arguments, "run_id").value_or("");
  auto content = coordinator->GetStepLogContent(task_id, step_id, run_id);
  if (content) return Ok(*content);
  // A log that doesn't exist is told apart from one that can't be read, because the client can act
  // on it by letting the step run first. The run is named in the message only if the client gave
  // one.
  if (content.error().Is(utils::ErrorKind::kNotExist)) {
    if (!run_id.empty())
      return Err(utils::Format("Step detail log not found for step %s (run %s). Make sure the step has executed.",
                               step_id, run_id));
    return Err(utils::Format("Step detail log not found for step %s. Make sure the step has executed.", step_id));
  }
  return Err(utils::Format("Failed to read step detail: %v", content.error()));
}

utils::Result<CallToolResult> DebugTools::HandleBackup(const CallContext&, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  // The service is optional, so a missing one is reported as an error before the pointer is used.
  if (!task_storage_service) return Err("TaskStorageService is not initialized");
  if (auto r = CheckComponent("task_id", task_id); !r) return Err(r.error().What());
  auto name = task_storage_service->BackupTask(task_id, "");
  if (!name) return Err(utils::Format("Failed to backup task: %v", name.error()));
  return Ok(utils::DumpJsonIndent(
      utils::Json{{"backup_file", *name}, {"data_source", "task_storage_service.BackupTask"}, {"task_id", task_id}}));
}

utils::Result<CallToolResult> DebugTools::HandleRestore(const CallContext&, const CallToolRequest& req) const {
  VELK_REQUIRE_OBJECT(req);
  VELK_REQUIRE_TEXT(task_id, req, "task_id");
  VELK_REQUIRE_TEXT(filename, req, "filename");
  if (!task_storage_service) return Err("TaskStorageService is not initialized");
  // Both values come from the client, so both are checked before the service sees them:
  // "1709876543210.json" passes, while "../1709876543210.json" is refused for its slash.
  if (auto r = CheckComponent("task_id", task_id); !r) return Err(r.error().What());
  if (auto r = CheckComponent("filename", filename); !r) return Err(r.error().What());
  if (auto r = task_storage_service->RestoreTask(task_id, filename); !r)
    return Err(utils::Format("Failed to restore task: %v", r.error()));
  return Ok(utils::DumpJsonIndent(utils::Json{{"data_source", "task_storage_service.RestoreTask"},
                                              {"filename", filename},
                                              {"restored", true},
                                              {"task_id", task_id}}));
}

}  // namespace mcp
