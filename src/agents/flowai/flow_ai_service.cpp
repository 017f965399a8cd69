/*
 * Runs AI agent turns that edit the nodes of a flow, and looks after the agent sessions, their MCP
 * servers and the task folders under "work/data". A request arrives as JSON, is checked for
 * replay, parsed, turned into a prompt and sent to the chosen agent's session; the answer is then
 * sorted into node edits, plain text, cancellation or error, with "flow-ai-*" events reporting
 * progress. Sessions start on demand and are looked up by agent name. The request history and the
 * maps of running requests share req_mu_, which a background sweeper thread also takes; the
 * destructor joins that thread.
 */
#include "agents/flowai/flow_ai_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "agents/aicmd/factory.h"
#include "agents/flowai/prompts.h"
#include "browser/task/task_storage_service.h"
#include "core/config/config.h"
#include "core/eventbus/bus.h"
#include "core/i18n/i18n.h"
#include "core/secrets/secret_mask.h"
#include "host/process/default_opener.h"
#include "mcpclient/agentconfig/mcp_manager.h"
#include "terminal/hosting/terminal_server.h"
#include "utils/base64.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace flowai {
namespace fs = std::filesystem;
using aicmd::AIError;
using aicmd::Context;
using aicmd::ErrorCode;
using namespace std::chrono_literals;

namespace {

// Diagnostic lines of the editors' AI go to the process log.
template <class... A>
void Print(std::string_view format, const A&... args) {
  // Some callers end their format with a newline and some don't. Trailing newlines are stripped
  // here so that both kinds reach the log in the same shape.
  std::string line = utils::Format(format, args...);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  utils::Log(line);
}

// Sessions and init locks are keyed by agent name, so a raw name has to pass through here before a
// lookup; otherwise "" and "claude" would count as two agents.
std::string OrClaude(const std::string& name) { return name.empty() ? "claude" : name; }

// Task and message ids name folders and files: one plain element each.
utils::Result<void> CheckPathPart(const std::string& id) {
  // An empty id is accepted because it means "no task" or "no message". Callers that need one,
  // such as UploadImage, refuse the empty id themselves.
  if (id.empty()) return {};
  if (!utils::IsPlainPathElement(id)) return utils::Fail("invalid file path", utils::ErrorKind::kInvalid);
  return {};
}

// Reads one node and fails on a value that is not an object or on a field the reader rejects. A
// null "data" becomes an empty object, so later code and ToJson can count on an object there.
utils::Result<FlowNode> ReadNode(const utils::Json& v) {
  if (!v.is_object()) return utils::Fail(utils::TypeMismatch("node", v, "an object"));
  FlowNode n;
  utils::JsonReader r(v, "FlowNode");
  r.Field("id", n.id).Field("type", n.type).Object("data", n.data);
  std::string parent;
  r.Field("parentId", parent);
  VELK_TRY(r.Done());
  // The optional is set only when the key is present and not null, which keeps "no parent" apart
  // from a parent id of "". ToJson then leaves the key out for the first and writes it for the
  // second.
  if (v.contains("parentId") && !v["parentId"].is_null()) n.parent_id = parent;
  if (n.data.is_null()) n.data = utils::Json::object();
  return n;
}

// A missing or null key gives an empty list, not an error. One bad node fails the whole list, so
// callers never see a partly read one.
utils::Result<std::vector<FlowNode>> ReadNodes(const utils::Json& obj, const char* key) {
  std::vector<FlowNode> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return utils::Fail(utils::TypeMismatch(key, *it, "an array of nodes"));
  for (const auto& v : *it) {
    VELK_ASSIGN_OR_RETURN(FlowNode n, ReadNode(v));
    out.push_back(std::move(n));
  }
  return out;
}

utils::Json NodesJson(const std::vector<FlowNode>& nodes) {
  utils::Json a = utils::Json::array();
  for (const auto& n : nodes) a.push_back(ToJson(n));
  return a;
}

// An event payload naming the request it answers.
utils::Json WithRequestIds(const FlowNodeRequest& req, utils::Json payload) {
  payload["taskId"] = req.task_id;
  payload["requestId"] = req.request_id;
  return payload;
}

// The node list is empty rather than absent, so ToJson writes "nodes" as [] while "deletedIds"
// becomes null. Plain messages, slash command output and cancelled turns are all answered in this
// form.
FlowNodeResponse UpdateWithMessage(std::string message) {
  return FlowNodeResponse{"update", std::vector<FlowNode>{}, std::nullopt, std::move(message)};
}

const AIError* AIErrorOf(const aicmd::SendFailure& f) { return f.AsAIError(); }

}  // namespace

utils::Json ToJson(const FlowNode& n) {
  utils::Json j = utils::Json::object();
  j["id"] = n.id;
  j["type"] = n.type;
  j["data"] = n.data;
  if (n.parent_id) j["parentId"] = *n.parent_id;
  return j;
}

// Absent lists are written as null and empty ones as [], so all four keys are present in the
// output whatever the action.
utils::Json ToJson(const FlowNodeResponse& r) {
  utils::Json j = utils::Json::object();
  j["action"] = r.action;
  j["nodes"] = r.nodes ? NodesJson(*r.nodes) : utils::Json(nullptr);
  j["deletedIds"] = r.deleted_ids ? utils::Json(*r.deleted_ids) : utils::Json(nullptr);
  j["message"] = r.message;
  return j;
}

utils::Result<FlowNodeRequest> ParseFlowNodeRequest(std::string_view json) {
  VELK_ASSIGN_OR_RETURN(utils::Json doc, utils::ParseJson(json));
  if (!doc.is_object()) return utils::Fail(utils::TypeMismatch("request", doc, "an object"));
  FlowNodeRequest req;
  utils::JsonReader r(doc, "FlowNodeRequest");
  r.Field("requestId", req.request_id)
      .Field("taskId", req.task_id)
      .Field("userPrompt", req.user_prompt)
      .Field("systemPrompt", req.system_prompt)
      .Field("mode", req.mode)
      .Field("newSession", req.new_session)
      .Field("messageId", req.message_id)
      .Field("language", req.language);
  // Field errors are gathered by the reader and surface here, before the two node lists are read;
  // the lists have their own type checks in ReadNodes.
  VELK_TRY(r.Done());
  VELK_ASSIGN_OR_RETURN(req.selected_nodes, ReadNodes(doc, "selectedNodes"));
  VELK_ASSIGN_OR_RETURN(req.all_nodes, ReadNodes(doc, "allNodes"));
  return req;
}

// Fills the hooks that the constructor's initializer list already needs, plus the event publisher.
// mcp_entry and task_storage_service get no default: they may stay unset, and the code that uses
// them tests for that first.
FlowAIDeps WithDefaults(FlowAIDeps deps) {
  if (!deps.new_commander) deps.new_commander = aicmd::NewPersistentCommander;
  if (!deps.config_dir) deps.config_dir = config::GetAppConfigDir;
  if (!deps.publish)
    deps.publish = [](std::string_view topic, utils::Json payload) { eventbus::Publish(topic, std::move(payload)); };
  return deps;
}

// sessions_ is built from deps_, so deps_ must stay declared before it in the class: members are
// initialized in declaration order, not in the order written here. The hooks set in the body can
// wait, as sessions_ is not given them.
FlowAIService::FlowAIService(FlowAIDeps deps)
    : deps_(WithDefaults(std::move(deps))), sessions_(deps_.new_commander, deps_.config_dir) {
  if (!deps_.open_folder) deps_.open_folder = [](const std::string& p) { return host::OpenWithDefaultApp(p); };
  if (!deps_.terminal_address)
    deps_.terminal_address = [] {
      const auto a = terminal::GetTerminalAddress();
      return utils::Json{{"address", a.address}, {"token", a.token}};
    };
  // Started last, because the new thread reads deps_ straight away. If it can't start, the service
  // still works, but request ids then pile up in the history for as long as the object lives.
  if (auto sweeper = utils::StartThread("flowai-sweep", [this] { SweepHistory(); }))
    sweeper_ = std::move(*sweeper);
  else
    utils::Logf("[FlowAI] old request records will not be dropped: %v", sweeper.error());
}

FlowAIService::~FlowAIService() {
  {
    // The flag is set under the sweeper's own mutex. Without that, the sweeper could test the
    // flag, find it false and go to sleep just after the notify, leaving join to wait out a whole
    // sweep interval.
    std::lock_guard lk(sweep_mu_);
    stopping_ = true;
  }
  sweep_cv_.notify_all();
  // SweepHistory uses members of this object, so the thread has to end before they are destroyed.
  // It is not joinable when it never started.
  if (sweeper_.joinable()) sweeper_.join();
}

void FlowAIService::SweepHistory() {
  std::unique_lock lk(sweep_mu_);
  // wait_for returns the value of stopping_: false when the interval ran out, which leads to a
  // sweep, and true on shutdown, which ends the loop. The first sweep comes one interval after the
  // start. With a keep time of 10 minutes and a sweep every minute, for instance, an id is dropped
  // when it is between 10 and about 11 minutes old.
  while (!sweep_cv_.wait_for(lk, deps_.history_sweep, [this] { return stopping_; })) {
    const auto now = std::chrono::steady_clock::now();
    // req_mu_ is taken while sweep_mu_ is held. Code that holds req_mu_ must therefore not take
    // sweep_mu_, or the two threads could block each other.
    std::lock_guard g(req_mu_);
    std::erase_if(request_history_, [&](const auto& e) { return now - e.second > deps_.history_keep; });
  }
}

void FlowAIService::Publish(std::string_view topic, utils::Json payload) { deps_.publish(topic, std::move(payload)); }

// Creates the folder when it is missing, so callers can build paths below it. The folders further
// down are left to the caller.
utils::Result<fs::path> FlowAIService::WorkFolder() {
  auto cfg = deps_.config_dir();
  if (!cfg) return utils::Fail(utils::Errorf("failed to get config directory: %w", cfg.error()));
  fs::path work = *cfg / "work";
  if (auto made = utils::MakeDirs(work, 0755); !made)
    return utils::Fail(utils::Errorf("failed to create directory: %w", made.error()));
  return work;
}

utils::Result<void> FlowAIService::EnsureSession(const std::string& provider) {
  return sessions_.Ensure(OrClaude(provider));
}

// Starts the session if needed and hands out a shared pointer that keeps it alive during the call.
// The lookup is checked again after Ensure, since CloseSession on another thread may have removed
// the session in between.
utils::Result<std::shared_ptr<aicmd::PersistentCommander>> FlowAIService::RunningSession(const std::string& name) {
  if (auto e = EnsureSession(name); !e)
    return utils::Fail(utils::Errorf("failed to ensure session for %s: %w", name, e.error()));
  auto session = sessions_.Get(name);
  if (!session || !session->IsRunning()) return utils::Fail(utils::Format("active session not found for %s", name));
  return session;
}

// Allows one initialization per agent at a time; a second call fails at once instead of queueing.
// The mark uses the resolved name, so a call with "" and one with "claude" exclude each other.
utils::Result<std::string> FlowAIService::InitSession(const std::string& raw) {
  const std::string name = OrClaude(raw);
  {
    // init_mu_ guards only the set of marks and is released before the agent is called. Holding it
    // through Init, which may take up to 300 seconds, would block the initialization of other
    // agents as well.
    std::lock_guard lk(init_mu_);
    if (init_locks_.contains(name))
      return utils::Fail(utils::Format("initialization for %s is already in progress", name));
    init_locks_.insert(name);
  }
  // Takes the mark away on every way out, including a failed start or a failed Init. A mark left
  // behind would refuse this agent's later initializations.
  struct Unmark {
    FlowAIService* self;
    std::string name;
    ~Unmark() {
      std::lock_guard lk(self->init_mu_);
      self->init_locks_.erase(name);
    }
  } unmark{this, name};

  VELK_ASSIGN_OR_RETURN(auto session, RunningSession(name));
  Print("[FlowAIService] Initializing session for %s...\n", name);
  // Pieces of the reply go out as stream events while Init runs, and the full text follows in one
  // completion event. These events carry no task or request id, because no flow request stands
  // behind them.
  auto text = session->Init(Context::Background().WithTimeout(300s), [this](const std::string& chunk) {
    Publish("flow-ai-stream", utils::Json{{"content", chunk}});
  });
  if (!text) return utils::Fail(utils::Errorf("init session failed: %w", text.error()));
  Publish("flow-ai-complete", utils::Json{{"message", *text}, {"isStructured", false}});
  return *text;
}

// Only looks the session up and doesn't start one, so nullopt means that no session is held for
// this agent.
std::optional<aicmd::Session> FlowAIService::GetSessionInfo(const std::string& raw) {
  auto session = sessions_.Get(OrClaude(raw));
  if (!session) return std::nullopt;
  return session->GetSession();
}

// Closing an agent that has no session counts as success. The session leaves the table first, so a
// later call starts a new one rather than finding one that is being closed.
utils::Result<void> FlowAIService::CloseSession(const std::string& raw) {
  // Forgotten even when Close fails.
  auto session = sessions_.Remove(OrClaude(raw));
  return session ? session->Close() : utils::Result<void>{};
}

// Asks an agent a single question outside a flow and returns the text, without publishing events.
// Every call asks Send for a new session, the last argument, so earlier turns don't colour the
// answer.
utils::Result<std::string> FlowAIService::ChatCLI(const std::string& provider, const std::string& message,
                                                  std::chrono::milliseconds limit) {
  std::string name = provider;
  // "gemini_cli" becomes "gemini", the form under which the session is looked up.
  if (name.size() > 3 && name.ends_with("_cli")) name.resize(name.size() - 4);
  // A name that is empty once stripped means the default agent, as
  // everywhere else.
  name = OrClaude(name);
  VELK_ASSIGN_OR_RETURN(auto session, RunningSession(name));
  // A zero or negative limit selects the default of 120 seconds; it doesn't mean "no limit".
  if (limit <= 0ms) limit = 120s;
  auto r = session->Send(
      Context::Background().WithTimeout(limit), message, [](const std::string&) {}, true);
  // A turn can fail in two ways: Send itself fails and there is no result, or it returns a result
  // that carries an error. Both must be checked before the content is used.
  if (!r) return utils::Fail(utils::Format("CLI execution failed: %s", r.error().Text()));
  if (r->error) return utils::Fail(utils::Errorf("CLI returned error: %w", aicmd::TurnFailure(*r)));
  return r->content;
}

namespace {

// A server to add, as the agent's configuration needs it.
struct MCPAddition {
  std::string name, type, url, command;
  std::vector<std::string> args;
  std::map<std::string, std::string> pairs;  // headers of a URL server, else its environment
};

// The registry keeps an "sse" or "http" entry's headers as its env.
MCPAddition FromRegistry(const std::string& key, const config::MCPConfig& c) {
  return MCPAddition{c.name.empty() ? key : c.name,
                     c.type,
                     c.url,
                     c.command,
                     c.args.value_or(std::vector<std::string>{}),
                     c.env.value_or(std::map<std::string, std::string>{})};
}

// Builds an addition from the text the caller sent, used when the registry gave no entry. Values
// in "env" that are not strings are skipped, while a wrong type in one of the named fields fails
// the read.
utils::Result<MCPAddition> FromConfigText(const utils::Json& doc) {
  MCPAddition a;
  utils::JsonReader r(doc, "MCPServerDTO");
  r.Field("name", a.name).Field("type", a.type).Field("url", a.url).Field("command", a.command).Field("args", a.args);
  if (auto env = doc.find("env"); env != doc.end() && env->is_object())
    for (auto it = env->begin(); it != env->end(); ++it)
      if (it->is_string()) a.pairs[it.key()] = it->get<std::string>();
  VELK_TRY(r.Done());
  // A masked value is not the secret: written into the agent's file it
  // would only make the server refuse it.
  bool masked = a.url.find(secrets::kSecretMask) != std::string::npos;
  // The URL is searched for the mask at any position, since a secret may sit in the middle of it,
  // but a header or environment value counts as masked only when it starts with the mask.
  for (const auto& [k, v] : a.pairs) masked = masked || v.starts_with(secrets::kSecretMask);
  if (masked) return utils::Fail("the configuration holds masked values; add the server from the MCP registry");
  return a;
}

}  // namespace

// Adds one MCP server to an agent. A registry entry found under the key wins over the text sent
// along, which is used only when there is no such entry.
utils::Result<void> FlowAIService::AddMCPToSession(const std::string& raw, const std::string& config_json,
                                                   const std::string& key_given) {
  const std::string name = OrClaude(raw);
  VELK_ASSIGN_OR_RETURN(auto session, RunningSession(name));
  std::optional<utils::Json> doc;
  // Text that is given is parsed even when a key comes with it, so broken JSON fails the call
  // although the registry might have had the entry. Text may be left out only when there is a key.
  if (!config_json.empty() || key_given.empty()) {
    auto parsed = utils::ParseJson(config_json);
    if (parsed && !parsed->is_object()) parsed = utils::Fail(utils::TypeMismatch(*parsed, "an object"));
    if (!parsed) return utils::Fail(utils::Errorf("invalid config json: %w", parsed.error()));
    doc = std::move(*parsed);
  }
  std::string key = key_given;
  // The caller's explicit key goes first; the "key" inside the text is a fallback, and is ignored
  // when it is not a string.
  if (key.empty() && doc)
    if (auto k = doc->find("key"); k != doc->end() && k->is_string()) key = k->get<std::string>();
  std::optional<config::MCPConfig> stored;
  if (!key.empty() && deps_.mcp_entry) {
    // A failed read stops here rather than falling back to the text. Only a successful read that
    // finds nothing lets the text be used.
    auto found = deps_.mcp_entry(key);
    if (!found) return utils::Fail(utils::Errorf("failed to read MCP server %s: %w", key, found.error()));
    stored = std::move(*found);
  }
  MCPAddition add;
  if (stored) {
    add = FromRegistry(key, *stored);
  } else if (doc) {
    auto got = FromConfigText(*doc);
    if (!got) return utils::Fail(utils::Errorf("invalid config json: %w", got.error()));
    add = std::move(*got);
  } else {
    return utils::Fail(utils::Format("MCP server %s not found", key));
  }
  std::string target;
  // Decides whether the target is a URL and whether the pairs are headers or environment. Type
  // "http" with a URL and no command gives true; type "http" with a command gives false, so the
  // command is the target and the pairs become its environment. A URL with neither "sse" nor
  // "http" as its type ends in the "command is required" error.
  const bool url_server = add.type == "sse" || (add.command.empty() && !add.url.empty() && add.type == "http");
  if (add.type == "sse") {
    if (add.url.empty()) return utils::Fail("URL is required for SSE MCP server");
    target = add.url;
  } else if (!add.command.empty()) {
    target = add.command;
  } else if (url_server) {
    // A streamable HTTP entry has a URL and no command.
    target = add.url;
  } else {
    return utils::Fail("command is required for stdio MCP server");
  }
  // The built-in server's groups are every session's already, and the
  // agents' upkeep of them would drop a second entry at the next listing.
  if (url_server && agentconfig::IsOwnEndpoint(utils::Trim(target)))
    return utils::Fail(utils::Format(
        "%s is the program's built-in MCP server, which every %s session already has (velk_rpa_*); nothing was added",
        aicmd::ShownMCPTarget(target), name));
  // Reduces the name to ASCII letters, digits, "-" and "_". "my server" becomes "my_server", and
  // "café" becomes "caf_": the first byte of "é" gives the underscore and the second is skipped.
  std::string clean;
  for (unsigned char c : add.name) {
    // Bytes of a multi-byte character: one "_" for the character.
    if ((c & 0xC0) == 0x80) continue;
    clean += (std::isalnum(c) && c < 0x80) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  }
  // Arguments are trimmed and blank ones dropped, so an empty line in a form doesn't reach the
  // server as an empty argument.
  std::vector<std::string> kept;
  for (const auto& a : add.args)
    if (std::string t = utils::Trim(a); !t.empty()) kept.push_back(std::move(t));
  agentconfig::MCPEntryExtras extras;
  (url_server ? extras.headers : extras.env) = std::move(add.pairs);
  Print("[FlowAIService] Adding MCP to %s: %s (Type: %s, Cmd/URL: %s)\n", name, clean, add.type,
        aicmd::ShownMCPTarget(target));
  return session->AddMCP(Context::Background().WithTimeout(30s), clean, add.type, target, kept, extras);
}

// Unlike the neighbouring calls, this one refuses an empty provider instead of falling back to the
// default agent.
utils::Result<std::vector<aicmd::MCPServerInfo>> FlowAIService::ListMCPServers(const std::string& provider) {
  if (provider.empty()) return utils::Fail("provider is required");
  VELK_ASSIGN_OR_RETURN(auto session, RunningSession(provider));
  const auto start = std::chrono::steady_clock::now();
  auto list = session->ListMCP(Context::Background().WithTimeout(30s));
  Print("[FlowAIService] ListMCPServers for %s took %v: err=%v, count=%d\n", provider,
        std::chrono::steady_clock::now() - start, list ? std::string("<nil>") : list.error().What(),
        list ? list->size() : 0);
  return list;
}

utils::Result<void> FlowAIService::RemoveMCPServer(const std::string& raw, const std::string& server) {
  const std::string name = OrClaude(raw);
  VELK_ASSIGN_OR_RETURN(auto session, RunningSession(name));
  Print("[FlowAIService] Removing MCP %s from %s\n", server, name);
  auto r = session->RemoveMCP(Context::Background().WithTimeout(30s), server);
  Print("[FlowAIService] Remove MCP %s: %v\n", server, r ? std::string("ok") : r.error().What());
  return r;
}

// Builds the text for one turn. An empty result means failure, with the reason in *failure; a
// successful prompt can't be empty, since it either starts with "/" or contains the "[User
// Request]" heading.
std::string FlowAIService::BuildPrompt(const FlowNodeRequest& req, aicmd::PersistentCommander& session,
                                       const fs::path& run_dir, utils::Error* failure) {
  if (utils::Trim(req.user_prompt).starts_with("/")) return req.user_prompt;
  // Mode "selected" with an empty selection is treated like the other modes and then needs
  // all_nodes. That list only has to be non-empty here: its contents are not put into the prompt,
  // while selected nodes are.
  const bool selected = req.mode == "selected" && !req.selected_nodes.empty();
  if (!selected && req.all_nodes.empty()) {
    *failure = utils::Error(i18n::T("NoNodeDataProvided"));
    return {};
  }
  // The long instructions go in only at the start of a conversation: when the caller asks for a
  // new session, or when the session has had no turns yet. If no session information is available,
  // the conversation counts as already begun.
  bool fresh = req.new_session;
  if (!fresh) {
    auto s = session.GetSession();
    fresh = s && s->turn_count == 0;
  }
  std::vector<std::string> parts;
  if (!req.language.empty()) parts.push_back("Please use ***[" + req.language + "]*** for conversation.");
  if (fresh) {
    parts.push_back("\n");
    if (!req.system_prompt.empty())
      parts.push_back("[System Prompt]: \n***Please answer concisely***\n" + req.system_prompt);
    parts.push_back(TaskInstructionBlock());
    parts.push_back("Current Task ID is (task_id=" + req.task_id + ")");
    parts.push_back("*****Any file you create must be stored in the following absolute path: " + run_dir.string() +
                    " *****");
  }
  if (selected) parts.push_back("Currently selected node data:\n" + utils::DumpJson(NodesJson(req.selected_nodes)));
  const std::string user = "[User Request]: \n" + req.user_prompt;
  if (parts.empty()) return user;
  std::string prompt;
  // Joins the parts with blank lines. With language "English", an old session and no selection
  // there is one part, so the prompt is the language sentence, a blank line, then the user's
  // request.
  for (size_t i = 0; i < parts.size(); ++i) prompt += (i ? "\n\n" : "") + parts[i];
  return prompt + "\n\n" + user;
}

namespace {

// The node edits an answer carries; nullopt when it is a plain message.
std::optional<FlowNodeResponse> StructuredAnswer(const std::string& content) {
  // Text that is not a JSON object, or whose fields have the wrong types, is not an error: nullopt
  // makes the caller pass it on as conversation.
  auto doc = utils::ParseJson(CleanFlowJSONResponse(content));
  if (!doc || !doc->is_object()) return std::nullopt;
  FlowNodeResponse r;
  utils::JsonReader reader(*doc, "FlowNodeResponse");
  std::vector<std::string> deleted;
  reader.Field("action", r.action).Field("deletedIds", deleted).Field("message", r.message);
  auto nodes = ReadNodes(*doc, "nodes");
  if (!reader.Done() || !nodes) return std::nullopt;
  r.nodes = std::move(*nodes);
  // As with parentId, an absent or null list stays apart from an empty one, so the response
  // repeats what the agent actually said.
  if (doc->contains("deletedIds") && !(*doc)["deletedIds"].is_null()) r.deleted_ids = std::move(deleted);
  return r;
}

}  // namespace

// Reads just the request id, ahead of the full parse. Malformed JSON or a missing id returns
// false, which leaves the error to ParseFlowNodeRequest and means that requests without an id are
// not checked for repeats.
bool FlowAIService::IsReplay(const std::string& request_json) {
  auto doc = utils::ParseJson(request_json);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("requestId");
  if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) return false;
  const std::string id = it->get<std::string>();
  // Lookup and insertion happen under one lock. Two copies of a request arriving together can't
  // both find the history empty, so only the first is run.
  std::lock_guard lk(req_mu_);
  if (request_history_.contains(id)) {
    Print("[FlowAIService] \u26a0\ufe0f Request deduplication: Ignoring duplicate requestID %s (found in history)", id);
    return true;
  }
  request_history_[id] = std::chrono::steady_clock::now();
  return false;
}

// Makes a backup of the task and creates the folder the agent is told to write to. Both ids must
// have passed CheckPathPart by now, since the task id becomes a folder name here.
utils::Result<fs::path> FlowAIService::PrepareRun(const FlowNodeRequest& req, const fs::path& work) {
  if (!req.message_id.empty() && !req.task_id.empty() && deps_.task_storage_service) {
    // The backup is taken before the agent is called, so it holds the state from before this
    // message. A failed one is only logged and doesn't stop the request.
    auto backup = deps_.task_storage_service->BackupTask(req.task_id, req.message_id);
    if (!backup)
      Print("[FlowAIService] \u26a0\ufe0f BackupTask failed for msg %s: %v", req.message_id, backup.error());
    else
      Print("[FlowAIService] BackupTask success: %s", *backup);
  }
  // Task "T1" gets work/data/T1/run; a request without a task uses the shared work/data/run.
  const fs::path run_dir = req.task_id.empty() ? work / "data" / "run" : work / "data" / req.task_id / "run";
  if (auto made = utils::MakeDirs(run_dir, 0755); !made)
    return utils::Fail(utils::Errorf("failed to create task run directory: %w", made.error()));
  return run_dir;
}

// Handles one flow request from raw JSON to answer and returns only when the agent is done. Errors
// before the agent is called are returned without an event; once Send has been called,
// AnswerFlowNodes reports the outcome by event as well.
utils::Result<FlowNodeResponse> FlowAIService::ProcessFlowNodes(const std::string& provider,
                                                                const std::string& request_json) {
  // Replay suppression comes first, so even a request that fails later is
  // remembered.
  if (IsReplay(request_json))
    return FlowNodeResponse{"", std::nullopt, std::nullopt, "Request ignored (duplicate/replay detected)"};
  auto cfg = deps_.config_dir();
  if (!cfg) return utils::Fail(utils::Errorf("failed to get config directory: %w", cfg.error()));
  const fs::path work = *cfg / "work";
  if (auto made = utils::MakeDirs(work, 0755); !made)
    return utils::Fail(utils::Errorf("failed to create work directory: %w", made.error()));
  const std::string name = OrClaude(provider);
  Print("[FlowAIService] ProcessFlowNodes called with provider: %s, workingDir: %s\n", name, work.string());
  auto parsed = ParseFlowNodeRequest(request_json);
  if (!parsed) return utils::Fail(utils::Errorf("failed to parse request JSON: %w", parsed.error()));
  const FlowNodeRequest req = std::move(*parsed);
  // These checks have to come before PrepareRun, which builds a path from the task id and hands
  // both ids to the backup.
  VELK_TRY(CheckPathPart(req.task_id));
  VELK_TRY(CheckPathPart(req.message_id));

  VELK_ASSIGN_OR_RETURN(const fs::path run_dir, PrepareRun(req, work));

  if (auto e = sessions_.Ensure(name); !e)
    return utils::Fail(utils::Errorf("failed to start %s session: %w", name, e.error()));
  auto session = sessions_.Get(name);
  if (!session) return utils::Fail(utils::Format("%s session not initialized", name));

  utils::Error prompt_failure;
  const std::string prompt = BuildPrompt(req, *session, run_dir, &prompt_failure);
  if (prompt.empty()) return utils::Fail(prompt_failure);

  const Context ctx = Context::Background().WithTimeout(1800s);
  // Registered before the agent is called, so StopGeneration can reach the turn from its start.
  // This relies on the stored copy of the context sharing its cancel state with ctx.
  RegisterRequest(req, ctx);
  // Clears the registration on every return below. It refers to req, so it must be declared after
  // it, and it runs only once the returned answer has been built, final event included.
  struct Unregister {
    FlowAIService* self;
    const FlowNodeRequest& req;
    ~Unregister() { self->UnregisterRequest(req); }
  } unregister{this, req};

  Print("[FlowAIService] Calling AI Provider: %s ...\n", name);
  const auto start = std::chrono::steady_clock::now();
  // Slash commands go to the agent trimmed and without the added prompt text. Their output is the
  // returned message, and this branch publishes no stream or completion event.
  const std::string trimmed = utils::Trim(req.user_prompt);
  if (trimmed.starts_with("/")) {
    Print("[FlowAIService] Detected Slash Command: %s\n", trimmed);
    auto out = session->ExecuteSlashCommand(ctx, trimmed);
    if (!out) return utils::Fail(utils::Errorf("failed to execute command: %w", out.error()));
    return UpdateWithMessage(*out);
  }

  // Each chunk is published with the task and request ids, so a listener can tell parallel
  // requests apart. The request's own new_session flag is passed on, not the wider "fresh" test
  // from BuildPrompt.
  auto result = session->Send(
      ctx, prompt,
      [&](const std::string& chunk) {
        Publish("flow-ai-stream", WithRequestIds(req, utils::Json{{"content", chunk}}));
      },
      req.new_session);
  return AnswerFlowNodes(req, ctx, std::move(result), std::chrono::steady_clock::now() - start);
}

// Fills two maps: request id to context, and task id to its latest request. If r1 and then r2
// start for task T1, T1 points to r2, and stopping by task stops r2. A request without an id is
// not registered and so can't be stopped.
void FlowAIService::RegisterRequest(const FlowNodeRequest& req, const Context& ctx) {
  if (req.request_id.empty()) return;
  Print("[FlowAIService] Registering cancel func for RequestID: %s, TaskID: %s\n", req.request_id, req.task_id);
  std::lock_guard lk(req_mu_);
  active_requests_.insert_or_assign(req.request_id, ctx);
  if (!req.task_id.empty()) active_task_requests_[req.task_id] = req.request_id;
}

void FlowAIService::UnregisterRequest(const FlowNodeRequest& req) {
  if (req.request_id.empty()) return;
  std::lock_guard lk(req_mu_);
  // Only our own entries go: a newer request may own the task by now.
  if (auto it = active_requests_.find(req.request_id); it != active_requests_.end()) active_requests_.erase(it);
  if (auto it = active_task_requests_.find(req.task_id);
      !req.task_id.empty() && it != active_task_requests_.end() && it->second == req.request_id)
    active_task_requests_.erase(it);
  Print("[FlowAIService] Unregistered request: %s (TaskID: %s)\n", req.request_id, req.task_id);
}

// Turns the outcome of a turn into one final event and one return value. The checks run from the
// outside in: failure of the call, error inside the result, empty content, and only then the
// content itself.
utils::Result<FlowNodeResponse> FlowAIService::AnswerFlowNodes(const FlowNodeRequest& req, const Context& ctx,
                                                               aicmd::SendResult result,
                                                               std::chrono::steady_clock::duration duration) {
  // The event goes to listeners and the same text to the caller, so both see one wording.
  const auto fail = [&](std::string text) -> utils::Result<FlowNodeResponse> {
    Publish("flow-ai-error", WithRequestIds(req, utils::Json{{"error", text}}));
    return utils::Fail(std::move(text));
  };
  // Stopping is not reported as an error: listeners get a completion event with an empty message,
  // and the caller gets a normal response saying that generation was stopped.
  const auto cancelled = [&]() -> utils::Result<FlowNodeResponse> {
    Print("[FlowAIService] Generation canceled by user for request: %s\n", req.request_id);
    Publish("flow-ai-complete", WithRequestIds(req, utils::Json{{"message", ""}, {"isStructured", false}}));
    return UpdateWithMessage(i18n::T("stopGeneration"));
  };

  if (!result) {
    const AIError* ai = AIErrorOf(result.error());
    // The context is checked too, because a cancelled call may come back with some other error,
    // which would otherwise be shown as a failed AI call.
    if ((ai && ai->code == ErrorCode::kCanceled) || ctx.Done()) return cancelled();
    const std::string text = utils::Format("AI call failed: %v", result.error().Text());
    Print("[FlowAIService] AI call failed (duration: %v): %v\n", duration, result.error().Text());
    return fail(text);
  }
  if (result->error) {
    const AIError& ai = *result->error;
    switch (ai.code) {
      case ErrorCode::kCanceled:
        return cancelled();
      case ErrorCode::kAuthRequired:
        Print("[FlowAIService] AI auth error: %v\n", ai.Error());
        // The agent's answer says what to do.
        return fail(
            utils::Format("AI authentication required: %s", result->content.empty() ? ai.Error() : result->content));
      case ErrorCode::kIdleTimeout:
        Print("[FlowAIService] AI timeout error: %v\n", ai.Error());
        return fail(utils::Format("AI generation timeout: %s", ai.Error()));
      default:
        Print("[FlowAIService] AI error (code=%d): %v\n", static_cast<int>(ai.code), ai.Error());
        return fail(utils::Format("AI execution error: %s", ai.Error()));
    }
  }
  Print("[FlowAIService] AI response (duration: %v, content length: %d)\n", duration, result->content.size());
  if (result->content.empty()) return fail("AI returned empty content");

  std::optional<FlowNodeResponse> structured = StructuredAnswer(result->content);
  if (!structured) {
    Print("[FlowAIService] AI returned conversation message (unstructured): %s\n",
          TruncateForLog(result->content, 200));
    Publish("flow-ai-complete",
            WithRequestIds(req, utils::Json{{"message", result->content}, {"isStructured", false}}));
    return UpdateWithMessage(result->content);
  }
  // Valid JSON is not enough: only these three actions are passed on as edits. An answer with the
  // action "add", for example, ends as an error naming that action.
  if (structured->action == "update" || structured->action == "delete" || structured->action == "replace_all") {
    Print("[FlowAIService] ProcessFlowNodes success: action=%s, nodes=%d, deletedIds=%d\n", structured->action,
          structured->nodes ? structured->nodes->size() : 0,
          structured->deleted_ids ? structured->deleted_ids->size() : 0);
    Publish("flow-ai-complete", utils::Json{{"message", structured->message}, {"isStructured", true}});
    return *structured;
  }
  Print("[FlowAIService] Invalid action: %s\n", structured->action);
  return fail(utils::Format("AI returned invalid action: %s", structured->action));
}

// Tries the request id first and falls back to the task, also when a request id was given but is
// no longer active. It only signals the context and leaves the entries in place; UnregisterRequest
// removes them when the call returns.
utils::Result<void> FlowAIService::StopGeneration(const std::string& request_id, const std::string& task_id) {
  std::lock_guard lk(req_mu_);
  Print("[FlowAIService] StopGeneration requestId=%s taskId=%s (active: %d)\n", request_id, task_id,
        active_requests_.size());
  if (!request_id.empty()) {
    if (auto it = active_requests_.find(request_id); it != active_requests_.end()) {
      // Cancel runs with req_mu_ held, so the entry can't be erased by a finishing request in the
      // meantime.
      it->second.Cancel();
      return {};
    }
  }
  if (!task_id.empty()) {
    if (auto t = active_task_requests_.find(task_id); t != active_task_requests_.end()) {
      if (auto it = active_requests_.find(t->second); it != active_requests_.end()) {
        Print("[FlowAIService] Stopping request %s of task %s\n", t->second, task_id);
        it->second.Cancel();
        return {};
      }
    }
  }
  std::vector<std::string> ids;
  for (const auto& [id, _] : active_requests_) ids.push_back(id);
  Print("[FlowAIService] Active requests: %v\n", ids);
  return utils::Fail(utils::Format("active request not found: requestId=%s, taskId=%s", request_id, task_id));
}

// ---- Work folder ----

utils::Result<std::string> FlowAIService::GetWorkDir() {
  VELK_ASSIGN_OR_RETURN(fs::path work, WorkFolder());
  return work.string();
}

// Builds a path below work/data without creating it. "T1" with "record" gives work/data/T1/record;
// an empty task id drops that level and gives work/data/record. The id is checked first so that it
// can't lead out of the data folder.
utils::Result<fs::path> FlowAIService::TaskFolder(const std::string& task_id, std::string_view sub) {
  VELK_TRY(CheckPathPart(task_id));
  VELK_ASSIGN_OR_RETURN(fs::path work, WorkFolder());
  fs::path dir = work / "data";
  if (!task_id.empty()) dir /= task_id;
  if (!sub.empty()) dir /= sub;
  return dir;
}

// task_level chooses between the work folder itself and a folder below work/data. The folder is
// created first, so opening a task that has no files yet doesn't fail.
utils::Result<void> FlowAIService::OpenUnder(const std::string& task_id, std::string_view sub, bool task_level) {
  fs::path dir;
  if (task_level) {
    VELK_ASSIGN_OR_RETURN(dir, TaskFolder(task_id, sub));
  } else {
    VELK_ASSIGN_OR_RETURN(dir, WorkFolder());
  }
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Fail(utils::Errorf("failed to create directory: %w", made.error()));
  return deps_.open_folder(dir.string());
}

utils::Result<void> FlowAIService::OpenMcpWorkDir() { return OpenUnder("", "", false); }
utils::Result<void> FlowAIService::OpenTaskWorkDir(const std::string& task_id) { return OpenUnder(task_id, "", true); }
utils::Result<void> FlowAIService::OpenTaskRecordDir(const std::string& task_id) {
  return OpenUnder(task_id, "record", true);
}

// Counts recordings directly inside the folder, ignoring case and subfolders: a.json, B.MP4 and
// notes.txt give 2. A folder that doesn't exist yet counts as 0, not as an error.
utils::Result<int> FlowAIService::GetTaskRecordCount(const std::string& task_id) {
  VELK_ASSIGN_OR_RETURN(fs::path dir, TaskFolder(task_id, "record"));
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  int count = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return utils::Fail(utils::Errorf("failed to read directory: %w", utils::Error(ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return utils::Fail(utils::Errorf("failed to read directory: %w", utils::Error(ec.message())));
    if (it->is_directory(ec)) continue;
    const std::string lower = utils::Lower(it->path().filename().string());
    if (lower.ends_with(".json") || lower.ends_with(".mp4")) ++count;
  }
  return count;
}

// Removes the folder with everything in it and creates it again empty, then tells listeners that
// the count is 0. When there is no folder, nothing has changed and no event is sent.
utils::Result<void> FlowAIService::ClearTaskRecord(const std::string& task_id) {
  VELK_ASSIGN_OR_RETURN(fs::path dir, TaskFolder(task_id, "record"));
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::remove_all(dir, ec);
  if (ec) return utils::Fail(utils::Errorf("failed to remove directory: %w", utils::Error(ec.message())));
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Fail(utils::Errorf("failed to recreate directory: %w", made.error()));
  Publish("record-count-update", utils::Json{{"taskId", task_id}, {"count", 0}});
  return {};
}

// Saves a pasted image from a data URL into the task's "tmp" folder and returns its path, which
// RemoveImage accepts later.
utils::Result<std::string> FlowAIService::UploadImage(const std::string& task_id, const std::string& data_url) {
  if (task_id.empty()) return utils::Fail("taskId is required");
  // The single comma separates the header from the data; base64 itself has no commas, so any other
  // number means malformed input.
  if (std::count(data_url.begin(), data_url.end(), ',') != 1) return utils::Fail("invalid base64 image data");
  const auto comma = data_url.find(',');
  const std::string header = data_url.substr(0, comma);
  std::string content = data_url.substr(comma + 1);
  std::erase_if(content, [](char c) { return c == '\n' || c == '\r'; });
  // The extension comes from the header, not from the image bytes. "data:image/jpeg;base64" gives
  // ".jpg", and a type not listed below is stored as ".png".
  std::string ext = ".png";
  if (header.find("image/jpeg") != std::string::npos || header.find("image/jpg") != std::string::npos)
    ext = ".jpg";
  else if (header.find("image/gif") != std::string::npos)
    ext = ".gif";
  else if (header.find("image/webp") != std::string::npos)
    ext = ".webp";
  VELK_ASSIGN_OR_RETURN(fs::path dir, TaskFolder(task_id, "tmp"));
  if (auto made = utils::MakeDirs(dir, 0755); !made)
    return utils::Fail(utils::Errorf("failed to create directory: %w", made.error()));
  // Decoded before anything is written, so a bad image leaves no file.
  auto bytes = utils::Base64Decode(content);
  if (!bytes) return utils::Fail(utils::Errorf("failed to save image content: %w", bytes.error()));
  const fs::path file = dir / (std::to_string(utils::Time::NowUtc().UnixNanos()) + ext);
  // WriteFile reports here how far it got, so the message can tell a file that couldn't be created
  // from one that couldn't be filled.
  utils::WriteStep step = utils::WriteStep::kOpen;
  if (auto w = utils::WriteFile(file, *bytes, 0644, &step); !w) {
    // A partly written file stays, as a failed decode would leave it.
    if (step == utils::WriteStep::kWrite)
      return utils::Fail(utils::Errorf("failed to save image content: %w", w.error()));
    return utils::Fail(utils::Errorf("failed to create file: %w", w.error()));
  }
  return file.string();
}

utils::Result<void> FlowAIService::RemoveImage(const std::string& path) {
  if (path.empty()) return utils::Fail("filePath is required");
  auto cfg = deps_.config_dir();
  if (!cfg) return utils::Fail(utils::Errorf("failed to get config directory: %w", cfg.error()));
  std::error_code ec;
  // Only pasted images: regular files under work/data/<id>/tmp, checked on
  // the real path so a link can't point elsewhere.
  const fs::path data_root = fs::weakly_canonical(*cfg / "work" / "data", ec);
  // The path is resolved as far as it exists, so an image that is already gone still gets through
  // to the lstat below and counts as removed.
  const fs::path target = fs::weakly_canonical(fs::path(path).lexically_normal(), ec);
  if (ec || !utils::IsWithin(data_root, target)) return utils::Fail("invalid file path");
  const fs::path rel = target.lexically_relative(data_root);
  // Walks the path relative to work/data and wants an id, then "tmp", then at least one more
  // element. "T1/tmp/a.png" passes; "T1/run/a.png", "tmp/a.png" and "T1/tmp" are refused. The
  // order of the tests matters, because each step moves the iterator and must check for the end
  // before reading it.
  auto part = rel.begin();
  if (part == rel.end() || ++part == rel.end() || *part != "tmp" || ++part == rel.end())
    return utils::Fail("invalid file path");
  struct stat st {};
  // lstat looks at the entry itself and doesn't follow a link, so a link is refused below as not
  // being a regular file. A missing file is success, which makes a repeated removal harmless.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return utils::Fail(utils::Error::FromErrno("stat " + target.string(), errno));
  }
  if (!S_ISREG(st.st_mode)) return utils::Fail("invalid file path");
  // The file may disappear between the check and this call; that is the wanted result, so ENOENT
  // is not an error here either.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return utils::Fail(utils::Error::FromErrno("remove " + target.string(), errno));
  return {};
}

utils::Result<std::vector<browser::BackupItem>> FlowAIService::GetTaskBackupList(const std::string& task_id) {
  if (!deps_.task_storage_service) return utils::Fail("TaskStorageService is not initialized");
  VELK_TRY(CheckPathPart(task_id));
  return deps_.task_storage_service->GetBackupList(task_id);
}

utils::Json FlowAIService::GetTerminalAddress() const { return deps_.terminal_address(); }

}  // namespace flowai
