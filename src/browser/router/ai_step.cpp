// AI steps from the extension: the step runs in the browser, the model call
// happens here, optionally with tools of the MCP servers the step selected.
#include <chrono>
#include <map>

#include "browser/router/message_router.h"
#include "core/i18n/i18n.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"

namespace browser {
namespace {

// Upper bound handed to ChatWithToolsLoop; a step without tools goes through Chat and never uses
// it.
constexpr int kMaxToolIterations = 10;
// 600000 ms is ten minutes.
constexpr std::chrono::milliseconds kDefaultAITimeout{600000};

struct AIStepRequest {
  std::string message_id;
  utils::Json state;
  std::string provider, model, prompt;
  finisher::MCPSelection selected_mcps;
  utils::Json data;
  // Milliseconds; zero or less selects kDefaultAITimeout.
  int64_t timeout = 0;
};

// Reads in two passes, the envelope and then its aiConfig, and each Done() must succeed before the
// next part is used, so a caller never sees a half-read request.
utils::Result<AIStepRequest> ReadAIStep(const utils::Json& msg) {
  AIStepRequest req;
  utils::Json config;
  utils::JsonReader r(msg, "EXECUTE_AI_STEP");
  r.Field("messageId", req.message_id).AnyObject("state", req.state).Object("aiConfig", config);
  VELK_TRY(r.Done());
  utils::JsonReader c(config, "aiConfig");
  c.Field("provider", req.provider).Field("model", req.model).Field("prompt", req.prompt);
  c.Field("selectedMcps", req.selected_mcps).AnyObject("data", req.data).Field("timeout", req.timeout);
  VELK_TRY(c.Done());
  return req;
}

}  // namespace

// Runs on Lane::kBlocking, in no order with the client's other messages, because the model call
// can hold its worker for the whole timeout. Each return is preceded by one reply, except that
// ReplyUnreadable stays silent when the message has no messageId to answer to.
void MessageRouter::OnExecuteAIStep(const std::string& clientId, std::string&, utils::Json& msg) {
  utils::Logf("[WS-READ-%s] 🤖 Processing AI execution request...", clientId);
  auto req = ReadAIStep(msg);
  if (!req) {
    utils::Logf("[WS-READ-%s] ❌ Failed to parse AI request: %v", clientId, req.error());
    // The extension waits for the answer for as long as the step may take.
    ReplyUnreadable(clientId, msg, "EXECUTE_AI_STEP", req.error());
    return;
  }
  auto* ai = s_.ai_service;
  if (!ai) {
    utils::Logf("[WS-READ-%s] ❌ AI service not configured", clientId);
    ReplyToClient(clientId, req->message_id, "error", std::nullopt, i18n::T("ws.aiServiceNotInitialized"));
    return;
  }

  // A timeout of 30000 gives 30 seconds; 0 or -5 gives the ten-minute default.
  const auto timeout = req->timeout > 0 ? std::chrono::milliseconds(req->timeout) : kDefaultAITimeout;
  utils::Logf("[WS-READ-%s] AI request timeout setting: %v", clientId, timeout);

  // Points into req, so nothing is copied. A non-empty data object wins over state; with both
  // empty it stays null and the prompt goes out unchanged.
  const utils::Json* context = nullptr;
  if (req->data.is_object() && !req->data.empty()) {
    context = &req->data;
  } else if (req->state.is_object() && !req->state.empty()) {
    utils::Logf("[WS-READ-%s] AI Config Data is empty, using Full State as context", clientId);
    context = &req->state;
  }
  std::string prompt = req->prompt;
  // Sorted keys give equal contexts the same text: {"b":2,"a":1} is written with "a" first.
  if (context)
    prompt = utils::Format("%s\n\nContext Data:\n%s", req->prompt, utils::DumpJsonIndent(utils::SortedKeys(*context)));

  auto* mcp = s_.mcp_service;
  // Every selected name is routed, also one its server didn't list: the
  // model may still call it.
  finisher::SelectedTools selected = finisher::SelectTools(mcp, req->selected_mcps, finisher::RouteNames::kSelected);
  const std::vector<finisher::FunctionTool>& tools = selected.tools;
  // Moves only the map out of selected; tools still refers to its other member, so selected must
  // outlive the calls below.
  const std::map<std::string, std::string> serverOf = std::move(selected.server_of);

  utils::Logf("[WS-READ-%s] Calling AI service (Provider: %s, Model: %s, Tools: %d)...", clientId, req->provider,
              req->model, tools.size());

  // Holds its own copy of the routing map. An unrouted name or a null MCP service becomes a failed
  // result for the tool loop; no reply is sent from here.
  finisher::ToolExecutor callSelectedTool = [mcp, serverOf](const std::string& name,
                                                            const utils::Json& args) -> utils::Result<utils::Json> {
    auto it = serverOf.find(name);
    if (it == serverOf.end() || !mcp) return utils::Fail(i18n::T("ws.toolNotFound"));
    return mcp->CallTool(it->second, name, args);
  };

  std::string output;
  utils::Json toolResults = utils::Json::object();
  // Decided by the listed tools alone: names that are routed but have no tool description still
  // lead to the plain Chat.
  if (!tools.empty()) {
    auto res = ai->ChatWithToolsLoop(req->provider, prompt, "", tools, callSelectedTool, kMaxToolIterations, timeout);
    if (!res) {
      utils::Logf("[WS-READ-%s] ❌ AI call failed: %v", clientId, res.error());
      ReplyToClient(clientId, req->message_id, "error", std::nullopt, res.error().What());
      return;
    }
    utils::Logf("[WS-READ-%s] ✅ AI conversation completed, total %d rounds", clientId, res->iterations);
    output = std::move(res->content);
    // Anything but an object is ignored, which leaves toolResults empty and out of the reply.
    if (res->tool_results.is_object()) toolResults = std::move(res->tool_results);
  } else {
    auto res = ai->Chat(req->provider, prompt, "", timeout);
    if (!res) {
      utils::Logf("[WS-READ-%s] ❌ AI call failed: %v", clientId, res.error());
      ReplyToClient(clientId, req->message_id, "error", std::nullopt, res.error().What());
      return;
    }
    output = std::move(*res);
  }
  utils::Json data = {{"output", output}};
  if (!toolResults.empty()) data["toolResults"] = std::move(toolResults);
  // The empty error text makes ReplyToClient omit the "error" key.
  ReplyToClient(clientId, req->message_id, "success", std::move(data), "");
}

}  // namespace browser
