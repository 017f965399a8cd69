// The four agents that keep MCP servers in JSON settings files: Gemini CLI,
// Qwen Code, OpenCode and OpenClaw. One design, told by a flavour: a global
// file in the home folder (OpenCode: the configuration folder) carries this program's default entries; a project
// file in the working folder carries the servers a session adds. Keys of
// these files that the managers don't manage are kept as they were.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mcpclient/agentconfig/mcp_manager.h"

namespace agentconfig {

// Where an agent's global file lives: its dot folder in the home folder, or
// the user's configuration folder ($XDG_CONFIG_HOME when absolute, else
// ~/.config), read the way the agent itself reads it.
enum class GlobalFolder { kHome, kConfigHome };

struct JSONFileFlavor {
  std::string name;                        // "gemini"
  std::vector<std::string> global_parts;   // under `global_folder`
  std::vector<std::string> project_parts;  // under the working folder
  std::string mcp_key;                     // "mcpServers", "mcp" or "mcp.servers"
  std::string log_prefix;                  // "[GeminiManager]"
  std::string folder_error;                // "无法创建 .gemini 目录: %w"
  // OpenCode and OpenClaw keep "$schema" and leave out an empty MCP object.
  bool typed_entries = false;
  // Qwen: a new project file gets "$version": 2.
  bool qwen_version = false;
  EntryForm form = EntryForm::kGemini;
  GlobalFolder global_folder = GlobalFolder::kHome;
  // The variable that moves the global folder, as the agent reads it, and
  // the global file's parts under its value: GEMINI_CLI_HOME stands for
  // the home folder, QWEN_HOME for ~/.qwen itself.
  const char* home_env = nullptr;
  std::vector<std::string> home_env_parts{};
};

class JSONFileManager : public MCPManager {
 public:
  explicit JSONFileManager(JSONFileFlavor flavor) : f_(std::move(flavor)) {}

  // Adds or replaces the entry in the project file.
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args) override;
  utils::Result<void> AddMCPServer(const std::string& working_dir, const std::string& name,
                                   const std::string& transport_type, const std::string& command_or_url,
                                   const std::vector<std::string>& args, const MCPEntryExtras& extras);
  utils::Result<std::string> GetConfigPath() const override;
  utils::Result<bool> InstallDefaultMCPs(const std::string& working_dir) override;
  utils::Result<MCPServerMap> ListMCPServers() override;
  std::string Name() const override { return f_.name; }
  utils::Result<bool> RemoveDefaultMCPs() override;
  // Deletes the entry from the project file.
  utils::Result<void> RemoveMCPServer(const std::string& working_dir, const std::string& name) override;
  utils::Result<void> RemoveProjectMCPs(const std::string& working_dir) override;

  std::string ProjectConfigPath(const std::string& working_dir) const;
  // The global file's entries with the working folder's project entries
  // over them, so what a session added is listed too.
  utils::Result<MCPServerMap> ListMCPServersForWorkingDir(const std::string& working_dir);

 private:
  JSONFileFlavor f_;
};

class GeminiManager final : public JSONFileManager {
 public:
  GeminiManager();
};
class QwenManager final : public JSONFileManager {
 public:
  QwenManager();
};
class OpenCodeManager final : public JSONFileManager {
 public:
  OpenCodeManager();
};
class OpenClawManager final : public JSONFileManager {
 public:
  OpenClawManager();
};

// The sessions' operations, each on a new manager. The Ensure functions run
// InstallDefaultMCPs and give only its error.
utils::Result<void> AddGeminiMCPServer(const std::string& working_dir, const std::string& name,
                                       const std::string& transport_type, const std::string& command_or_url,
                                       const std::vector<std::string>& args, const MCPEntryExtras& extras = {});
utils::Result<void> RemoveGeminiMCPServer(const std::string& working_dir, const std::string& name);
utils::Result<void> EnsureGeminiDefaultMCPs(const std::string& working_dir);
utils::Result<MCPServerMap> LoadGeminiMCPServers();
utils::Result<MCPServerMap> LoadGeminiMCPServers(const std::string& working_dir);

// What Gemini CLI's trusted folders ($GEMINI_CLI_TRUSTED_FOLDERS_PATH,
// else trustedFolders.json in its global folder) say of a folder, read as
// Gemini CLI reads them: the longest rule that holds it decides.
struct GeminiTrust {
  std::string file;                 // the trusted-folders file
  std::optional<std::string> rule;  // the deciding rule's folder; none: no rule
  bool trusted = false;             // TRUST_FOLDER or TRUST_PARENT, not DO_NOT_TRUST
};
utils::Result<GeminiTrust> GeminiFolderTrust(const std::string& dir);

// Gemini CLI hides every MCP server (its own listing says "Disabled") in a
// folder it doesn't trust. Adds `dir` to its trusted folders as
// "TRUST_FOLDER"; true when the file changed, false when a rule already
// decides for the folder: whatever it says, the user set it.
utils::Result<bool> TrustGeminiFolder(const std::string& dir);

utils::Result<void> AddQwenMCPServer(const std::string& working_dir, const std::string& name,
                                     const std::string& transport_type, const std::string& command_or_url,
                                     const std::vector<std::string>& args, const MCPEntryExtras& extras = {});
utils::Result<void> RemoveQwenMCPServer(const std::string& working_dir, const std::string& name);
utils::Result<void> EnsureQwenDefaultMCPs(const std::string& working_dir);
utils::Result<MCPServerMap> LoadQwenMCPServers();
utils::Result<MCPServerMap> LoadQwenMCPServers(const std::string& working_dir);

utils::Result<void> AddOpenCodeMCPServer(const std::string& working_dir, const std::string& name,
                                         const std::string& transport_type, const std::string& command_or_url,
                                         const std::vector<std::string>& args, const MCPEntryExtras& extras = {});
utils::Result<void> RemoveOpenCodeMCPServer(const std::string& working_dir, const std::string& name);
utils::Result<void> EnsureOpenCodeDefaultMCPs(const std::string& working_dir);
utils::Result<MCPServerMap> LoadOpenCodeMCPServers();
utils::Result<MCPServerMap> LoadOpenCodeMCPServers(const std::string& working_dir);

}  // namespace agentconfig
