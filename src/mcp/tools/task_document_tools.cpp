// The task document tools (get, save, search, create) and the step-edit
// tools, which ask the UI's task editor to change steps and wait for its
// answer on the step-answer route.
#include "core/validator/validator.h"
#include "mcp/tools/task_tools.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"

namespace mcp {
namespace {

// The separator goes before each part but the first, so {"a", "b"} with "; " gives "a; b" and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// RequiredString gives an empty string for a missing key, a non-string value and an empty string
// alike, so the one empty check on task_id covers all three. The other handlers here rely on the
// same rule.
utils::Result<CallToolResult> TaskTools::HandleGetTask(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  // Goes out before the lookup, so listeners get the ID even when the load then fails.
  Bus().Publish("mcp:task_processing", utils::Json(task_id));
  auto task = db_service->GetTask(task_id);
  if (!task) {
    logger->Logf("[TaskTools] get_task failed: %v", task.error());
    return Err(utils::Format("Failed to get task: %v", task.error()));
  }
  return Ok(utils::DumpJson(model::ToJson(*task)));
}

// Parses, validates, stores and announces, in that order. Each stage returns on failure, so
// nothing is handed to the store unless the task parsed and validated, and no update event goes
// out unless the save succeeded.
utils::Result<CallToolResult> TaskTools::HandleSaveTask(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string text = RequiredString(req.arguments, "task_json");
  if (text.empty()) return Err("task_json is required and must be a non-empty string");
  logger->Logf("[TaskTools] save_task: saving task data (length: %d)", text.size());
  auto task = model::ParseTaskDefinition(text);
  if (!task) {
    logger->Logf("[TaskTools] save_task failed to parse JSON: %v", task.error());
    return Err(utils::Format("Invalid task JSON: %v", task.error()));
  }
  // An empty list means the task is valid. Otherwise the problems go back together in one message,
  // so the caller need not find them one call at a time.
  auto problems = validator::ValidateTask(*task);
  if (!problems.empty()) {
    logger->Logf("[TaskTools] save_task validation failed: %v", problems);
    return Err(utils::Format("Task validation failed: %s", Join(problems, "; ")));
  }
  // A second, generic parse of the same text, used just for the event below; the typed task above
  // serves validation and the task ID.
  auto doc = utils::ParseJson(text);
  // The caller's text is what gets stored, not a new serialisation of the parsed task. Parsing and
  // validation act as a gate and do not alter what is handed over.
  if (auto r = db_service->SaveTask(text); !r) {
    logger->Logf("[TaskTools] save_task failed: %v", r.error());
    return Err(utils::Format("Failed to save task: %v", r.error()));
  }
  // Carries the document twice, parsed as taskData and verbatim as rawTaskJson. taskData is JSON
  // null if the generic parse gave no document.
  Bus().Publish(
      "mcp:task_updated",
      utils::Json{{"taskId", task->task_id}, {"taskData", doc ? *doc : utils::Json()}, {"rawTaskJson", text}});
  logger->Log("[TaskTools] save_task: task saved successfully");
  return Ok("Task saved successfully");
}

utils::Result<CallToolResult> TaskTools::HandleSearchTasks(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  // A missing or non-string keyword becomes an empty string and is still passed to the search, not
  // refused.
  std::string keyword = StringArg(req.arguments, "keyword").value_or("");
  logger->Logf("[TaskTools] search_tasks: searching with keyword '%s'", keyword);
  auto rows = db_service->SearchTasks(keyword);
  if (!rows) {
    logger->Logf("[TaskTools] search_tasks failed: %v", rows.error());
    return Err(utils::Format("Failed to search tasks: %v", rows.error()));
  }
  // Starts as an explicit array so that a search without matches prints as [] rather than null.
  utils::Json list = utils::Json::array();
  for (const auto& t : *rows) {
    // updatedAt is rebuilt from the row's Unix seconds and its own UTC offset, so the text does
    // not depend on the server's time zone.
    list.push_back(utils::Json{
        {"description", t.description},
        {"taskId", t.task_id},
        {"title", t.title},
        {"updatedAt", utils::Time::FromUnix(t.updated_at.UnixSeconds(), 0, t.updated_at.OffsetSeconds()).Format()}});
  }
  return Ok(utils::DumpJsonIndent(list));
}

// Only the name comes from the caller. The ID is taken from the task the store returns and goes
// back as bare text, ready to be passed on as task_id.
utils::Result<CallToolResult> TaskTools::HandleCreateTask(const CallContext&, const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string name = RequiredString(req.arguments, "name");
  if (name.empty()) return Err("name is required and must be a non-empty string");
  logger->Logf("[TaskTools] create_task: creating task with name '%s'", name);
  auto task = db_service->CreateTask(name);
  if (!task) {
    logger->Logf("[TaskTools] create_task failed: %v", task.error());
    return Err(utils::Format("Failed to create task: %v", task.error()));
  }
  // Published after the store call succeeded, so listeners are not told of a task that failed to
  // be created.
  Bus().Publish("mcp:task_created", utils::Json{{"taskId", task->task_id}});
  logger->Logf("[TaskTools] create_task success: taskId=%s", task->task_id);
  return Ok(task->task_id);
}

namespace {

// Publishes the edit, waits for the UI's answer and turns it into a result.
utils::Result<CallToolResult> StepEditExchange(eventbus::EventBus& bus, MCPLog& log, std::chrono::milliseconds limit,
                                               const std::stop_token& stop, const char* topic, utils::Json request,
                                               const char* tool, const char* failure_text) {
  // The handler is held here for the UI's answer. The limit bounds the wait, and the call's stop
  // token is passed along so that a cancelled call need not sit it out.
  auto answer = bus.PublishAndWait(topic, std::move(request), limit, stop);
  // Failure comes in two kinds. No answer at all ends here and is worded as a timeout whatever the
  // error was; an answer that reports a failure is handled at the bottom.
  if (!answer) {
    log.Logf("[TaskTools] %s timeout: %v", tool, answer.error());
    return Err(utils::Format("Operation timeout: %v", answer.error()));
  }
  if (answer->success) {
    log.Logf("[TaskTools] %s success: %s", tool, answer->message);
    return Ok(answer->message);
  }
  log.Logf("[TaskTools] %s failed: %s", tool, answer->error);
  // failure_text must hold one %s for the UI's error: "Failed to update step: %s" with "no such
  // node" gives "Failed to update step: no such node".
  return Err(utils::Format(failure_text, answer->error));
}

}  // namespace

// Checks the arguments, then leaves the change itself to the UI through StepEditExchange. The
// store is not touched here, so whether the task and step exist is not checked before the event
// goes out.
utils::Result<CallToolResult> TaskTools::HandleUpdateTaskStep(const CallContext& ctx,
                                                              const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  std::string step_id = RequiredString(req.arguments, "target_step_id");
  if (step_id.empty()) return Err("target_step_id is required and must be a non-empty string");
  std::string data_text = RequiredString(req.arguments, "step_data");
  if (data_text.empty()) return Err("step_data is required and must be a non-empty JSON string");
  auto data = utils::ParseJson(data_text);
  if (!data) return Err(utils::Format("step_data must be valid JSON: %v", data.error()));
  // The text null passes as well as an object, and stepData is then JSON null in the event.
  // Arrays, numbers and strings are refused.
  if (!data->is_object() && !data->is_null())
    return Err("step_data must be valid JSON: step_data must be a JSON object");
  logger->Logf("[TaskTools] update_task_step: updating step %s in task %s", step_id, task_id);
  logger->Log("[TaskTools] update_task_step: Publishing event and waiting for response (30s timeout)...");
  return StepEditExchange(Bus(), *logger, step_edit_timeout, ctx.stop, "mcp:update_task_step",
                          utils::Json{{"taskId", task_id}, {"targetStepId", step_id}, {"stepData", *data}},
                          "update_task_step", "Failed to update step: %s");
}

// Same exchange as the update, with a list of steps and a place for them. The list must be a
// non-empty array; its elements are passed on without a check of their own.
utils::Result<CallToolResult> TaskTools::HandleInsertTaskSteps(const CallContext& ctx,
                                                               const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  // An empty reference is not an error: it goes to the UI as an empty referenceStepId, whatever
  // the position says.
  std::string reference = StringArg(req.arguments, "reference_step_id").value_or("");
  std::string position = StringArg(req.arguments, "insert_position").value_or("");
  // Missing, non-string and empty values all end up as "after". The comparison below is
  // case-sensitive, so "Before" is refused.
  if (position.empty()) position = "after";
  if (position != "before" && position != "after") return Err("insert_position must be 'before' or 'after'");
  std::string list_text = RequiredString(req.arguments, "step_data_list");
  if (list_text.empty()) return Err("step_data_list is required and must be a non-empty JSON array string");
  auto list = utils::ParseJson(list_text);
  if (!list) return Err(utils::Format("step_data_list must be a valid JSON array: %v", list.error()));
  // null is let through here so that it gets the same answer as [] from the next check, which asks
  // for at least one step.
  if (!list->is_array() && !list->is_null())
    return Err(utils::Format("step_data_list must be a valid JSON array: %v",
                             utils::TypeMismatch("step_data_list", *list, "an array")));
  if (list->is_null() || list->empty()) return Err("step_data_list must contain at least one step");
  logger->Logf("[TaskTools] insert_task_steps: inserting %d steps %s '%s' in task %s", list->size(), position,
               reference, task_id);
  return StepEditExchange(
      Bus(), *logger, step_edit_timeout, ctx.stop, "mcp:insert_task_steps",
      utils::Json{
          {"taskId", task_id}, {"referenceStepId", reference}, {"insertPosition", position}, {"stepDataList", *list}},
      "insert_task_steps", "Failed to insert steps: %s");
}

// The list arrives as text holding a JSON array. Each element is checked before anything is
// published, so one bad element stops the whole deletion rather than removing the steps ahead of
// it.
utils::Result<CallToolResult> TaskTools::HandleDeleteTaskSteps(const CallContext& ctx,
                                                               const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string task_id = RequiredString(req.arguments, "task_id");
  if (task_id.empty()) return Err("task_id is required and must be a non-empty string");
  std::string list_text = RequiredString(req.arguments, "step_id_list");
  if (list_text.empty()) return Err("step_id_list is required and must be a non-empty JSON array string");
  auto list = utils::ParseJson(list_text);
  if (!list) return Err(utils::Format("step_id_list must be a valid JSON array of strings: %v", list.error()));
  // Stays empty when the text is null, which then ends in the same error as [].
  utils::Json ids = utils::Json::array();
  if (!list->is_null()) {
    if (!list->is_array())
      return Err(utils::Format("step_id_list must be a valid JSON array of strings: %v",
                               utils::TypeMismatch("step_id_list", *list, "an array")));
    for (size_t i = 0; i < list->size(); ++i) {
      const utils::Json& v = (*list)[i];
      // The message names the position of the first bad element: for ["a", 5] it points at
      // step_id_list[1].
      if (!v.is_string())
        return Err(utils::Format("step_id_list must be a valid JSON array of strings: %v",
                                 utils::TypeMismatch(utils::Format("step_id_list[%d]", i), v, "a string")));
      ids.push_back(v);
    }
  }
  if (ids.empty()) return Err("step_id_list must contain at least one step ID");
  logger->Logf("[TaskTools] delete_task_steps: deleting %d steps from task %s", ids.size(), task_id);
  return StepEditExchange(Bus(), *logger, step_edit_timeout, ctx.stop, "mcp:delete_task_steps",
                          utils::Json{{"taskId", task_id}, {"stepIdList", ids}}, "delete_task_steps",
                          "Failed to delete steps: %s");
}

}  // namespace mcp
