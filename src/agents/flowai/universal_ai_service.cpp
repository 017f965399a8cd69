/*
 * Runs one chat turn against a provider's agent session and reports it as events. Chat makes sure
 * the session runs, has BuildPrompt assemble the text, registers the turn under its request id,
 * sends it, and turns the agent's answer into a plain or structured response. StopGeneration
 * reaches a running turn from another thread through the table of active requests, which req_mu_
 * guards. The standing instructions go out only at the start of a conversation; later turns rely
 * on what the session already holds.
 */
#include "agents/flowai/universal_ai_service.h"

#include "agents/flowai/prompts.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/text.h"

namespace flowai {
namespace fs = std::filesystem;
using aicmd::Context;
using aicmd::ErrorCode;
using namespace std::chrono_literals;

namespace {

// A missing key and a value that is not a string both read as empty, so callers need only test for
// emptiness.
std::string ContextText(const utils::Json& ctx, const char* key) {
  auto it = ctx.find(key);
  return it != ctx.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Puts a blank line between parts and none at the ends; no parts give an empty string.
std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

}  // namespace

utils::Result<UniversalChatRequest> ReadUniversalChatRequest(const utils::Json& body) {
  UniversalChatRequest req;
  utils::JsonReader r(body, "UniversalChatRequest", true);
  r.Field("requestId", req.request_id)
      .Field("sessionId", req.session_id)
      .Field("provider", req.provider)
      .Field("scene", req.scene)
      .Field("userPrompt", req.user_prompt)
      .Field("systemPrompt", req.system_prompt)
      .Object("contextData", req.context_data)
      .Field("attachments", req.attachments)
      .Field("newSession", req.new_session);
  VELK_TRY(r.Done());
  // A null context becomes an empty object, so BuildPrompt has an object to look keys up in.
  if (req.context_data.is_null()) req.context_data = utils::Json::object();
  return req;
}

utils::Json ToJson(const UniversalChatResponse& r) {
  utils::Json j = {{"message", r.message}, {"isStructured", r.is_structured}};
  if (!r.action.empty()) j["action"] = r.action;
  return j;
}

// The defaults are filled in first, because sessions_ takes its factory and folder from deps_.
// This relies on deps_ being declared before sessions_ in the class.
UniversalAIService::UniversalAIService(FlowAIDeps deps)
    : deps_(WithDefaults(std::move(deps))), sessions_(deps_.new_commander, deps_.config_dir) {}

utils::Result<void> UniversalAIService::EnsureSession(const std::string& raw) {
  return sessions_.Ensure(raw.empty() ? "claude" : raw);
}

// Collects the parts in the order the agent reads them: system prompt, scene instructions,
// context, then the user's words. The first two appear only in a fresh conversation.
utils::Result<std::string> UniversalAIService::BuildPrompt(const UniversalChatRequest& req,
                                                           aicmd::PersistentCommander& session) const {
  // A slash command goes out exactly as typed, even in a fresh session: with any text in front the
  // agent would no longer see it as a command.
  if (utils::TrimView(req.user_prompt).starts_with("/")) return req.user_prompt;
  bool fresh = req.new_session;
  if (!fresh) {
    auto s = session.GetSession();
    // Without session information the conversation counts as already begun, so the instructions
    // are not repeated.
    fresh = s && s->turn_count == 0;
  }
  const utils::Json& ctx = req.context_data;
  std::vector<std::string> parts;
  if (fresh && !req.system_prompt.empty()) parts.push_back(utils::Format("[System Config]: %s", req.system_prompt));
  if (fresh) {
    if (req.scene == "task_automation" || req.scene == "workflow_orchestration") {
      const bool task = req.scene == "task_automation";
      std::vector<std::string> scene;
      if (auto lang = ContextText(ctx, "language"); !lang.empty())
        scene.push_back(utils::Format("Please use ***[%s]*** for conversation.", lang));
      scene.push_back("\n");
      scene.push_back(task ? TaskInstructionBlock() : WorkflowInstructionBlock());
      if (task) {
        if (auto id = ContextText(ctx, "taskId"); !id.empty()) {
          // The id names the agent's output folder: a turn without it, or
          // with a folder that isn't the task's, would write elsewhere.
          if (!utils::IsPlainPathElement(id)) return utils::Fail(utils::Format("invalid task id %q", id));
          auto cfg = deps_.config_dir();
          if (!cfg) return utils::Fail(utils::Errorf("failed to get config directory: %w", cfg.error()));
          scene.push_back(utils::Format("Current Task ID is (task_id=%s)", id));
          const fs::path run = *cfg / "work" / "data" / id / "run";
          scene.push_back(utils::Format(
              "*****Any file you create must be stored in the following absolute path: %s *****", run.string()));
        }
      } else if (auto id = ContextText(ctx, "workflowId"); !id.empty()) {
        scene.push_back(utils::Format("Current Workflow ID is (workflow_id=%s)", id));
      }
      // The selection is included only when the mode asks for it and the list has entries; an
      // empty one adds no heading.
      auto nodes = ctx.find("selectedNodes");
      if (ContextText(ctx, "mode") == "selected" && nodes != ctx.end() && nodes->is_array() && !nodes->empty())
        scene.push_back(std::string(task ? "Currently selected node data:\n" : "Currently selected node/edge data:\n") +
                        utils::DumpJson(*nodes));
      parts.push_back(JoinParts(scene));
    } else {
      parts.push_back("Answer concisely.");
    }
  }
  // The task scene has its id, language and selection in the instructions above, so its raw
  // context is not added. Other scenes get the context on every turn, fresh or not, since it may
  // change between turns.
  if (req.scene != "task_automation" && !ctx.empty())
    parts.push_back("[Current Context]:\n" + utils::DumpJsonIndent(utils::SortedKeys(ctx)));
  parts.push_back(utils::Format("[User]: %s", req.user_prompt));
  return JoinParts(parts);
}

utils::Result<UniversalChatResponse> UniversalAIService::Chat(const UniversalChatRequest& req) {
  if (auto e = EnsureSession(req.provider); !e)
    return utils::Fail(utils::Errorf("failed to ensure session: %w", e.error()));
  // The default is applied before the lookup, as EnsureSession did.
  auto session = sessions_.Get(req.provider.empty() ? "claude" : req.provider);
  // The session may have stopped or failed to stay up since EnsureSession. From here the shared
  // pointer keeps the object alive for the whole turn.
  if (!session || !session->IsRunning()) return utils::Fail(utils::Format("session not running for %s", req.provider));
  auto built = BuildPrompt(req, *session);
  if (!built) return utils::Fail(built.error());
  const std::string prompt = std::move(*built);
  // A turn may take ten minutes. The copy put into active_requests_ is what StopGeneration
  // cancels; a request without an id is not entered and can't be stopped this way.
  const Context ctx = Context::Background().WithTimeout(600s);
  if (!req.request_id.empty()) {
    std::lock_guard lk(req_mu_);
    active_requests_.insert_or_assign(req.request_id, ctx);
  }
  // Takes the request out of the table on every return below. It refers to the id inside req,
  // which outlives the call, and erasing does nothing when StopGeneration was there first.
  struct Unregister {
    UniversalAIService* self;
    const std::string& id;
    ~Unregister() {
      if (id.empty()) return;
      std::lock_guard lk(self->req_mu_);
      self->active_requests_.erase(id);
    }
  } unregister{this, req.request_id};

  utils::Log(utils::Format("[UniversalAI] Sending request: ID=%s, Scene=%s, Provider=%s", req.request_id, req.scene,
                           req.provider));
  auto result = session->Send(
      ctx, prompt,
      [&](const std::string& piece) {
        deps_.publish("flow-ai-stream",
                      utils::Json{{"content", piece}, {"requestId", req.request_id}, {"scene", req.scene}});
      },
      req.new_session);
  // A cancelled turn can show up either as a failed Send or as an error inside the result. Both
  // are answered with the message "Cancelled" rather than a failure, since the stop was asked for.
  const auto cancelled = [](const aicmd::AIError* ai) { return ai && ai->code == ErrorCode::kCanceled; };
  if (!result) {
    if (cancelled(result.error().AsAIError())) return UniversalChatResponse{"Cancelled", false, ""};
    deps_.publish("flow-ai-error", utils::Json{{"error", result.error().Text()}, {"requestId", req.request_id}});
    return utils::Fail(result.error().Text());
  }
  if (result->error) {
    if (cancelled(&*result->error)) return UniversalChatResponse{"Cancelled", false, ""};
    return utils::Fail(aicmd::TurnFailure(*result));
  }
  UniversalChatResponse out{result->content, false, ""};
  // Structured means that the whole answer, without its fence, is a JSON object with a non-empty
  // string "action". An answer of {"action":"update"} gives the action update; prose around the
  // object makes it plain. The message keeps the raw content in both cases.
  if (auto doc = utils::ParseJson(CleanChat(result->content)); doc && doc->is_object()) {
    if (auto a = doc->find("action"); a != doc->end() && a->is_string() && !a->get<std::string>().empty()) {
      out.is_structured = true;
      out.action = a->get<std::string>();
    }
  }
  deps_.publish(
      "flow-ai-complete",
      utils::Json{{"message", out.message}, {"isStructured", out.is_structured}, {"requestId", req.request_id}});
  return out;
}

// An unknown or already finished id is ignored. The entry is dropped at once, so a second stop for
// the same turn finds nothing; Chat itself returns when Send notices the cancelled context.
void UniversalAIService::StopGeneration(const std::string& request_id) {
  std::lock_guard lk(req_mu_);
  auto it = active_requests_.find(request_id);
  if (it == active_requests_.end()) return;
  it->second.Cancel();
  utils::Log(utils::Format("[UniversalAI] Stopped request: %s", request_id));
  active_requests_.erase(it);
}

}  // namespace flowai
