// The MCP servers an agent will use in the session's working folder:
// Claude Code, Gemini CLI and Qwen Code through their configuration files,
// Codex through its own "mcp" sub-commands.
#include <algorithm>
#include <set>

#include "agents/aicmd/persistent_provider.h"
#include "agents/install/prerequisites.h"
#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/agentconfig/tool_fetcher.h"
#include "utils/format.h"
#include "utils/log.h"

namespace aicmd {
namespace {

using aicmd::Context;
using aicmd::MCPServerInfo;

// A missing key and a value that is not a string both read as empty, so callers need to test only
// for emptiness.
std::string TextMember(const utils::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The first filled field of http_url, url and command decides how an entry is shown, and the later
// ones are ignored. An entry with none of them is still listed, with its address and command
// empty.
std::vector<MCPServerInfo> ServersFromConfig(const agentconfig::MCPServerMap& servers, bool use_entry_type) {
  std::vector<MCPServerInfo> out;
  for (const auto& [name, cfg] : servers) {
    MCPServerInfo info;
    info.name = name;
    info.status = "configured";
    if (!cfg.http_url.empty()) {
      info.url = cfg.http_url;
      info.transport = "http";
    } else if (!cfg.url.empty()) {
      info.url = cfg.url;
      // A plain url counts as SSE unless the entry says otherwise: transport "streamable-http"
      // gives "http", while no type and no transport gives "sse".
      const bool streamable = cfg.type == "http" || cfg.type == "remote" || cfg.transport == "streamable-http";
      info.transport = streamable ? "http" : "sse";
    } else if (!cfg.command.empty()) {
      info.command = cfg.command;
      info.transport = "stdio";
    }
    // The entry's own type wins over the derived one when the caller asks for it. A url entry of
    // type "remote" is "http" up to here and is then shown as "remote".
    if (use_entry_type && !cfg.type.empty()) info.transport = cfg.type;
    out.push_back(std::move(info));
  }
  return out;
}

// Output that is not a JSON array gives an empty list, not an error. One element that is not an
// object empties the whole result, while an entry without a name is merely skipped.
std::vector<MCPServerInfo> ParseMCPListJSON(std::string_view output) {
  std::vector<MCPServerInfo> out;
  auto doc = utils::ParseJson(output);
  if (!doc || !doc->is_array()) return out;
  for (const auto& obj : *doc) {
    if (!obj.is_object()) return {};
    MCPServerInfo info;
    info.name = TextMember(obj, "name");
    info.status = TextMember(obj, "status");
    // When "transport" holds an object, TextMember reads it as empty and "type" is tried instead.
    const auto transport_of = [](const utils::Json& o) {
      std::string t = TextMember(o, "transport");
      return t.empty() ? TextMember(o, "type") : t;
    };
    // Current Codex releases nest the entry under "transport" as an object;
    // earlier ones under "server".
    for (const char* nest : {"server", "transport"}) {
      // Each field is filled only while it is empty, so "server" goes before "transport" and both
      // before the entry's top level. For
      // {"name":"a","transport":{"type":"stdio","command":"npx"}} the nested object gives "stdio"
      // and "npx", and the top-level reads below leave them alone.
      auto inner = obj.find(nest);
      if (inner == obj.end() || !inner->is_object()) continue;
      if (info.transport.empty()) info.transport = transport_of(*inner);
      if (info.url.empty()) info.url = TextMember(*inner, "url");
      if (info.command.empty()) info.command = TextMember(*inner, "command");
    }
    if (info.transport.empty()) info.transport = transport_of(obj);
    if (info.url.empty()) info.url = TextMember(obj, "url");
    if (info.command.empty()) info.command = TextMember(obj, "command");
    if (info.status.empty()) info.status = "configured";
    // Without a "tools" array the field stays unset, meaning not obtained; an empty array sets an
    // empty list.
    if (auto tools = obj.find("tools"); tools != obj.end() && tools->is_array()) {
      std::vector<std::string> names;
      for (const auto& t : *tools)
        if (t.is_string() && !t.get<std::string>().empty()) names.push_back(t.get<std::string>());
      info.tools = std::move(names);
    }
    if (info.name.empty()) continue;
    out.push_back(std::move(info));
  }
  return out;
}

// Unwraps one level only; an error without a cause supplies its own text. The kind comes from the
// same error as the text, so callers can still tell failures apart by it.
utils::Error ConfigReadError(const utils::Error& e) {
  // The managers' own context is for the log; the cause names the file.
  const utils::Error& cause = e.Cause() ? *e.Cause() : e;
  return utils::Error("Failed to read configuration file: " + cause.What(), cause.Kind());
}

// RemoveMCP and SessionView find a record by its "name" key, so that key must stay. There is no
// "status" key here, so SessionView shows an empty status for these records.
utils::Json AddedMCPRecord(const std::string& name, const std::string& transport_type,
                           const std::string& command_or_url) {
  utils::Json rec = utils::Json::object();
  rec["name"] = name;
  rec["transportType"] = transport_type;
  // The session is shown to the UI: an address's keys stay out of it.
  rec["commandOrUrl"] = aicmd::ShownMCPTarget(command_or_url);
  return rec;
}

// Rebuilds session records from the servers Codex's manager lists as approved. A failed read is
// logged and gives an empty list, so the caller sees no error.
std::vector<utils::Json> StoredCodexAdditions() {
  std::vector<utils::Json> out;
  auto approved = agentconfig::CodexManager().ListApprovedMCPServers();
  if (!approved) {
    utils::Logf("[Codex Start] Could not read the servers added before: %v", approved.error());
    return out;
  }
  // The default servers are not the user's additions, so their keys are gathered to be left out.
  std::set<std::string> builtin;
  for (const auto& e : agentconfig::DefaultMCPEntries()) builtin.insert(e.key);
  for (const auto& [name, c] : *approved) {
    if (builtin.contains(name)) continue;
    out.push_back(c.command.empty() ? AddedMCPRecord(name, "http", c.url) : AddedMCPRecord(name, "stdio", c.command));
  }
  return out;
}

// Changes the agent's configuration first and the session's record last, so a failed change
// returns early and leaves the session as it was. Where both locks are held, mcp_mu_ is taken
// before mu_; the reverse order elsewhere could deadlock.
utils::Result<void> PersistentProvider::AddMCP(const Context& ctx, const std::string& name,
                                               const std::string& transport_type, const std::string& command_or_url,
                                               const std::vector<std::string>& args,
                                               const agentconfig::MCPEntryExtras& extras) {
  // Not under mu_: the Codex command may take its whole limit, and a
  // running turn, its cancel and the UI's polls need the session meanwhile.
  std::lock_guard mcp_lock(mcp_mu_);
  // Only the session's record uses this copy. The writers get the caller's transport_type
  // unchanged, even when it is empty.
  std::string recorded_type = transport_type;
  if (agent_.kind == AgentKind::kCodex &&
      agentconfig::CodexEntryCarriesSecrets(transport_type, command_or_url, args, extras)) {
    // Where "codex mcp add" writes, through our own writer: the command
    // line would show the secrets to every local user.
    utils::Logf("%s Adding MCP service %s to the configuration file", Prefix("AddMCP"), name);
    if (auto w = agentconfig::CodexManager().AddMCPServer("", name, transport_type, command_or_url, args, extras); !w)
      return utils::Fail(utils::Errorf("Failed to add MCP server: %w. Output: %s", w.error(), ""));
    if (recorded_type.empty()) recorded_type = command_or_url.starts_with("http") ? "http" : "stdio";
  } else if (agent_.kind == AgentKind::kCodex) {
    utils::Logf("%s Adding MCP service %s", Prefix("AddMCP"), name);
    auto cmd_args = agentconfig::CodexMCPAddArgs(name, transport_type, command_or_url, args, extras);
    if (!cmd_args) return utils::Fail(utils::Errorf("Failed to add MCP server: %w. Output: %s", cmd_args.error(), ""));
    auto run = install::RunCommand(ctx, executable_path_, *cmd_args, working_dir_, true);
    // Comes before the error check so that it also runs after a failed command, which may have
    // touched the files already.
    agentconfig::KeepAgentFilesPrivate(agent_.name, working_dir_);
    if (run.error)
      return utils::Fail(utils::Errorf("Failed to add MCP server: %w. Output: %s", *run.error, run.output));
    // The server is already added by now, so a failed approval is logged and the call still
    // succeeds. Both an error and a false result count as not approved.
    if (auto approved = agentconfig::CodexManager().ApproveMCPServer(name); !approved || !*approved)
      utils::Logf("%s Tools of %s will need approval in Codex's turns: %v", Prefix("AddMCP"), name,
                  approved ? utils::Error("its entry is not a table of its own") : approved.error());
    // Relies on CodexMCPAddArgs giving at least four arguments, with "--url" in the fourth place
    // for an address. A change to that order would record the wrong type.
    if (recorded_type.empty()) recorded_type = (*cmd_args)[3] == "--url" ? "http" : "stdio";
  } else {
    utils::Logf("%s Adding MCP service %s to the configuration file", Prefix("AddMCP"), name);
    // Qwen is the fallback of this choice, as in the similar ones below, so a new AgentKind would
    // be written to Qwen's configuration unless it gets a branch.
    utils::Result<void> written =
        agent_.kind == AgentKind::kClaude
            ? agentconfig::AddClaudeMCPServer(working_dir_, name, transport_type, command_or_url, args, extras)
        : agent_.kind == AgentKind::kGemini
            ? agentconfig::AddGeminiMCPServer(working_dir_, name, transport_type, command_or_url, args, extras)
            : agentconfig::AddQwenMCPServer(working_dir_, name, transport_type, command_or_url, args, extras);
    if (!written) return utils::Fail(utils::Errorf("Failed to write configuration file: %w", written.error()));
    // An untyped address is recorded as "sse" here but as "http" for Codex, in line with how
    // ServersFromConfig reads a plain url. For Claude an empty type stays empty.
    if (recorded_type.empty() && agent_.kind != AgentKind::kClaude)
      recorded_type = command_or_url.starts_with("http") ? "sse" : "stdio";
  }
  std::lock_guard lk(mu_);
  // With no session, the configuration change is the whole job. The list is unset until something
  // fills it, hence the emplace before the push.
  if (session_) {
    if (!session_->mcp_servers) session_->mcp_servers.emplace();
    session_->mcp_servers->push_back(AddedMCPRecord(name, recorded_type, command_or_url));
  }
  utils::Logf("%s Successfully added MCP service %s", Prefix("AddMCP"), name);
  return {};
}

// Follows AddMCP's order: the configuration changes under mcp_mu_, then the session's record under
// mu_. A failure returns before the record is touched, so the session goes on showing the server.
utils::Result<void> PersistentProvider::RemoveMCP(const Context& ctx, const std::string& name) {
  std::lock_guard mcp_lock(mcp_mu_);
  if (agent_.kind == AgentKind::kCodex) {
    utils::Logf("%s Removing MCP service %s", Prefix("RemoveMCP"), name);
    auto cmd_args = agentconfig::CodexMCPRemoveArgs(name);
    if (!cmd_args)
      return utils::Fail(utils::Errorf("Failed to remove MCP server: %w. Output: %s", cmd_args.error(), ""));
    auto run = install::RunCommand(ctx, executable_path_, *cmd_args, working_dir_, true);
    agentconfig::KeepAgentFilesPrivate(agent_.name, working_dir_);
    if (run.error)
      return utils::Fail(utils::Errorf("Failed to remove MCP server: %w. Output: %s", *run.error, run.output));
  } else {
    utils::Logf("%s Removing MCP service %s from the configuration file", Prefix("RemoveMCP"), name);
    utils::Result<void> removed =
        agent_.kind == AgentKind::kClaude   ? agentconfig::RemoveClaudeMCPServer(working_dir_, name)
        : agent_.kind == AgentKind::kGemini ? agentconfig::RemoveGeminiMCPServer(working_dir_, name)
                                            : agentconfig::RemoveQwenMCPServer(working_dir_, name);
    if (!removed) return utils::Fail(utils::Errorf("Failed to remove from configuration file: %w", removed.error()));
  }
  std::lock_guard lk(mu_);
  if (session_ && session_->mcp_servers) {
    std::vector<utils::Json> kept;
    // Drops all records with this name, not just the first, and keeps values that are not objects,
    // since they have no name to compare. Moving out of the old list is fine because it is
    // replaced right after, still under mu_.
    for (auto& v : *session_->mcp_servers)
      if (!v.is_object() || TextMember(v, "name") != name) kept.push_back(std::move(v));
    session_->mcp_servers = std::move(kept);
  }
  utils::Logf("%s Successfully removed MCP service %s", Prefix("RemoveMCP"), name);
  return {};
}

// Answers from the session in memory, without running a command or reading a file. No session, or
// one without a server list, gives an empty result.
std::vector<MCPServerInfo> PersistentProvider::SessionView() {
  std::lock_guard lk(mu_);
  std::vector<MCPServerInfo> out;
  if (!session_ || !session_->mcp_servers) return out;
  for (const auto& v : *session_->mcp_servers) {
    if (!v.is_object()) continue;
    MCPServerInfo info;
    info.name = TextMember(v, "name");
    info.status = TextMember(v, "status");
    // Links a tool to its server by name: for server "docs", the tool "mcp__docs__search" is
    // listed as "search". A session with no tools reported gives each server an empty list, not an
    // unset one.
    const std::string prefix = "mcp__" + info.name + "__";
    std::vector<std::string> tools;
    if (session_->tools)
      for (const auto& t : *session_->tools)
        if (t.starts_with(prefix)) tools.push_back(t.substr(prefix.size()));
    info.tools = std::move(tools);
    out.push_back(std::move(info));
  }
  return out;
}

// Tries to put the default servers in place, then lists what is configured. Codex is asked through
// its own command, under mcp_mu_ so that the listing can't overlap an add or remove; the others
// are read from their configuration files.
utils::Result<std::vector<MCPServerInfo>> PersistentProvider::ListMCP(const Context& ctx) {
  const std::string P = Prefix("ListMCP");
  if (agent_.kind == AgentKind::kCodex) {
    std::lock_guard mcp_lock(mcp_mu_);
    // Failing to add the defaults is only logged, since the servers already configured can still
    // be listed.
    if (auto e = agentconfig::EnsureCodexDefaultMCPs(working_dir_); !e)
      utils::Logf("%s Ensuring default MCP configuration failed: %v", P, e.error());
    auto run = install::RunCommand(ctx, executable_path_, {"mcp", "list", "--json"}, working_dir_, false);
    agentconfig::KeepAgentFilesPrivate(agent_.name, working_dir_);
    if (run.error) return utils::Fail(utils::Errorf("Failed to list MCP servers: %w", *run.error));
    return ParseMCPListJSON(run.output);
  }

  utils::Result<void> ensured = agent_.kind == AgentKind::kClaude   ? agentconfig::EnsureClaudeDefaultMCPs(working_dir_)
                                : agent_.kind == AgentKind::kGemini ? agentconfig::EnsureGeminiDefaultMCPs(working_dir_)
                                                                    : agentconfig::EnsureQwenDefaultMCPs(working_dir_);
  if (!ensured) utils::Logf("%s Ensuring default MCP configuration failed: %v", P, ensured.error());
  agentconfig::KeepAgentFilesPrivate(agent_.name, working_dir_);

  utils::Result<agentconfig::MCPServerMap> loaded =
      agent_.kind == AgentKind::kClaude   ? agentconfig::LoadClaudeMCPServers(working_dir_)
      : agent_.kind == AgentKind::kGemini ? agentconfig::LoadGeminiMCPServers(working_dir_)
                                          : agentconfig::LoadQwenMCPServers(working_dir_);
  if (!loaded) {
    // A file the agent can't read either is the user's to fix: an empty
    // list would say there is nothing to fix.
    utils::Logf("%s Failed to read configuration file: %v", P, loaded.error());
    return utils::Fail(ConfigReadError(loaded.error()));
  }
  // Only Claude's entries have their own type shown in place of the derived transport.
  auto list = ServersFromConfig(*loaded, agent_.kind == AgentKind::kClaude);
  // Tools are fetched for Gemini and Qwen alone, and only with a working folder set. Otherwise
  // they stay unset, which readers take as not obtained.
  if (agent_.kind != AgentKind::kClaude && !working_dir_.empty()) {
    auto tools =
        agentconfig::FetchAllMCPTools(ctx, agent_.kind == AgentKind::kGemini ? ".gemini" : ".qwen", working_dir_);
    // A failed fetch costs only the tool names: the servers are still returned. A server that is
    // absent from the fetched map also keeps its tools unset.
    if (!tools) {
      utils::Logf("%s Obtaining tools from configuration file failed: %v", P, tools.error());
    } else if (*tools) {
      for (auto& info : list)
        if (auto it = (*tools)->find(info.name); it != (*tools)->end()) info.tools = it->second;
    }
  }
  return list;
}

}  // namespace aicmd
