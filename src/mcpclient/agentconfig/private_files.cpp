#include <memory>

#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/config_io.h"
#include "mcpclient/agentconfig/json_file_managers.h"

namespace agentconfig {

namespace {

// A file and whether its folder is the agent's own (kept 0700) or shared
// with others (the home folder, the working folder).
struct KeptFile {
  std::string path;
  bool own_folder;
};

std::vector<KeptFile> KeptFiles(std::string_view agent, const std::string& working_dir) {
  std::vector<KeptFile> out;
  auto global = [&out](const MCPManager& m, bool own_folder) {
    if (auto p = m.GetConfigPath()) out.push_back({*p, own_folder});
  };
  if (agent == "claude") {
    global(ClaudeManager(), false);
    if (!working_dir.empty()) out.push_back({detail::JoinPath({working_dir, ".mcp.json"}), false});
  } else if (agent == "codex") {
    global(CodexManager(), true);
    if (!working_dir.empty()) out.push_back({detail::JoinPath({working_dir, ".codex", "config.toml"}), true});
  } else {
    std::unique_ptr<JSONFileManager> m;
    if (agent == "gemini") m = std::make_unique<GeminiManager>();
    if (agent == "qwen") m = std::make_unique<QwenManager>();
    if (agent == "opencode") m = std::make_unique<OpenCodeManager>();
    if (agent == "openclaw") m = std::make_unique<OpenClawManager>();
    if (!m) return out;
    global(*m, true);
    if (!working_dir.empty()) {
      const std::string project = m->ProjectConfigPath(working_dir);
      out.push_back({project, detail::ParentDir(project) != detail::CleanPath(working_dir)});
    }
    // Qwen Code keeps the file it replaced beside it.
    if (agent == "qwen")
      for (size_t i = 0, n = out.size(); i < n; ++i) out.push_back({out[i].path + ".orig", out[i].own_folder});
  }
  return out;
}

}  // namespace

void KeepAgentFilesPrivate(std::string_view agent, const std::string& working_dir) {
  std::lock_guard lk(ConfigFileMutex());
  for (const auto& f : KeptFiles(agent, working_dir)) {
    if (f.own_folder) detail::KeepFolderPrivate(detail::ParentDir(f.path));
    detail::KeepFilePrivate(f.path);
  }
}

}  // namespace agentconfig
