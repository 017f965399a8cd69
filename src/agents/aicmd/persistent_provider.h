// One conversation with an agent command line (Claude Code, Codex, Gemini
// CLI or Qwen Code) in a working folder. No agent process lives between
// turns: each Send starts the agent as a child, writes the prompt to its
// standard input and reads its JSON lines; later turns ask the agent to
// continue its own conversation. The flow editor's AI and the universal
// chat hold one per agent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/aicmd/agent_table.h"
#include "agents/aicmd/interfaces.h"
#include "agents/aicmd/pipe_read.h"
#include "mcpclient/agentconfig/mcp_manager.h"

namespace aicmd {

class PersistentProvider : public PersistentCommander {
 public:
  // Fails with the agent's "command not found" text when its program is
  // not on PATH.
  static utils::Result<std::unique_ptr<PersistentProvider>> New(AgentKind kind, std::string working_dir);

  utils::Result<void> AddMCP(const aicmd::Context& ctx, const std::string& name, const std::string& transport_type,
                             const std::string& command_or_url, const std::vector<std::string>& args,
                             const agentconfig::MCPEntryExtras& extras = {}) override;
  utils::Result<void> ClearContext(const aicmd::Context& ctx) override;
  utils::Result<void> Close() override;
  utils::Result<std::string> ExecuteSlashCommand(const aicmd::Context& ctx, const std::string& command) override;
  std::optional<aicmd::Session> GetSession() override;
  utils::Result<std::string> Init(const aicmd::Context& ctx, const StreamHandler& handler) override;
  bool IsRunning() override;
  utils::Result<std::vector<MCPServerInfo>> ListMCP(const aicmd::Context& ctx) override;
  utils::Result<void> RemoveMCP(const aicmd::Context& ctx, const std::string& name) override;
  SendResult Send(const aicmd::Context& ctx, const std::string& prompt, const StreamHandler& handler,
                  bool new_session) override;
  utils::Result<void> Start(const aicmd::Context& ctx) override;

  // A turn with no output line for this long is ended (300 s).
  void SetIdleLimit(std::chrono::milliseconds limit) { idle_limit_ = limit; }
  // A turn whose output lines pass this many bytes is ended (32 MiB).
  void SetOutputLimit(std::size_t bytes) { output_limit_ = bytes; }
  // Where a turn's standard output is read from: tests stand in a source
  // whose pace the test, not the scheduler, sets.
  void SetOutputRead(PipeRead read) { output_read_ = std::move(read); }

  // Login checks: whether some way the agent signs in is set up, and the
  // agent's own login in a terminal window; false when no window could be
  // opened (no display, no terminal emulator), which the turn's answer then
  // says.
  bool IsTokenValid() const;
  bool LaunchAuthWindow() const;

 private:
  class Turn;

  PersistentProvider(const AgentRow& row, std::string executable, std::string working_dir)
      : agent_(row), executable_path_(std::move(executable)), working_dir_(std::move(working_dir)) {}

  // The turn's arguments: first or later, with the session's id and the
  // auth type where the agent takes them.
  std::vector<std::string> TurnArgs(const aicmd::Session& s, const agentconfig::AgentAuth& auth) const;

  // Both need mu_ held.
  void StartLocked();
  std::string NewSessionID() const;

  std::string Prefix(std::string_view op) const { return "[" + agent_.label + " " + std::string(op) + "]"; }
  std::vector<MCPServerInfo> SessionView();
  utils::Result<std::string> RunMemoryFileTurn(const aicmd::Context& ctx, const StreamHandler& h, bool from_init);
  utils::Result<void> EnsureMemoryFile(std::string& path);

  const AgentRow& agent_;
  const std::string executable_path_;
  const std::string working_dir_;
  std::chrono::milliseconds idle_limit_{std::chrono::seconds(300)};
  std::size_t output_limit_ = 32u << 20;
  PipeRead output_read_;

  std::mutex exec_mu_;  // held for a whole turn; taken before mu_
  std::mutex mcp_mu_;   // one MCP command at a time; taken before mu_
  std::mutex mu_;
  bool started_ = false;
  // Replaced, never edited in place by Close: a turn compares its own record
  // with the live one before writing, so a closed session stays closed.
  std::shared_ptr<aicmd::Session> session_;
  std::optional<aicmd::Context> current_cancel_;
};

// Configured entries as listed servers: "sse" with a URL, "stdio" with a
// command; Claude Code puts an entry's own type in place of that.
std::vector<MCPServerInfo> ServersFromConfig(const agentconfig::MCPServerMap& servers, bool use_entry_type);
// Codex "mcp list --json" output as server entries.
std::vector<MCPServerInfo> ParseMCPListJSON(std::string_view output);
// A configuration file that could not be read, for the API: the file and
// what is wrong in it.
utils::Error ConfigReadError(const utils::Error& e);
// The session's record of a server AddMCP added.
utils::Json AddedMCPRecord(const std::string& name, const std::string& transport_type,
                           const std::string& command_or_url);
// The servers added to Codex before, as the session records them: what
// Codex's global file holds approved beside the built-in endpoints.
std::vector<utils::Json> StoredCodexAdditions();

}  // namespace aicmd
