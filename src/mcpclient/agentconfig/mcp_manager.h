// The contract shared by the managers that keep MCP server entries in the
// configuration files of the agent command lines (Claude Code, Codex,
// Gemini CLI, Qwen Code, OpenCode, OpenClaw), the entry record they read
// and write, and the table of this program's own MCP endpoints that every
// manager installs. The agent sessions and the tool-list fetcher use them;
// the registry of external MCP servers reads the default table.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace agentconfig {

// One MCP server entry in an agent's file.
struct MCPServerConfig {
  std::string url;
  // Gemini CLI's and Qwen Code's streamable HTTP address.
  std::string http_url;
  std::string type;  // "sse", "http", "stdio", OpenCode's "remote" and "local", or empty
  std::string command;
  std::vector<std::string> args;
  // Request headers of a URL entry, the environment of a command.
  std::map<std::string, std::string> headers, env;
  std::optional<bool> enabled;  // OpenCode's
  std::string transport;        // OpenClaw's: "streamable-http", "sse"

  bool operator==(const MCPServerConfig&) const = default;

  // Non-empty fields only, in the order "url", "httpUrl", "type",
  // "transport", "command", "args", "headers", "env", "enabled".
  utils::Json ToJson() const;
  // Keys match the fields without regard to letter case; other keys are
  // ignored. A value of the wrong kind is an error; null is empty.
  // "headers" and "env" (OpenCode: "environment") keep their string values
  // and skip anything else, as the agents' own formats differ there; a
  // "command" given as a list (OpenCode) is the program and its arguments.
  static utils::Result<MCPServerConfig> FromJson(const utils::Json& v);
};

using MCPServerMap = std::map<std::string, MCPServerConfig>;

// What an added entry carries beyond its address or command line.
struct MCPEntryExtras {
  std::map<std::string, std::string> headers;  // for a URL entry
  std::map<std::string, std::string> env;      // for a command
};

struct DefaultMCPEntry {
  std::string key;
  std::string path;  // the event-stream path, "/sse/<group>"
  std::string display_name;
  // The group's streamable HTTP path, "/http/<group>".
  std::string HTTPPath() const;
};

// The literal address: agents resolve "localhost" to ::1 first, where
// another account could listen.
inline constexpr std::string_view kDefaultMCPBaseURL = "http://127.0.0.1:6869";
// What earlier versions wrote; their entries count as the program's own
// and are brought to the literal address.
inline constexpr std::string_view kLegacyMCPBaseURL = "http://localhost:6869";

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

// An entry of this program's own, its URL read as an address (as the
// refusal of the built-in port reads it): under any name when it names the
// server as earlier versions wrote it (http, localhost, port 6869), under
// one of the default keys when it names the base address. An address
// with user info names another host ("localhost:6869@host") or another
// login: never ours. A user's entry of another name at the base address
// stays the user's.
bool IsLocalMCPURL(std::string_view name, std::string_view url);
bool IsLocalEntry(std::string_view name, const MCPServerConfig& c);
// The built-in server's port under any name that reaches this machine
// (any case, a trailing dot, any 127/8 form, 0.0.0.0, [::1], user info):
// an address no entry may add, since it can't carry the token.
bool IsOwnEndpoint(std::string_view url);
// The built-in server under a name the program itself writes, and the
// only addresses the MCP token is ever sent to: another name may reach
// another user's listener.
bool IsOwnListenerURL(std::string_view url);

// How an agent's current release reads its entries, and so how the
// program writes them.
enum class EntryForm {
  // Claude Code: {"url", "type": "sse"|"http", "headers"}; a command as
  // {"type": "stdio", "command", "args", "env"}.
  kClaude,
  // Gemini CLI and Qwen Code: a bare "url" is streamable HTTP to one and an
  // event stream to the other, so an event stream is {"url", "type": "sse"}
  // and streamable HTTP {"httpUrl"}, both with "headers"; a command as
  // {"command", "args", "env"}.
  kGemini,
  // OpenCode: {"type": "remote", "url", "headers", "enabled"} (it tries
  // streamable HTTP, then an event stream) or {"type": "local", "command":
  // [program, args...], "environment", "enabled"}; no other type.
  kOpenCode,
  // OpenClaw: a bare "url" is an event stream, {"url", "transport":
  // "streamable-http"} streamable HTTP, both with "headers"; a command as
  // {"command", "args", "env"}.
  kOpenClaw,
};

// The built-in server's entry for `e` in the form: Claude Code's over the
// event stream (the debug groups' sampling needs one), the others'
// over streamable HTTP; each with the token's Authorization header.
MCPServerConfig DefaultEntry(EntryForm form, const DefaultMCPEntry& e, std::string_view token);
// The transport type as the entries compare it: lower case, no blanks
// around it.
std::string NormalType(std::string_view transport_type);
// "sse", "http", or no type and a value that begins with "http".
bool IsURLEntry(const std::string& transport_type, const std::string& value);
// An added server's entry: "sse" and "http" (or no type and an address)
// are URL entries with their headers, anything else a command with its
// arguments and environment.
MCPServerConfig BuildEntry(EntryForm form, const std::string& transport_type, const std::string& command_or_url,
                           const std::vector<std::string>& args, const MCPEntryExtras& extras);
// The entry as the form writes it.
utils::Json EntryJson(EntryForm form, const MCPServerConfig& c);
// Brings an entry that the program wrote in an older form, which the
// agent's current release refuses or misreads, to the current one; true
// when it changed. Only for files the program keeps (the sessions'
// project files), never for the user's own.
bool ModernizeEntry(EntryForm form, utils::Json& entry);

// `url` on the built-in server's event-stream path /sse/<group> becomes
// that group's streamable path /http/<group>; any other URL stays.
std::string StreamableOwnURL(const std::string& url);

// The headers an entry written for `url` carries: the MCP token's
// Authorization when the URL is the built-in server's port under a
// loopback name, none otherwise (or when the token can't be read).
std::map<std::string, std::string> EntryHeaders(std::string_view url);

// The user's home folder: $HOME.
utils::Result<std::string> GetUserHomeDir();
// A folder a command line takes from its environment in place of its
// default one (CODEX_HOME, CLAUDE_CONFIG_DIR, ...): the variable's value
// when it is an absolute path, else nullopt.
std::optional<std::string> FolderFromEnv(const char* name);

// Puts every file of the agent's ("claude", "codex", ...) that the program
// writes the MCP token or an entry's secret into back to 0600, and the
// agent's own folders holding them to 0700: the global file, the working
// folder's project file and the backups the agent keeps of them. Run after
// each of the agent's own runs, which may have rewritten them.
void KeepAgentFilesPrivate(std::string_view agent, const std::string& working_dir);

// The entries earlier versions wrote for the built-in server under the
// name localhost, in each agent's global file and the working folder's
// project file, rewritten to the literal address in the agent's own form;
// a file without such an entry is not touched. Run once at start.
void RewriteLegacyEntries(const std::string& working_dir);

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
