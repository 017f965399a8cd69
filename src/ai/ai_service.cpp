/*
 * Answers chat requests for AI providers, either through an agent command line or through a
 * ChatClient built from the stored configuration. Each chat method first branches on the
 * provider's name; on the endpoint path it joins the parsed history and the user's message,
 * resolves client and model with GetAIClient, and sends the request. Chat, ChatWithTools and
 * ChatWithToolsLoop return the answer, while ChatStream publishes its pieces, end or error as
 * events. The configuration is read again for each endpoint chat, so a saved change applies from
 * the next call.
 */
#include "ai/ai_service.h"

#include <cstdio>
#include <mutex>

#include "core/eventbus/bus.h"
#include "core/i18n/i18n.h"
#include "core/model/ai_models.h"
#include "core/secrets/redact.h"
#include "core/secrets/secret_mask.h"
#include "core/store/db_service.h"
#include "utils/format.h"

namespace ai {

using utils::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Ten minutes, used when the caller gives no positive timeout and for endpoint streams in
// ChatStream, which takes no timeout.
constexpr std::chrono::milliseconds kDefaultTimeout{600000};
constexpr int kDefaultMaxIterations = 10;
// Limits only the progress line, in bytes; the model still gets the whole tool result.
constexpr size_t kToolLogLimit = 200;

// Fallbacks for settings the user left empty. Absent texts are empty strings, not null, because
// GetAIClient dereferences `model` to test it.
struct ProviderDefaults {
  const char* name;
  bool key_required;
  const char* base_url;  // empty: the client's own default
  const char* model;     // empty: none
};

// A provider missing here can still be used, but then it needs an API key and a model from the
// stored configuration.
const ProviderDefaults kProviders[] = {
    {"kimi", true, "https://api.moonshot.cn/v1", "moonshot-v1-8k"},
    {"zhipu", true, "https://open.bigmodel.cn/api/paas/v4/", "babylon-chat"},
    {"gemini", true, "https://generativelanguage.googleapis.com", "gemini-1.5-flash"},
    {"openai", true, "", "gpt-4o-mini"},
    {"deepseek", true, "https://api.deepseek.com", "deepseek-chat"},
    {"ollama", false, "http://127.0.0.1:11434/v1", "llama3"},
    {"llama.cpp", false, "http://127.0.0.1:8080/v1", "default"},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid; null means an unknown provider and must be checked.
const ProviderDefaults* Defaults(const std::string& provider) {
  for (const auto& p : kProviders)
    if (provider == p.name) return &p;
  return nullptr;
}

// The suffix alone decides the path: "kimi_cli" goes to the command line, "kimi" to its endpoint.
bool IsCLIProvider(const std::string& provider) { return provider.ends_with("_cli"); }

// Progress lines go to standard output, apart from the application log.
template <class... A>
void Progress(std::string_view format, const A&... args) {
  static std::mutex mu;
  std::string line = "[AIService] " + utils::Format(format, args...) + "\n";
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Without the flush, a line could sit in the buffer when standard output is a pipe or a file.
  std::fflush(stdout);
}

// A missing key and a value that is not a string, such as null or a number, both give "", so
// callers can't tell them from an empty text.
std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Turns the caller's history text into a message array ready for a request. Empty text and a JSON
// null both mean no history. Only role and content are carried over; other fields, such as
// tool_calls, are dropped.
utils::Result<Json> ParseHistory(const std::string& history) {
  Json messages = Json::array();
  if (history.empty()) return messages;
  VELK_ASSIGN_OR_RETURN(Json list, utils::ParseJson(history));
  if (list.is_null()) return messages;
  if (!list.is_array()) return utils::Fail(utils::TypeMismatch(list, "an array of messages"));
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& m = list[i];
    // Names the faulty place in the error: a number as the content of the second message is
    // reported at "[1].content".
    std::string at = utils::Format("[%d]", i);
    if (!m.is_object()) return utils::Fail(utils::TypeMismatch(at, m, "a message object"));
    // Null is let through here and becomes "" through Text below; other types that are not strings
    // fail the whole history.
    for (const char* key : {"role", "content"})
      if (m.contains(key) && !m[key].is_string() && !m[key].is_null())
        return utils::Fail(utils::TypeMismatch(at + "." + key, m[key], "a string"));
    messages.push_back(Json{{"role", Text(m, "role")}, {"content", Text(m, "content")}});
  }
  return messages;
}

std::string Quoted(const std::string& s) { return utils::Format("%q", s); }

// Used for progress lines only, so a response without usable numbers counts as 0 and is no error.
int64_t TotalTokens(const Json& resp) {
  auto u = resp.find("usage");
  if (u == resp.end() || !u->is_object()) return 0;
  auto t = u->find("total_tokens");
  return t != u->end() && t->is_number_integer() ? t->get<int64_t>() : 0;
}

// The first choice's message, when there is one.
std::optional<Json> FirstMessage(const Json& resp) {
  auto c = resp.find("choices");
  if (c == resp.end() || !c->is_array() || c->empty()) return std::nullopt;
  const Json& first = (*c)[0];
  // A choice without a usable message gives an empty object, not nullopt. Callers then return an
  // empty answer; NoResponseFromAIProvider is kept for a response with no choices.
  if (!first.is_object()) return Json::object();
  auto m = first.find("message");
  return m != first.end() && m->is_object() ? *m : Json::object();
}

// Decides whether ChatWithToolsLoop goes on. True also guarantees that "tool_calls" is a non-empty
// array, which the loop relies on when it reads it.
bool HasToolCalls(const Json& message) {
  auto t = message.find("tool_calls");
  return t != message.end() && t->is_array() && !t->empty();
}

Json ToolList(const std::vector<finisher::FunctionTool>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) out.push_back(ToJson(t));
  return out;
}

std::chrono::milliseconds OrDefault(std::chrono::milliseconds t) { return t.count() > 0 ? t : kDefaultTimeout; }

utils::Error NoCLI(const std::string& provider) {
  return utils::Error(utils::Format("FlowAIService not initialized for CLI provider: %s", provider));
}

}  // namespace

// Only `db` must not be null, as it is used unchecked. Without `cli` the command line providers
// fail with an error, and without `bus` events go to eventbus::Publish.
AIService::AIService(store::DBService* db, CLIChat* cli, eventbus::EventBus* bus)
    : db_service_(db), cli_(cli), bus_(bus) {}

void AIService::Publish(const std::string& topic, const std::string& payload) {
  if (bus_)
    bus_->Publish(topic, payload);
  else
    eventbus::Publish(topic, payload);
}

utils::Result<AIService::ClientAndModel> AIService::GetAIClient(const std::string& provider) {
  auto config = db_service_->GetAIConfig();
  if (!config)
    return utils::Fail(utils::Error::WithCause(i18n::T("GetAIConfigFailed", config.error()), config.error()));
  auto entry = config->find(provider);
  if (entry == config->end()) return utils::Fail(i18n::T("ProviderNotConfigured", provider));
  if (!entry->is_object()) return utils::Fail(i18n::T("InvalidConfigFormat", provider));
  std::string api_key = Text(*entry, "apiKey");
  std::string base_url = Text(*entry, "baseUrl");
  std::string proxy_url = Text(*entry, "proxyUrl");
  std::string model = Text(*entry, "model");
  Progress("GetAIClient for provider %s: apiKey=%s, baseUrl=%s, proxyUrl=%s, model=%s", provider,
           api_key.empty() ? "" : "***", secrets::RedactURL(base_url), secrets::RedactURL(proxy_url), model);

  const ProviderDefaults* defaults = Defaults(provider);
  // A known provider follows the table, so "ollama" works without a key; an unknown one needs a
  // key unless it is a command line.
  bool key_required = defaults ? defaults->key_required : !IsCLIProvider(provider);
  if (api_key.empty() && key_required) return utils::Fail(i18n::T("APIKeyNotConfigured", provider));
  // An unknown provider without a model passes through with an empty one, so the callers check the
  // model before they send.
  if (model.empty() && defaults && *defaults->model) {
    model = defaults->model;
    Progress("Warning: %s %s, using default: %s", i18n::T("ModelNotConfigured"), provider, model);
  }
  // For "openai" the table's address is empty too, which leaves the choice to the client.
  if (base_url.empty() && defaults) base_url = defaults->base_url;
  if (!proxy_url.empty()) {
    if (auto ok = CheckProxyURL(proxy_url); !ok)
      return utils::Fail(utils::Error::WithCause(i18n::T("InvalidProxyURL", ok.error()), ok.error()));
  }
  return ClientAndModel{ChatClient({api_key, base_url, proxy_url}), model};
}

utils::Result<std::string> AIService::Chat(const std::string& provider, const std::string& message,
                                           const std::string& history, std::chrono::milliseconds timeout) {
  if (IsCLIProvider(provider)) {
    if (!cli_) return utils::Fail(NoCLI(provider));
    // Only the message is handed over; the history plays no part on this path.
    return cli_->ChatCLI(provider, message, timeout);
  }
  Progress("Chat called: provider=%s, message length=%d, history length=%d, timeout=%v", provider, message.size(),
           history.size(), timeout);
  auto messages = ParseHistory(history);
  if (!messages) return utils::Fail(i18n::T("InvalidHistoryFormat", messages.error()));
  // The new message goes last, after the history, so the model reads it as the current turn.
  messages->push_back(Json{{"role", "user"}, {"content", message}});
  VELK_ASSIGN_OR_RETURN(auto c, GetAIClient(provider));
  if (c.model.empty()) return utils::Fail(i18n::T("ModelNotConfigured"));
  auto started = Clock::now();
  auto resp = c.client.Complete(Json{{"model", c.model}, {"messages", *messages}}, OrDefault(timeout));
  if (!resp) return utils::Fail(utils::Error::WithCause(i18n::T("AIAPIcallFailed", resp.error()), resp.error()));
  Progress("Chat completed in %v, total tokens: %d", Clock::now() - started, TotalTokens(*resp));
  auto msg = FirstMessage(*resp);
  if (!msg) return utils::Fail(i18n::T("NoResponseFromAIProvider"));
  return Text(*msg, "content");
}

// Makes a single round: tool calls in the returned message are left to the caller, and nothing is
// executed here. A command line's answer is wrapped as an assistant message so both paths return
// the same shape.
utils::Result<Json> AIService::ChatWithTools(const std::string& provider, const std::string& message,
                                             const std::string& history,
                                             const std::vector<finisher::FunctionTool>& tools,
                                             std::chrono::milliseconds timeout) {
  if (IsCLIProvider(provider)) {
    if (!cli_) return utils::Fail(NoCLI(provider));
    VELK_ASSIGN_OR_RETURN(std::string answer, cli_->ChatCLI(provider, message, timeout));
    return Json{{"role", "assistant"}, {"content", answer}};
  }
  Progress("ChatWithTools called: provider=%s, tools=%d, timeout=%v", provider, tools.size(), timeout);
  auto messages = ParseHistory(history);
  if (!messages) return utils::Fail(i18n::T("InvalidHistoryFormat", messages.error()));
  messages->push_back(Json{{"role", "user"}, {"content", message}});
  VELK_ASSIGN_OR_RETURN(auto c, GetAIClient(provider));
  if (c.model.empty()) return utils::Fail(i18n::T("ModelNotConfigured"));
  Json request{{"model", c.model}, {"messages", *messages}};
  // The key is left out when there are no tools, so the request never carries an empty array.
  if (!tools.empty()) request["tools"] = ToolList(tools);
  Progress("ChatWithTools request: %s", utils::DumpJson(request, {-1, false}));
  auto started = Clock::now();
  auto resp = c.client.Complete(request, OrDefault(timeout));
  if (!resp) return utils::Fail(utils::Error::WithCause(i18n::T("AIAPIcallFailed", resp.error()), resp.error()));
  Progress("ChatWithTools response in %v, total tokens: %d: %s", Clock::now() - started, TotalTokens(*resp),
           utils::DumpJson(*resp, {-1, false}));
  auto msg = FirstMessage(*resp);
  if (!msg) return utils::Fail(i18n::T("NoResponseFromAIProvider"));
  return *msg;
}

utils::Result<finisher::ChatWithToolsLoopResult> AIService::ChatWithToolsLoop(
    const std::string& provider, const std::string& message, const std::string& history,
    const std::vector<finisher::FunctionTool>& tools, finisher::ToolExecutor executor, int max_iterations,
    std::chrono::milliseconds timeout) {
  if (IsCLIProvider(provider)) {
    if (!cli_) return utils::Fail(NoCLI(provider));
    VELK_ASSIGN_OR_RETURN(std::string answer, cli_->ChatCLI(provider, message, timeout));
    // A command line counts as one iteration with no tool results; `tools` and `executor` are not
    // used for it.
    return finisher::ChatWithToolsLoopResult{answer, Json::object(), 1};
  }
  auto c = GetAIClient(provider);
  if (!c) return utils::Fail(utils::Errorf("failed to get AI client: %w", c.error()));
  if (c->model.empty()) return utils::Fail(i18n::T("ModelNotConfigured"));
  auto messages = ParseHistory(history);
  if (!messages) return utils::Fail(utils::Errorf("failed to parse history message: %w", messages.error()));
  // An empty message lets the caller continue from the history alone, without an empty user turn.
  if (!message.empty()) messages->push_back(Json{{"role", "user"}, {"content", message}});
  if (max_iterations <= 0) max_iterations = kDefaultMaxIterations;
  // One deadline covers all iterations, tool runs included. With a timeout of 60 s, if the first
  // call and its tools take 45 s, the second call gets at most 15 s. A running tool is not
  // interrupted by it; the time is checked before each call.
  const auto deadline = Clock::now() + OrDefault(timeout);
  const Json tool_list = ToolList(tools);
  Progress("ChatWithToolsLoop: provider=%s, model=%s, tools=%d, max iterations=%d", provider, c->model, tools.size(),
           max_iterations);

  finisher::ChatWithToolsLoopResult result;
  for (int i = 1; i <= max_iterations; ++i) {
    Progress("Iteration %d", i);
    // The cast drops fractions, so less than a millisecond left becomes 0 and ends the loop. That
    // also keeps a zero timeout from reaching Complete.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return utils::Fail(utils::Format("AI call failed at iteration %d: context deadline exceeded", i),
                         utils::ErrorKind::kTimeout);
    Json request{{"model", c->model}, {"messages", *messages}};
    if (!tool_list.empty()) request["tools"] = tool_list;
    auto started = Clock::now();
    auto resp = c->client.Complete(request, left);
    if (!resp) return utils::Fail(utils::Errorf("AI call failed at iteration %d: %w", i, resp.error()));
    Progress("Iteration %d answered in %v, total tokens: %d", i, Clock::now() - started, TotalTokens(*resp));
    auto msg = FirstMessage(*resp);
    if (!msg) return utils::Fail(i18n::T("NoResponseFromAIProvider"));
    if (!HasToolCalls(*msg)) {
      result.content = Text(*msg, "content");
      result.iterations = i;
      return result;
    }
    // The assistant's message with its calls must stand before the tool answers, since each answer
    // refers by id to a call made there. Null content becomes "".
    Json assistant{{"role", "assistant"}, {"content", Text(*msg, "content")}, {"tool_calls", (*msg)["tool_calls"]}};
    messages->push_back(std::move(assistant));
    for (const auto& call : (*msg)["tool_calls"]) {
      Json fn = call.is_object() && call.contains("function") ? call["function"] : Json::object();
      std::string name = fn.is_object() ? Text(fn, "name") : "";
      std::string arguments = fn.is_object() ? Text(fn, "arguments") : "";
      std::string id = call.is_object() ? Text(call, "id") : "";
      Progress("Tool call: %s(%s)", name, arguments);
      std::string tool_text;
      // Missing arguments count as an empty object, so a tool without parameters still runs. Text
      // that doesn't parse, or isn't an object, never reaches the executor.
      auto args = utils::ParseJson(arguments.empty() ? "{}" : arguments);
      if (!args || !args->is_object()) {
        tool_text = utils::Format("failed to parse arguments: %v",
                                  args ? utils::TypeMismatch(*args, "an object") : args.error());
        result.tool_results[name] = Json{{"error", tool_text}};
      } else if (auto out = executor ? executor(name, *args) : utils::Result<Json>(utils::Fail("no tool executor"));
                 !out) {
        // A failed tool doesn't end the loop: the model is sent the error as the tool's answer and
        // can react to it in the next iteration.
        tool_text = utils::Format("tool execution failed: %v", out.error());
        result.tool_results[name] = Json{{"error", out.error().What()}};
      } else {
        tool_text = utils::DumpJson(*out, {-1, false});
        // Results are kept by tool name, so a second call of the same tool replaces the first
        // here, while the model gets both through the messages.
        result.tool_results[name] = *out;
      }
      Progress("Tool result (%s): %s", name,
               tool_text.size() > kToolLogLimit ? tool_text.substr(0, kToolLogLimit) + "..." : tool_text);
      // Each call gets an answer under its own id, failed ones included, because chat endpoints
      // commonly refuse a request that leaves a tool call unanswered.
      messages->push_back(Json{{"role", "tool"}, {"content", tool_text}, {"tool_call_id", id}});
    }
  }
  // Reached when the last allowed answer still asked for tools. With a maximum of 1, the requested
  // tools run, but their results are never sent to the model.
  return utils::Fail(utils::Format("tool call loop reached maximum count %d, possible infinite loop", max_iterations));
}

utils::Result<void> AIService::ChatStream(const std::string& provider, const std::string& message,
                                          const std::string& history) {
  // Listeners learn of a failure by the event and the caller by the return value. Each failing
  // path below goes through this, so VELK_ASSIGN_OR_RETURN, which would return without publishing,
  // is not used here.
  auto fail = [&](utils::Error e) -> utils::Result<void> {
    Publish("ai-stream-error", e.What());
    return utils::Fail(std::move(e));
  };
  // Agent command lines answer whole; they never go to an endpoint.
  if (IsCLIProvider(provider)) {
    if (!cli_) return fail(NoCLI(provider));
    auto answer = cli_->ChatCLI(provider, message, std::chrono::milliseconds(0));
    if (!answer) return fail(answer.error());
    // The whole answer goes out as one chunk in the same form as a streamed piece. An empty answer
    // publishes no chunk, only the completion.
    if (!answer->empty()) Publish("ai-stream-chunk", utils::DumpJson(Json{{"content", *answer}, {"seq", 1}}));
    Publish("ai-stream-complete", "");
    return {};
  }
  auto messages = ParseHistory(history);
  if (!messages) return fail(utils::Error(i18n::T("InvalidHistoryFormat", messages.error())));
  messages->push_back(Json{{"role", "user"}, {"content", message}});
  auto c = GetAIClient(provider);
  if (!c) return fail(c.error());
  if (c->model.empty()) return fail(utils::Error(i18n::T("ModelNotConfigured")));
  Progress("ChatStream: provider=%s, model=%s", provider, c->model);
  int seq = 0;
  bool opened = false;
  auto streamed = c->client.Stream(
      Json{{"model", c->model}, {"messages", *messages}}, kDefaultTimeout,
      [&](const Json& chunk) {
        auto choices = chunk.find("choices");
        // Chunks without a choice or without text, such as one that only names the role, are
        // skipped before the count, so `seq` runs 1, 2, 3 without gaps for the listener.
        if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
        const Json& first = (*choices)[0];
        if (!first.is_object() || !first.contains("delta")) return;
        std::string piece = Text(first["delta"], "content");
        if (piece.empty()) return;
        ++seq;
        Progress("Chunk %d: %s", seq, Quoted(piece));
        Publish("ai-stream-chunk", utils::DumpJson(Json{{"content", piece}, {"seq", seq}}));
      },
      &opened);
  if (!streamed) {
    // Refused before a stream began: the call failed; else the stream broke,
    // whether or not a piece with text had come.
    const char* key = opened ? "StreamError" : "AIAPIcallFailed";
    return fail(utils::Error::WithCause(i18n::T(key, streamed.error()), streamed.error()));
  }
  // Published only on success. After a break, the chunks already sent are followed by the error
  // event instead.
  Publish("ai-stream-complete", "");
  return {};
}

Json AIService::GetAIModels() {
  Json out = Json::object();
  for (const auto& [provider, models] : model::AIModels()) out[provider] = models;
  return out;
}

// The stored configuration is read first so that KeepStoredAISecrets can work from both; if it
// fails, nothing is written.
utils::Result<void> AIService::SaveAIConfig(const Json& configs) {
  auto stored = db_service_->GetAIConfig();
  VELK_ASSIGN_OR_RETURN(Json kept, secrets::KeepStoredAISecrets(configs, stored ? *stored : Json::object()));
  return db_service_->SaveAIConfig(kept);
}

// Returns the masked form for callers outside. GetAIClient reads the database directly instead,
// because it needs the real key.
utils::Result<Json> AIService::GetAIConfig() {
  VELK_ASSIGN_OR_RETURN(Json config, db_service_->GetAIConfig());
  return secrets::MaskAISecrets(std::move(config));
}

utils::Result<void> AIService::SaveRecorderAIProvider(const std::string& provider) {
  return db_service_->SaveRecorderAIProvider(provider);
}

utils::Result<std::string> AIService::GetRecorderAIProvider() { return db_service_->GetRecorderAIProvider(); }

}  // namespace ai
