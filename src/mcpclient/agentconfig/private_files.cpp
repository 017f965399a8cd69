#include <memory>

#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/config_io.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "utils/log.h"

namespace agentconfig {

namespace {

std::unique_ptr<MCPManager> ManagerOf(std::string_view agent) {
  if (agent == "claude") return std::make_unique<ClaudeManager>();
  if (agent == "codex") return std::make_unique<CodexManager>();
  if (agent == "gemini") return std::make_unique<GeminiManager>();
  if (agent == "qwen") return std::make_unique<QwenManager>();
  if (agent == "opencode") return std::make_unique<OpenCodeManager>();
  if (agent == "openclaw") return std::make_unique<OpenClawManager>();
  return nullptr;
}

enum class FileRole { kGlobal, kProject, kBackup };

// A file and whether its folder is the agent's own (kept 0700) or shared
// with others (the home folder, the working folder).
struct KeptFile {
  std::string path;
  bool own_folder;
  FileRole role;
};

std::vector<KeptFile> KeptFiles(std::string_view agent, const std::string& working_dir) {
  std::vector<KeptFile> out;
  const auto m = ManagerOf(agent);
  if (!m) return out;
  const bool home_file = agent == "claude";
  if (auto p = m->GetConfigPath()) out.push_back({*p, !home_file, FileRole::kGlobal});
  if (!working_dir.empty()) {
    std::string project;
    if (agent == "claude")
      project = detail::JoinPath({working_dir, ".mcp.json"});
    else if (agent == "codex")
      project = detail::JoinPath({working_dir, ".codex", "config.toml"});
    else
      project = static_cast<const JSONFileManager&>(*m).ProjectConfigPath(working_dir);
    out.push_back({project, detail::ParentDir(project) != detail::CleanPath(working_dir), FileRole::kProject});
  }
  // Qwen Code keeps the file it replaced beside it.
  if (agent == "qwen")
    for (size_t i = 0, n = out.size(); i < n; ++i)
      out.push_back({out[i].path + ".orig", out[i].own_folder, FileRole::kBackup});
  return out;
}

// A quick look before a manager reads the file: the old address where
// its authority ends, not a longer port nor a login before another host.
bool HoldsLegacyEntry(const std::string& path) {
  auto text = detail::ReadConfigFile(path);
  if (!text || !*text) return false;
  const std::string& t = **text;
  for (size_t at = t.find(kLegacyMCPBaseURL); at != std::string::npos; at = t.find(kLegacyMCPBaseURL, at + 1)) {
    const size_t end = at + kLegacyMCPBaseURL.size();
    if (end == t.size() || std::string_view("/\"'?#").find(t[end]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void KeepAgentFilesPrivate(std::string_view agent, const std::string& working_dir) {
  std::lock_guard lk(ConfigFileMutex());
  for (const auto& f : KeptFiles(agent, working_dir)) {
    if (f.own_folder) detail::KeepFolderPrivate(detail::ParentDir(f.path));
    detail::KeepFilePrivate(f.path);
  }
}

void RewriteLegacyEntries(const std::string& working_dir) {
  for (const char* agent : {"claude", "codex", "gemini", "qwen", "opencode", "openclaw"}) {
    bool global = false, project = false;
    {
      std::lock_guard lk(ConfigFileMutex());
      for (const auto& f : KeptFiles(agent, working_dir)) {
        if (f.role == FileRole::kGlobal) global = HoldsLegacyEntry(f.path);
        if (f.role == FileRole::kProject) project = HoldsLegacyEntry(f.path);
      }
    }
    if (!global && !project) continue;
    const auto m = ManagerOf(agent);
    // The agent's files are written as a session would, so its own form
    // holds and every entry of the user's stays.
    utils::Result<void> r;
    if (!global)
      r = m->RemoveProjectMCPs(working_dir);
    else if (auto done = m->InstallDefaultMCPs(working_dir); !done)
      r = utils::Fail(done.error());
    if (!r)
      utils::Logf("[%s] failed to bring the built-in MCP entries to %s: %v", agent, kDefaultMCPBaseURL, r.error());
    else
      utils::Logf("[%s] built-in MCP entries now name %s", agent, kDefaultMCPBaseURL);
  }
}

}  // namespace agentconfig
