/*
 * Decides whether a run failed and, when an AI provider is set for that outcome, holds one
 * conversation whose answer goes into the run's state. ProcessFinish picks the success or error
 * settings and hands them to ProcessWithAI, which collects the tools, gives the service a callback
 * that routes tool calls to their MCP servers, and stores the text and tool results. Without a
 * provider or service, the extension's own finish data is stored instead. Stages are also written
 * as log rows, whose failure is ignored.
 */
#include "browser/finisher/finisher.h"

#include <map>
#include <vector>

#include "core/i18n/i18n.h"
#include "core/model/run_status.h"
#include "utils/format.h"
#include "utils/log.h"

namespace finisher {
namespace {

constexpr int kMaxIterations = 10;
constexpr size_t kLoggedResultLimit = 1000;

const char* ModeName(bool error_mode) { return error_mode ? "error" : "success"; }

// A tool's result as a log row shows it: text as it is, anything else as
// JSON, cut after 1000 bytes (at a character boundary) with "..." added.
std::string ResultText(const utils::Json& result) {
  std::string text = result.is_string() ? result.get<std::string>() : utils::DumpJson(result);
  if (text.size() <= kLoggedResultLimit) return text;
  // text[cut] is the first byte dropped. If it is a UTF-8 continuation byte, the cut moves back to
  // the start of that character: a three-byte character at 999 to 1001 makes text[1000] a
  // continuation byte, so cut becomes 999 and the whole character goes.
  size_t cut = kLoggedResultLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

}  // namespace

bool IsTaskFailed(const std::optional<utils::Json>& state) {
  if (!state || !state->is_object()) return false;
  // A key that is null, false or "" doesn't end the search: {"error": "", "_failed": true} still
  // fails, through "_failed". Numbers, arrays and objects count by being there, so {"error": 0}
  // fails too.
  for (const char* key : {"_error", "_taskError", "error", "_failed"}) {
    auto it = state->find(key);
    if (it == state->end() || it->is_null()) continue;
    if (it->is_boolean()) {
      if (!it->get<bool>()) continue;
    } else if (it->is_string()) {
      if (it->get_ref<const std::string&>().empty()) continue;
    }
    utils::Logf("[Finisher] State key %s = %v marks the task as failed", key, *it);
    return true;
  }
  utils::Log("[Finisher] No failure key set in state, task treated as succeeded");
  return false;
}

bool IsRunFailed(const FinishRequest& req) {
  if (req.status.Empty()) return IsTaskFailed(req.state);
  // A reported status settles it alone: anything but kFailed is a success, even with an "_error"
  // in the state.
  return req.status == model::RunStatus::kFailed;
}

void Finisher::LogRow(const std::string& run_id, const std::string& level, const std::string& step_id,
                      const std::string& parent_step_id, const std::string& content, const std::string& details) {
  // Loaded once, so the null check and the call use the same pointer even if SetTaskLogger stores
  // another in between.
  auto* tl = task_logger_.load();
  if (!tl) return;
  // A row that can't be written must not change the run's outcome.
  (void)tl->Log(run_id, level, step_id, parent_step_id, content, utils::Json(details));
}

utils::Result<std::optional<utils::Json>> Finisher::ProcessFinish(FinishRequest& req) {
  LogRow(req.run_id, "info", "finisher_start", "", "Start executing finisher actions", "");
  const bool failed = IsRunFailed(req);

  if (failed && !req.error_ai_provider.empty() && ai_) {
    LogRow(req.run_id, "info", "finisher_error_mode", "finisher_start", "Task failed, using error AI configuration",
           utils::Format("Provider: %s", req.error_ai_provider));
    return ProcessWithAI(req, Mode::kError, req.error_ai_provider, req.error_prompt, req.error_selected_mcps,
                         req.error_output_var);
  }
  if (!failed && !req.ai_provider.empty() && ai_) {
    LogRow(req.run_id, "info", "finisher_success_mode", "finisher_start",
           "Task succeeded, using normal AI configuration", utils::Format("Provider: %s", req.ai_provider));
    return ProcessWithAI(req, Mode::kSuccess, req.ai_provider, req.prompt, req.selected_mcps, req.output_var);
  }

  if (!ai_ && !(failed ? req.error_ai_provider : req.ai_provider).empty())
    utils::Log("[Finisher] ⚠️ AI service not available, finishing without AI");
  // Runs that end without AI land here, failed ones included, and both use output_var. A state
  // that is absent or not an object is replaced by a new object first, since only an object can
  // take the key.
  if (!req.output_var.empty() && req.finish_data.is_object() && !req.finish_data.empty()) {
    if (!req.state || !req.state->is_object()) req.state = utils::Json::object();
    (*req.state)[req.output_var] = req.finish_data;
  }
  // The details carry the state's keys rather than its values, or null when there is no state.
  LogRow(req.run_id, "info", "finisher_skip", "finisher_start",
         failed ? "task failed but no error AI provider configured" : "task succeeded but no AI provider configured",
         utils::DumpJson(req.state ? utils::SortedKeys(*req.state) : utils::Json(nullptr)));
  return req.state;
}

utils::Result<std::optional<utils::Json>> Finisher::ProcessWithAI(FinishRequest& req, Mode mode,
                                                                  const std::string& provider,
                                                                  const std::string& prompt,
                                                                  const MCPSelection& selection,
                                                                  const std::string& output_key) {
  const bool error_mode = mode == Mode::kError;
  const char* m = ModeName(error_mode);
  utils::Logf("[Finisher] Processing with AI (%s mode) - Provider: %s", m, provider);
  utils::Logf("[Finisher] Prompt: %s", prompt);
  LogRow(req.run_id, "debug", utils::Format("finisher_ai_prompt_%s", m), "finisher_start",
         utils::Format("Generate AI Prompt (%s mode)", m), prompt);

  // With a null mcp_ both the tools and the routes come back empty. The callback below then stops
  // at its lookup and never reaches mcp_->CallTool.
  SelectedTools selected = finisher::SelectTools(mcp_, selection, RouteNames::kListed);
  const std::vector<FunctionTool>& tools = selected.tools;
  const std::map<std::string, std::string> server_of = std::move(selected.server_of);

  // The callback owns copies of the run id and the routes, so it doesn't depend on req or on this
  // function's locals.
  const std::string run_id = req.run_id;
  ToolExecutor call_tool = [this, run_id, server_of](const std::string& name,
                                                     const utils::Json& args) -> utils::Result<utils::Json> {
    auto it = server_of.find(name);
    // A name the model made up, or one its server didn't list, is answered with an error and no
    // server is called.
    if (it == server_of.end()) return utils::Fail(utils::Format("unknown tool: %s", name));
    auto result = mcp_->CallTool(it->second, name, args);
    if (!result) {
      utils::Logf("[Finisher] MCP tool call failed (%s): %v", name, result.error());
      LogRow(run_id, "error", "finisher_mcp_error", "finisher_tool_call",
             utils::Format("MCP tool call failed: %s", name), result.error().What());
      return result;
    }
    utils::Logf("[Finisher] MCP tool call succeeded (%s)", name);
    LogRow(run_id, "info", "finisher_mcp_success", "finisher_tool_call",
           utils::Format("MCP tool call succeeded: %s", name), ResultText(*result));
    return result;
  };

  auto answer =
      ai_->ChatWithToolsLoop(provider, prompt, "", tools, call_tool, kMaxIterations, std::chrono::milliseconds(0));
  // The state hasn't been touched up to here, so a failed conversation leaves it as the extension
  // sent it.
  if (!answer) {
    utils::Logf("[Finisher] AI call failed (%s mode): %v", m, answer.error());
    LogRow(req.run_id, "error", utils::Format("finisher_ai_error_%s", m), "finisher_start",
           utils::Format("AI call failed (%s mode)", m), answer.error().What());
    return utils::Fail(utils::Error::WithCause(i18n::T("finisher.aiProcessFailed", answer.error()), answer.error()));
  }
  // tool_results holds one entry per tool name, so three calls of one tool count as 1.
  const size_t tool_count = answer->tool_results.is_object() ? answer->tool_results.size() : 0;
  utils::Logf("[Finisher] AI conversation completed (%s mode), %d iterations, %d tool calls", m, answer->iterations,
              tool_count);
  LogRow(req.run_id, "info", utils::Format("finisher_ai_response_%s", m), "finisher_start",
         utils::Format("AI response (%s mode)", m), answer->content);

  if (!req.state || !req.state->is_object()) req.state = utils::Json::object();
  // With no output key, a successful run writes "finish_data" and a failed one
  // "finish_error_data". An existing value under the key is overwritten.
  const std::string key = !output_key.empty() ? output_key : (error_mode ? "finish_error_data" : "finish_data");
  (*req.state)[key] = answer->content;
  // These keys are fixed whatever the output key is. When no tool gave a result, the key is left
  // as it was.
  if (tool_count > 0)
    (*req.state)[error_mode ? "finish_error_tool_results" : "finish_tool_results"] = answer->tool_results;
  utils::Logf("[Finisher] ✅ OnFinish completed (%s mode), AI result written to state[%s]", m, key);
  return req.state;
}

}  // namespace finisher
