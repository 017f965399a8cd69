/*
 * Lists, adds and removes MCP server entries in Claude Code's JSON configuration, which keeps them
 * in three scopes. User entries sit under the root "mcpServers" of .claude.json, local ones under
 * "projects" in that same file, keyed by folder path, and project ones in the working folder's own
 * .mcp.json. The manager's methods that touch these files take ConfigFileMutex first; the helpers
 * in the unnamed namespace take no lock and count on their caller holding it. An edit loads the
 * whole document, changes one entry in the raw JSON and writes everything back, so keys this code
 * doesn't know are carried along.
 */
#include "mcpclient/agentconfig/claude_manager.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "mcpclient/agentconfig/config_io.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"

namespace agentconfig {

using utils::Json;

namespace {

constexpr const char* kClaudePrefix = "[ClaudeManager]";

detail::GlobalJSONFlavor GlobalFlavor() {
  detail::GlobalJSONFlavor f;
  f.log_prefix = kClaudePrefix;
  f.mcp_key = "mcpServers";
  f.json_file_manager = false;
  return f;
}

detail::ProjectFlavor ProjectFileFlavor() {
  detail::ProjectFlavor f;
  f.log_prefix = kClaudePrefix;
  f.mcp_key = "mcpServers";
  return f;
}

using utils::Lower;
using utils::Trim;

// A path that doesn't fit in PATH_MAX makes getcwd fail, and that comes back as an error, never as
// a cut-off path.
utils::Result<std::string> CurrentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return utils::Fail(utils::Error::FromErrno("getwd", errno));
  return std::string(buf);
}

// The working folder as the scope operations use it: trimmed, absolute and
// cleaned; empty stands for the current folder.
utils::Result<std::string> ResolveClaudeWorkingDir(const std::string& working_dir) {
  // Trimming comes before the empty test, so a value of blanks alone also stands for the current
  // folder.
  std::string dir = Trim(working_dir);
  if (dir.empty()) {
    auto cwd = CurrentDir();
    if (!cwd) return utils::Fail(utils::Errorf("获取当前工作目录失败: %w", cwd.error()));
    dir = *cwd;
  }
  // front() is defined here because an empty dir was replaced above. With the current folder
  // /home/u, "app" becomes "/home/u/app"; any "." or ".." parts are left for CleanPath.
  if (dir.front() != '/') {
    auto cwd = CurrentDir();
    if (!cwd) return utils::Fail(utils::Errorf("解析工作目录失败: %w", cwd.error()));
    dir = *cwd + "/" + dir;
  }
  return detail::CleanPath(dir);
}

// The key a folder has under "projects". Reading, adding and removing all have to go through it,
// or the same folder would end up with entries under different spellings.
utils::Result<std::string> LocalProjectKey(const std::string& working_dir) {
  VELK_ASSIGN_OR_RETURN(std::string dir, ResolveClaudeWorkingDir(working_dir));
  // A folder reached through a link shares its entry with the link's target;
  // a folder that doesn't exist keeps its plain path.
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    // realpath with a null buffer allocates its result, so it is copied into dir before being
    // freed.
    dir = real;
    std::free(real);
  }
  return detail::CleanPath(dir);
}

// Gives an object whenever it succeeds: no file text, or a document that is just null, becomes an
// empty one. Text that doesn't parse or holds another type is an error, which keeps a later
// WriteRoot from replacing content that was never understood.
utils::Result<Json> LoadRoot(const std::string& path) {
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取 Claude 配置文件失败: %w", text.error()));
  if (!*text) return Json::object();
  auto parsed = detail::ParseConfigText(path, **text, jsonc::Dialect::kJson);
  if (!parsed) return utils::Fail(utils::Errorf("解析 Claude 配置文件失败: %w", parsed.error()));
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object())
    return utils::Fail(utils::Errorf("解析 Claude 配置文件失败: %w", utils::TypeMismatch(path, *parsed, "an object")));
  return std::move(*parsed);
}

// Replaces the whole file with root. Pass a root that came from LoadRoot under the same lock; one
// built from scratch would drop everything else the file holds.
utils::Result<void> WriteRoot(const std::string& path, const Json& root) {
  if (auto w = detail::WriteConfigFile(path, detail::DumpConfig(root, "mcpServers", detail::Projects::kSorted)); !w)
    return utils::Fail(utils::Errorf("写入 Claude 配置文件失败: %w", w.error()));
  return {};
}

// The entries under "mcpServers" of `holder`; nullopt when there are none.
utils::Result<std::optional<MCPServerMap>> ScopeServers(const std::string& path, const Json& holder,
                                                        const std::string& label) {
  auto it = holder.find("mcpServers");
  if (it == holder.end()) return std::optional<MCPServerMap>();
  auto servers = detail::ParseServers(*it);
  if (!servers) return utils::Fail(utils::Errorf("解析 " + label + " 失败: %w", detail::InFile(path, servers.error())));
  if (servers->empty()) return std::optional<MCPServerMap>();
  return std::optional<MCPServerMap>(std::move(*servers));
}

// The entry for a folder that has none yet. Trust and approval flags start out false, so adding a
// server doesn't mark the folder as trusted.
Json NewLocalProject() {
  return Json{{"allowedTools", Json::array()},
              {"disabledMcpjsonServers", Json::array()},
              {"enabledMcpjsonServers", Json::array()},
              {"hasClaudeMdExternalIncludesApproved", false},
              {"hasClaudeMdExternalIncludesWarningShown", false},
              {"hasTrustDialogAccepted", false},
              {"mcpContextUris", Json::array()},
              {"mcpServers", Json::object()},
              {"projectOnboardingSeenCount", 0}};
}

// A working copy of "projects" and of one folder's entry in it. project is nullopt when the folder
// has no entry, and changes reach the root only through StoreLocalProject.
struct LocalProject {
  std::string key;
  Json projects;
  std::optional<Json> project;
};

// Looks up the folder's entry without touching root. With create set, a successful result always
// has project filled, which AddMCPServer relies on when it dereferences it unchecked; the new
// entry exists only in memory until it is stored and written.
utils::Result<LocalProject> FindLocalProject(const std::string& path, const Json& root, const std::string& working_dir,
                                             bool create) {
  LocalProject out;
  VELK_ASSIGN_OR_RETURN(out.key, LocalProjectKey(working_dir));
  out.projects = Json::object();
  // A null "projects" counts as missing. Any other non-object is refused, since storing would
  // overwrite it.
  if (auto it = root.find("projects"); it != root.end() && !it->is_null()) {
    if (!it->is_object())
      return utils::Fail(utils::Errorf("解析 Claude projects 字段失败: %w",
                                       detail::InFile(path, utils::TypeMismatch("projects", *it, "an object"))));
    out.projects = *it;
  }
  auto it = out.projects.find(out.key);
  if (it == out.projects.end()) {
    if (create) out.project = NewLocalProject();
    return out;
  }
  // A null entry counts as present but empty, so it becomes a bare object and not the
  // NewLocalProject template, even with create set.
  if (it->is_null()) {
    out.project = Json::object();
  } else if (!it->is_object()) {
    return utils::Fail(
        utils::Errorf("解析 Claude local project 配置失败: %w",
                      detail::InFile(path, utils::TypeMismatch("projects." + out.key, *it, "an object"))));
  } else {
    out.project = *it;
  }
  return out;
}

// Needs lp.project to be set, and moves both it and projects out, so lp must not be used
// afterwards. Other folders' entries survive because projects is a copy of the full object.
void StoreLocalProject(Json& root, LocalProject& lp) {
  lp.projects[lp.key] = std::move(*lp.project);
  root["projects"] = std::move(lp.projects);
}

// The MCP object of `holder` for editing, keeping entries' unknown keys.
Json EditableServers(const Json& holder) {
  // Anything but an object gives an empty one, so callers can assign or erase without checking the
  // type.
  auto it = holder.find("mcpServers");
  return it != holder.end() && it->is_object() ? *it : Json::object();
}

std::string ProjectScopePath(const std::string& resolved_dir) { return detail::JoinPath({resolved_dir, ".mcp.json"}); }

// nullopt means there was no file text to parse. Otherwise the result holds both the parsed
// servers, used for lookups, and the raw root, used for edits.
utils::Result<std::optional<detail::TypedFile>> ReadProjectScope(const std::string& path) {
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取 project scope 配置文件失败: %w", text.error()));
  if (!*text) return std::optional<detail::TypedFile>();
  auto file = detail::ParseTypedFile(path, **text, "mcpServers", nullptr, jsonc::Dialect::kJson);
  if (!file) return utils::Fail(utils::Errorf("解析 project scope 配置文件失败: %w", file.error()));
  return std::optional<detail::TypedFile>(std::move(*file));
}

utils::Result<std::optional<MCPServerMap>> ListProjectScope(const std::string& working_dir) {
  VELK_ASSIGN_OR_RETURN(std::string dir, ResolveClaudeWorkingDir(working_dir));
  VELK_ASSIGN_OR_RETURN(auto file, ReadProjectScope(ProjectScopePath(dir)));
  if (!file || file->servers.empty()) return std::optional<MCPServerMap>();
  return std::optional<MCPServerMap>(std::move(file->servers));
}

// Loads the file again instead of taking the caller's copy. A missing entry or name is a success
// and leaves the file unwritten.
utils::Result<void> RemoveFromLocalScope(const std::string& path, const std::string& working_dir,
                                         const std::string& name) {
  VELK_ASSIGN_OR_RETURN(Json root, LoadRoot(path));
  VELK_ASSIGN_OR_RETURN(LocalProject lp, FindLocalProject(path, root, working_dir, false));
  if (!lp.project) return {};
  VELK_ASSIGN_OR_RETURN(auto servers, ScopeServers(path, *lp.project, "local project mcpServers"));
  if (!servers || !servers->contains(name)) return {};
  // The parsed map only answers whether the name exists. The removal is done on the raw JSON,
  // because writing the parsed form back could lose keys it has no field for.
  Json obj = EditableServers(*lp.project);
  obj.erase(name);
  (*lp.project)["mcpServers"] = std::move(obj);
  StoreLocalProject(root, lp);
  return WriteRoot(path, root);
}

utils::Result<void> RemoveFromProjectScope(const std::string& working_dir, const std::string& name) {
  VELK_ASSIGN_OR_RETURN(std::string dir, ResolveClaudeWorkingDir(working_dir));
  std::string path = ProjectScopePath(dir);
  VELK_ASSIGN_OR_RETURN(auto file, ReadProjectScope(path));
  if (!file || !file->servers.contains(name)) return {};
  Json obj = EditableServers(file->root);
  obj.erase(name);
  file->root["mcpServers"] = std::move(obj);
  // .mcp.json is a separate file with no "projects" to order, so it doesn't go through WriteRoot.
  if (auto w = detail::WriteConfigFile(path, detail::DumpConfig(file->root, "mcpServers")); !w)
    return utils::Fail(utils::Errorf("写入 project scope 配置文件失败: %w", w.error()));
  return {};
}

// Same steps as for the local scope, except that the root itself holds "mcpServers", so there is
// no project entry to find or store back.
utils::Result<void> RemoveFromUserScope(const std::string& path, const std::string& name) {
  VELK_ASSIGN_OR_RETURN(Json root, LoadRoot(path));
  VELK_ASSIGN_OR_RETURN(auto servers, ScopeServers(path, root, "user mcpServers"));
  if (!servers || !servers->contains(name)) return {};
  Json obj = EditableServers(root);
  obj.erase(name);
  root["mcpServers"] = std::move(obj);
  return WriteRoot(path, root);
}

}  // namespace

MCPServerConfig BuildClaudeMCPServerConfig(const std::string& transport_type, const std::string& command_or_url,
                                           const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  std::string type = Lower(Trim(transport_type));
  MCPServerConfig c;
  bool url_like = command_or_url.starts_with("http://") || command_or_url.starts_with("https://");
  if (type == "http" || type == "sse") {
    c.url = command_or_url;
    c.type = type;
    c.headers = EntryHeaders(c.url);
  } else if (type != "stdio" && url_like) {
    c.url = command_or_url;
    c.type = "http";
    c.headers = EntryHeaders(c.url);
  } else {
    c.type = "stdio";
    c.command = command_or_url;
    c.args = args;
  }
  // Environment variables go to command entries and extra headers to URL entries; the other kind
  // is ignored. insert keeps names already present, so a header from EntryHeaders wins over an
  // extra one of the same name.
  if (c.url.empty())
    c.env = extras.env;
  else
    c.headers.insert(extras.headers.begin(), extras.headers.end());
  return c;
}

utils::Result<std::string> ClaudeManager::GetConfigPath() const {
  if (auto dir = FolderFromEnv("CLAUDE_CONFIG_DIR")) return detail::JoinPath({*dir, ".claude.json"});
  VELK_ASSIGN_OR_RETURN(std::string home, GetUserHomeDir());
  return detail::JoinPath({home, ".claude.json"});
}

// User scope only; ListMCPServersForWorkingDir adds the other two.
utils::Result<MCPServerMap> ClaudeManager::ListMCPServers() {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, GetConfigPath());
  VELK_ASSIGN_OR_RETURN(Json root, LoadRoot(path));
  VELK_ASSIGN_OR_RETURN(auto servers, ScopeServers(path, root, "user mcpServers"));
  return servers.value_or(MCPServerMap{});
}

// Merges the three scopes by name, and a failure in any of them fails the whole listing.
utils::Result<MCPServerMap> ClaudeManager::ListMCPServersForWorkingDir(const std::string& working_dir) {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, GetConfigPath());
  VELK_ASSIGN_OR_RETURN(Json root, LoadRoot(path));
  MCPServerMap merged;
  // A later merge replaces an earlier entry whole, so the call order sets the precedence: user,
  // then project, then local. If "db" is in both user and local, the local one is returned.
  auto merge = [&merged](const std::optional<MCPServerMap>& m) {
    if (!m) return;
    for (const auto& [name, c] : *m) merged[name] = c;
  };
  VELK_ASSIGN_OR_RETURN(auto user, ScopeServers(path, root, "user mcpServers"));
  merge(user);
  VELK_ASSIGN_OR_RETURN(auto project, ListProjectScope(working_dir));
  merge(project);
  VELK_ASSIGN_OR_RETURN(LocalProject lp, FindLocalProject(path, root, working_dir, false));
  if (lp.project) {
    VELK_ASSIGN_OR_RETURN(auto local, ScopeServers(path, *lp.project, "local project mcpServers"));
    merge(local);
  }
  return merged;
}

utils::Result<void> ClaudeManager::AddMCPServer(const std::string& working_dir, const std::string& name,
                                                const std::string& transport_type, const std::string& command_or_url,
                                                const std::vector<std::string>& args) {
  // No lock is taken here because the overload takes it.
  return AddMCPServer(working_dir, name, transport_type, command_or_url, args, {});
}

// Writes to the local scope, creating the folder's entry if needed. An existing server of that
// name is replaced entirely, not merged.
utils::Result<void> ClaudeManager::AddMCPServer(const std::string& working_dir, const std::string& name,
                                                const std::string& transport_type, const std::string& command_or_url,
                                                const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, GetConfigPath());
  VELK_ASSIGN_OR_RETURN(Json root, LoadRoot(path));
  VELK_ASSIGN_OR_RETURN(LocalProject lp, FindLocalProject(path, root, working_dir, true));
  // Called only for its error: an "mcpServers" value that doesn't parse must stop the add here,
  // since EditableServers would turn a non-object into an empty one and the write would then
  // discard it.
  VELK_TRY(ScopeServers(path, *lp.project, "local project mcpServers"));
  Json obj = EditableServers(*lp.project);
  obj[name] = BuildClaudeMCPServerConfig(transport_type, command_or_url, args, extras).ToJson();
  (*lp.project)["mcpServers"] = std::move(obj);
  StoreLocalProject(root, lp);
  return WriteRoot(path, root);
}

// Searches all three scopes before changing anything, and deletes only when exactly one has the
// name. Found in local and user, for instance, it fails with "local, user" in the message and both
// entries stay.
utils::Result<void> ClaudeManager::RemoveMCPServer(const std::string& working_dir, const std::string& name) {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, GetConfigPath());
  VELK_ASSIGN_OR_RETURN(Json root, LoadRoot(path));

  std::vector<std::string> scopes;
  VELK_ASSIGN_OR_RETURN(LocalProject lp, FindLocalProject(path, root, working_dir, false));
  if (lp.project) {
    VELK_ASSIGN_OR_RETURN(auto local, ScopeServers(path, *lp.project, "local project mcpServers"));
    if (local && local->contains(name)) scopes.push_back("local");
  }
  VELK_ASSIGN_OR_RETURN(auto project, ListProjectScope(working_dir));
  if (project && project->contains(name)) scopes.push_back("project");
  VELK_ASSIGN_OR_RETURN(auto user, ScopeServers(path, root, "user mcpServers"));
  if (user && user->contains(name)) scopes.push_back("user");

  // A name found nowhere counts as already removed, so repeating a removal succeeds.
  if (scopes.empty()) return {};
  if (scopes.size() > 1) {
    std::string list;
    for (size_t i = 0; i < scopes.size(); ++i) list += (i ? ", " : "") + scopes[i];
    return utils::Fail(utils::Format("MCP 服务器 %q 存在于多个 scope: %s，请显式指定 scope 后再删除", name, list));
  }
  // The helpers read their file again, which gives the same content as long as changes are made
  // under the lock still held here.
  if (scopes[0] == "local") return RemoveFromLocalScope(path, working_dir, name);
  if (scopes[0] == "project") return RemoveFromProjectScope(working_dir, name);
  return RemoveFromUserScope(path, name);
}

// Cleans the folder's .mcp.json first, then installs the defaults in the global file.
utils::Result<bool> ClaudeManager::InstallDefaultMCPs(const std::string& working_dir) {
  std::lock_guard lk(ConfigFileMutex());
  // An empty working_dir skips the cleaning; it doesn't stand for the current folder as it does in
  // the scope operations.
  if (!working_dir.empty()) {
    auto cleaned =
        detail::RemoveLocalEntriesFromProjectFile(ProjectFileFlavor(), detail::JoinPath({working_dir, ".mcp.json"}));
    // Only logged, so a broken project file can't keep the defaults from being installed globally.
    if (!cleaned) utils::Logf("%s 移除项目目录 MCP 配置时出错（非致命）: %v", kClaudePrefix, cleaned.error());
  }
  auto path = GetConfigPath();
  if (!path) return utils::Fail(utils::Errorf("无法获取配置路径: %w", path.error()));
  return detail::InstallDefaultsInGlobalFile(GlobalFlavor(), *path);
}

// Touches the global file alone; entries in a project's .mcp.json are left to RemoveProjectMCPs.
utils::Result<bool> ClaudeManager::RemoveDefaultMCPs() {
  std::lock_guard lk(ConfigFileMutex());
  auto path = GetConfigPath();
  if (!path) return utils::Fail(utils::Errorf("无法获取配置路径: %w", path.error()));
  return detail::RemoveDefaultsFromGlobalFile(GlobalFlavor(), *path);
}

// Does the same cleaning as InstallDefaultMCPs, but here a failure is returned to the caller.
utils::Result<void> ClaudeManager::RemoveProjectMCPs(const std::string& working_dir) {
  if (working_dir.empty()) return {};
  std::lock_guard lk(ConfigFileMutex());
  return detail::RemoveLocalEntriesFromProjectFile(ProjectFileFlavor(), detail::JoinPath({working_dir, ".mcp.json"}));
}

// A temporary manager is enough for these wrappers, as the methods work from the files on each
// call and the lock isn't held in the object.
utils::Result<void> AddClaudeMCPServer(const std::string& working_dir, const std::string& name,
                                       const std::string& transport_type, const std::string& command_or_url,
                                       const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  return ClaudeManager().AddMCPServer(working_dir, name, transport_type, command_or_url, args, extras);
}

utils::Result<void> RemoveClaudeMCPServer(const std::string& working_dir, const std::string& name) {
  return ClaudeManager().RemoveMCPServer(working_dir, name);
}

// Passes on a failure but drops the bool that InstallDefaultMCPs returns.
utils::Result<void> EnsureClaudeDefaultMCPs(const std::string& working_dir) {
  VELK_TRY(ClaudeManager().InstallDefaultMCPs(working_dir));
  return {};
}

// Returns the merged view, so an entry may come from any of the three scopes and the result
// doesn't tell which.
utils::Result<MCPServerMap> LoadClaudeMCPServers(const std::string& working_dir) {
  return ClaudeManager().ListMCPServersForWorkingDir(working_dir);
}

}  // namespace agentconfig
