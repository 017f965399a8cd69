// The contract shared by the managers that keep MCP server entries in the
// configuration files of the agent command lines (Claude Code, Codex,
// Gemini CLI, Qwen Code, OpenCode, OpenClaw), the entry record they read
// and write, and the table of this program's own MCP endpoints that every
// manager installs. The agent sessions and the tool-list fetcher use them;
// the registry of external MCP servers reads the default table.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace agentconfig {

// One MCP server entry in an agent's file.
struct MCPServerConfig {
  std::string URL;
  std::string Type;  // "sse", "http", "stdio" or empty
  std::string Command;
  std::vector<std::string> Args;
  // Request headers of a URL entry, the environment of a command.
  std::map<std::string, std::string> Headers, Env;

  bool operator==(const MCPServerConfig&) const = default;

  // Non-empty fields only, in the order "url", "type", "command", "args",
  // "headers", "env".
  utils::Json ToJson() const;
  // Keys match the four fields without regard to letter case; other keys
  // are ignored. A value of the wrong kind is an error; null is empty.
  // "headers" keeps its string values and skips anything else, as the
  // agents' own formats differ there.
  static utils::Result<MCPServerConfig> FromJson(const utils::Json& v);
};

using MCPServerMap = std::map<std::string, MCPServerConfig>;

// What an added entry carries beyond its address or command line.
struct MCPEntryExtras {
  std::map<std::string, std::string> headers;  // for a URL entry
  std::map<std::string, std::string> env;      // for a command
};

struct DefaultMCPEntry {
  std::string Key;
  std::string Path;
  std::string DisplayName;
};

inline constexpr std::string_view kDefaultMCPBaseURL = "http://localhost:6869";

// The five endpoints of the built-in MCP server, in their fixed order.
const std::vector<DefaultMCPEntry>& DefaultMCPEntries();
// Key -> {URL: base + path, Type: "sse", Headers: the MCP token's
// Authorization header}.
std::map<std::string, MCPServerConfig> DefaultMCPConfigs(std::string_view token);
// The default entries in table order, as (key, config).
std::vector<std::pair<std::string, MCPServerConfig>> DefaultMCPConfigsInOrder(std::string_view token);
// The program's MCP token for the entries it writes; fails when the token
// file can't be read or made.
utils::Result<std::string> EntryToken();

// An entry of this program's own: its URL begins with the base address, a
// byte-exact comparison.
bool IsLocalMCPURL(std::string_view url);

// The headers an entry written for `url` carries: the MCP token's
// Authorization when the URL is the built-in server's port under a
// loopback name, none otherwise (or when the token can't be read).
std::map<std::string, std::string> EntryHeaders(std::string_view url);
// `url` with "token=<MCP token>" added to its query when it is the built-in
// server's, for entries whose format has no header field.
std::string EntryURLWithToken(const std::string& url);

// The user's home folder: $HOME.
utils::Result<std::string> GetUserHomeDir();

// The one lock of all managers; every file operation holds it throughout.
std::mutex& ConfigFileMutex();

class MCPManager {
 public:
  virtual ~MCPManager() = default;
  virtual utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                           const std::string& transport_type, const std::string& command_or_url,
                                           const std::vector<std::string>& args) = 0;
  virtual utils::Result<std::string> GetConfigPath() const = 0;
  // True on every success, whether or not a file was written.
  virtual utils::Result<bool> InstallDefaultMCPs(const std::string& working_dir) = 0;
  // The entries of the global file; a missing file gives none.
  virtual utils::Result<MCPServerMap> ListMCPServers() = 0;
  virtual std::string Name() const = 0;
  virtual utils::Result<bool> RemoveDefaultMCPs() = 0;
  virtual utils::Result<void> RemoveMCPServer(const std::string& working_dir, const std::string& name) = 0;
  virtual utils::Result<void> RemoveProjectMCPs(const std::string& working_dir) = 0;
};

}  // namespace agentconfig
