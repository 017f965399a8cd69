// The OpenCode session: it keeps a session record and manages OpenCode's
// MCP entries, but never runs the OpenCode command line, so a turn fails
// with code 4.
#pragma once

#include <memory>
#include <mutex>

#include "agents/aicmd/interfaces.h"

namespace aicmd {

class OpenCodeProvider : public PersistentCommander {
 public:
  static utils::Result<std::unique_ptr<OpenCodeProvider>> New(std::string working_dir);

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

 private:
  OpenCodeProvider(std::string exe, std::string dir) : executable_path_(std::move(exe)), working_dir_(std::move(dir)) {}
  std::string executable_path_;
  std::string working_dir_;
  // The record is small; a lock keeps concurrent route calls safe.
  std::mutex mu_;
  bool started_ = false;
  std::optional<aicmd::Session> session_;
};

}  // namespace aicmd
