/*
 * Answers the session interface from two places: an in-memory record guarded by mu_, and the
 * OpenCode configuration in the working folder, reached through agentconfig. Start fills the
 * record and Close empties it, while IsRunning, GetSession and ClearContext work on whatever is
 * there. The MCP methods take no lock and do not ask whether a session was started, so entries can
 * be managed before Start and after Close. Send and ExecuteSlashCommand answer with a fixed
 * failure.
 */
#include "agents/aicmd/opencode_provider.h"

#include "agents/aicmd/persistent_provider.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/log.h"

namespace aicmd {

using aicmd::Context;

utils::Result<std::unique_ptr<OpenCodeProvider>> OpenCodeProvider::New(std::string working_dir) {
  auto found = cmdutil::LookPath("opencode");
  if (!found)
    return utils::Fail(utils::Errorf(
        "opencode command not found; please ensure OpenCode CLI is installed and added to the system PATH: %w",
        found.error()));
  // The constructor is private, which std::make_unique could not reach, so the object is built
  // with new here.
  return std::unique_ptr<OpenCodeProvider>(new OpenCodeProvider(*found, std::move(working_dir)));
}

utils::Result<void> OpenCodeProvider::Start(const Context&) {
  std::lock_guard lk(mu_);
  // A second Start without a Close in between fails and leaves the first session's record as it
  // was.
  if (started_) return utils::Fail("Provider already started");
  aicmd::Session s;
  s.id = utils::Format("opencode-session-%d", utils::Time::NowUtc().UnixNanos());
  s.start_time = utils::Time::Now();
  session_ = std::move(s);
  started_ = true;
  return {};
}

SendResult OpenCodeProvider::Send(const Context&, const std::string&, const StreamHandler&, bool) {
  const std::string msg = "OpenCode Send method not implemented";
  return aicmd::CommandResult{msg, "", aicmd::NewAIError(aicmd::ErrorCode::kProcessFailed, msg)};
}

bool OpenCodeProvider::IsRunning() {
  std::lock_guard lk(mu_);
  return started_;
}

std::optional<aicmd::Session> OpenCodeProvider::GetSession() {
  std::lock_guard lk(mu_);
  return session_;
}

utils::Result<void> OpenCodeProvider::Close() {
  std::lock_guard lk(mu_);
  // Closing a session that was not started succeeds too; afterwards Start is accepted again and
  // makes a new record.
  session_.reset();
  started_ = false;
  return {};
}

utils::Result<std::string> OpenCodeProvider::ExecuteSlashCommand(const Context&, const std::string&) {
  return utils::Fail("OpenCode ExecuteSlashCommand not implemented");
}

utils::Result<void> OpenCodeProvider::ClearContext(const Context&) {
  std::lock_guard lk(mu_);
  // Only the turn count goes back to zero; the session keeps its id, and having no session is not
  // an error.
  if (session_) session_->turn_count = 0;
  return {};
}

// Answers with fixed text and touches neither the record nor the configuration.
utils::Result<std::string> OpenCodeProvider::Init(const Context&, const StreamHandler&) {
  return std::string("OpenCode session initialized.\n");
}

utils::Result<void> OpenCodeProvider::AddMCP(const Context&, const std::string& name, const std::string& transport_type,
                                             const std::string& command_or_url, const std::vector<std::string>& args,
                                             const agentconfig::MCPEntryExtras& extras) {
  utils::Logf("[OpenCode AddMCP] Adding MCP service %s to the configuration file", name);
  if (auto w = agentconfig::AddOpenCodeMCPServer(working_dir_, name, transport_type, command_or_url, args, extras); !w)
    return utils::Fail(utils::Errorf("Failed to write configuration file: %w", w.error()));
  utils::Logf("[OpenCode AddMCP] Successfully added MCP service %s", name);
  return {};
}

utils::Result<void> OpenCodeProvider::RemoveMCP(const Context&, const std::string& name) {
  utils::Logf("[OpenCode RemoveMCP] Removing MCP service %s from the configuration file", name);
  if (auto r = agentconfig::RemoveOpenCodeMCPServer(working_dir_, name); !r)
    return utils::Fail(utils::Errorf("Failed to remove from configuration file: %w", r.error()));
  utils::Logf("[OpenCode RemoveMCP] Successfully removed MCP service %s", name);
  return {};
}

utils::Result<std::vector<MCPServerInfo>> OpenCodeProvider::ListMCP(const Context&) {
  // Failing to add the defaults is only logged, because the entries already configured can still
  // be listed below.
  if (auto e = agentconfig::EnsureOpenCodeDefaultMCPs(working_dir_); !e)
    utils::Logf("[OpenCode ListMCP] Ensuring default MCP configuration failed: %v", e.error());
  auto loaded = agentconfig::LoadOpenCodeMCPServers(working_dir_);
  if (!loaded) {
    utils::Logf("[OpenCode ListMCP] Failed to read configuration file: %v", loaded.error());
    return utils::Fail(ConfigReadError(loaded.error()));
  }
  return ServersFromConfig(*loaded, false);
}

}  // namespace aicmd
