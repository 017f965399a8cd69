// Claude Code's MCP servers in their three scopes: the user scope (the
// top-level "mcpServers" of ~/.claude.json), the local scope (the
// "mcpServers" of the working folder's entry under "projects" in the same
// file) and the project scope (<dir>/.mcp.json). ~/.claude.json is Claude
// Code's own state file: only the objects changed are touched, every other
// key is written back as it was.
#pragma once

#include <string>
#include <vector>

#include "mcpclient/agentconfig/mcp_manager.h"

namespace agentconfig {

class ClaudeManager final : public MCPManager {
 public:
  // Adds or replaces the entry in the working folder's local scope.
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args) override;
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args, const MCPEntryExtras& extras);
  utils::Result<std::string> GetConfigPath() const override;
  utils::Result<bool> InstallDefaultMCPs(const std::string& working_dir) override;
  // The user scope.
  utils::Result<MCPServerMap> ListMCPServers() override;
  std::string Name() const override { return "claude"; }
  utils::Result<bool> RemoveDefaultMCPs() override;
  // Deletes the name from the one scope that holds it; a name held by more
  // than one scope is refused.
  utils::Result<void> RemoveMCPServer(const std::string& working_dir, const std::string& name) override;
  utils::Result<void> RemoveProjectMCPs(const std::string& working_dir) override;

  // What Claude Code sees from the folder: user, then project, then local
  // scope, later ones replacing same-named entries.
  utils::Result<MCPServerMap> ListMCPServersForWorkingDir(const std::string& working_dir);
};

// The entry that AddMCPServer writes for a transport type and value.
MCPServerConfig BuildClaudeMCPServerConfig(const std::string& transport_type, const std::string& command_or_url,
                                           const std::vector<std::string>& args, const MCPEntryExtras& extras = {});

// The Claude Code session's operations, each on a new manager.
utils::Result<void> AddClaudeMCPServer(const std::string& working_dir, const std::string& name,
                                       const std::string& transport_type, const std::string& command_or_url,
                                       const std::vector<std::string>& args, const MCPEntryExtras& extras = {});
utils::Result<void> RemoveClaudeMCPServer(const std::string& working_dir, const std::string& name);
utils::Result<void> EnsureClaudeDefaultMCPs(const std::string& working_dir);
utils::Result<MCPServerMap> LoadClaudeMCPServers(const std::string& working_dir);

}  // namespace agentconfig
