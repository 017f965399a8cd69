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
  // A streamable HTTP address with its headers, or a command with its
  // arguments and environment, its tools' calls approved; the working
  // folder's file when the folder is given, else the global one. An event
  // stream is refused unless it is the built-in server's, whose streamable
  // twin is written instead.
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args) override;
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args, const MCPEntryExtras& extras);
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

  // Lets a turn call the tools of the global file's server `name` unasked,
  // in the server's own table, as every entry the program writes does;
  // false when the file holds no table of that name.
  utils::Result<bool> ApproveMCPServer(const std::string& name);
  // The global file's servers whose own entry lets a turn call their tools
  // unasked: the program's and those it added, with their address or
  // command.
  utils::Result<MCPServerMap> ListApprovedMCPServers();
  // The global file's servers whose own entry doesn't let a turn call
  // their tools unasked, in the file's order.
  utils::Result<std::vector<std::string>> ServersToApprove();
};

utils::Result<void> EnsureCodexDefaultMCPs(const std::string& working_dir);

// Whether the entry holds something secret (headers, the built-in
// server's token, an environment, secret-bearing arguments, a key in the
// address): such an entry goes into the file, never on a command line.
bool CodexEntryCarriesSecrets(const std::string& transport_type, const std::string& command_or_url,
                              const std::vector<std::string>& args, const MCPEntryExtras& extras);
// The arguments of "codex mcp add" after the program name: a URL server
// ("http", "sse", or no type and a value beginning with "http") as
// mcp add <name> --url <value>, anything else as mcp add <name> -- <value>
// <args...>. A name or URL that the command line could read as an option
// is refused, and so is an entry that carries secrets.
utils::Result<std::vector<std::string>> CodexMCPAddArgs(const std::string& name, const std::string& transport_type,
                                                        const std::string& command_or_url,
                                                        const std::vector<std::string>& args,
                                                        const MCPEntryExtras& extras = {});
// mcp remove <name>, with the same check of the name.
utils::Result<std::vector<std::string>> CodexMCPRemoveArgs(const std::string& name);

}  // namespace agentconfig
