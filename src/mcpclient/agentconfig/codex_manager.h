// Codex's MCP servers, one TOML table per server under "mcp_servers" in
// ~/.codex/config.toml (and <dir>/.codex/config.toml for a project). The
// file is edited statement by statement: a server's tables and keys are
// dropped whole and new sections appended, and every other line of the
// user's file is copied through unchanged.
#pragma once

#include <string>
#include <vector>

#include "mcpclient/agentconfig/mcp_manager.h"

namespace agentconfig {

class CodexManager final : public MCPManager {
 public:
  // Only SSE servers can be written; the working folder's file when the
  // folder is given, else the global one.
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args) override;
  utils::Result<std::string> GetConfigPath() const override;
  // Rewrites the global file on every call: the default sections go to its
  // end, replacing earlier ones and any server that points at our port.
  utils::Result<bool> InstallDefaultMCPs(const std::string& working_dir) override;
  // Servers of the global file; a url key makes an SSE entry, any other
  // server comes back with no fields set.
  utils::Result<MCPServerMap> ListMCPServers() override;
  std::string Name() const override { return "codex"; }
  utils::Result<bool> RemoveDefaultMCPs() override;
  utils::Result<void> RemoveMCPServer(const std::string& working_dir, const std::string& name) override;
  utils::Result<void> RemoveProjectMCPs(const std::string& working_dir) override;
};

utils::Result<void> EnsureCodexDefaultMCPs(const std::string& working_dir);

// The arguments of "codex mcp add" after the program name: a URL server
// ("sse", or no type and a value beginning with "http") as
// mcp add <name> --url <value>, anything else as mcp add <name> -- <value>
// <args...>, each environment pair as --env K=V before the "--". A name or
// URL that the command line could read as an option is refused, and so are
// request headers, which the command can't take.
utils::Result<std::vector<std::string>> CodexMCPAddArgs(const std::string& name, const std::string& transport_type,
                                                        const std::string& command_or_url,
                                                        const std::vector<std::string>& args,
                                                        const MCPEntryExtras& extras = {});
// mcp remove <name>, with the same check of the name.
utils::Result<std::vector<std::string>> CodexMCPRemoveArgs(const std::string& name);

}  // namespace agentconfig
