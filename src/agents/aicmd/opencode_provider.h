// The OpenCode session: it keeps a session record and manages OpenCode's
// MCP entries, but never runs the OpenCode command line, so a turn fails
// with code 4.
#pragma once

#include <memory>
#include <mutex>

#include "agents/aicmd/interfaces.h"

namespace aicmd {

class OpenCodeProvider : public interfaces::PersistentCommander {
 public:
  static utils::Result<std::unique_ptr<OpenCodeProvider>> New(std::string working_dir);

  utils::Result<void> AddMCP(const interfaces::Context& ctx, const std::string& name,
                             const std::string& transport_type, const std::string& command_or_url,
                             const std::vector<std::string>& args,
                             const mcputil::MCPEntryExtras& extras = {}) override;
  utils::Result<void> ClearContext(const interfaces::Context& ctx) override;
  utils::Result<void> Close() override;
  utils::Result<std::string> ExecuteSlashCommand(const interfaces::Context& ctx, const std::string& command) override;
  std::optional<interfaces::Session> GetSession() override;
  utils::Result<std::string> Init(const interfaces::Context& ctx, const interfaces::StreamHandler& handler) override;
  bool IsRunning() override;
  utils::Result<std::vector<interfaces::MCPServerInfo>> ListMCP(const interfaces::Context& ctx) override;
  utils::Result<void> RemoveMCP(const interfaces::Context& ctx, const std::string& name) override;
  interfaces::SendResult Send(const interfaces::Context& ctx, const std::string& prompt,
                              const interfaces::StreamHandler& handler, bool new_session) override;
  utils::Result<void> Start(const interfaces::Context& ctx) override;

 private:
  OpenCodeProvider(std::string exe, std::string dir) : executable_path_(std::move(exe)), working_dir_(std::move(dir)) {}
  std::string executable_path_;
  std::string working_dir_;
  // The record is small; a lock keeps concurrent route calls safe.
  std::mutex mu_;
  bool started_ = false;
  std::optional<interfaces::Session> session_;
};

}  // namespace aicmd
