/*
 * Keeps the MCP server entries of Gemini CLI, Qwen Code, OpenCode and OpenClaw in the JSON
 * settings files of those agents. Each agent is described by one flavor record; the shared
 * JSONFileManager methods take paths, keys and entry form from it and hand it on to the detail
 * helpers as a ProjectFlavor or GlobalJSONFlavor. The methods that change a file hold
 * ConfigFileMutex from the read to the write, so that edits within this process don't overwrite
 * each other. The free functions run one method on a temporary manager, and a separate pair looks
 * up and adds Gemini's folder trust rules.
 */
#include "mcpclient/agentconfig/json_file_managers.h"

#include <cstdlib>

#include "mcpclient/agentconfig/config_io.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace agentconfig {

using utils::Json;

namespace {

// GEMINI_CLI_HOME stands in for the home folder, so home_env_parts repeats ".gemini": with the
// variable at /x the global file is /x/.gemini/settings.json.
JSONFileFlavor Gemini() {
  return {.name = "gemini",
          .global_parts = {".gemini", "settings.json"},
          .project_parts = {".gemini", "settings.json"},
          .mcp_key = "mcpServers",
          .log_prefix = "[GeminiManager]",
          .folder_error = "无法创建 .gemini 目录: %w",
          .form = EntryForm::kGemini,
          .global_folder = GlobalFolder::kHome,
          .home_env = "GEMINI_CLI_HOME",
          .home_env_parts = {".gemini", "settings.json"}};
}
// Unlike Gemini's variable, QWEN_HOME replaces the ".qwen" folder itself: with /x the file is
// /x/settings.json. The entries share Gemini's form, while qwen_version adds the "$version" check
// and its upkeep.
JSONFileFlavor Qwen() {
  return {.name = "qwen",
          .global_parts = {".qwen", "settings.json"},
          .project_parts = {".qwen", "settings.json"},
          .mcp_key = "mcpServers",
          .log_prefix = "[QwenManager]",
          .folder_error = "无法创建 .qwen 目录: %w",
          .qwen_version = true,
          .form = EntryForm::kGemini,
          .global_folder = GlobalFolder::kHome,
          .home_env = "QWEN_HOME",
          .home_env_parts = {"settings.json"}};
}
// The project file has a single path part, which tells AddMCPServer that it lies in the working
// folder itself and that no folder is to be made for it.
JSONFileFlavor OpenCode() {
  return {.name = "opencode",
          .global_parts = {"opencode", "opencode.json"},
          .project_parts = {"opencode.json"},
          .mcp_key = "mcp",
          .log_prefix = "[OpenCodeManager]",
          .folder_error = "无法创建 .config/opencode 目录: %w",
          .typed_entries = true,
          .form = EntryForm::kOpenCode,
          .global_folder = GlobalFolder::kConfigHome};
}
// OpenClaw keeps its servers under "servers" of its "mcp" object.
JSONFileFlavor OpenClaw() {
  // The dotted key names a nested place, so code here must go through ServersAt and PutServers;
  // root["mcp.servers"] would address a top-level member of that literal name.
  return {.name = "openclaw",
          .global_parts = {".openclaw", "openclaw.json"},
          .project_parts = {"openclaw.json"},
          .mcp_key = "mcp.servers",
          .log_prefix = "[OpenClawManager]",
          .folder_error = "无法创建 .openclaw 目录: %w",
          .typed_entries = true,
          .form = EntryForm::kOpenClaw,
          .global_folder = GlobalFolder::kHome};
}

// The views in `all` point into `base` and `parts`, which outlive the call to JoinPath. Empty
// parts are dropped there, so an empty base yields a relative path such as
// ".gemini/settings.json".
std::string JoinUnder(const std::string& base, const std::vector<std::string>& parts) {
  std::vector<std::string_view> all{base};
  all.insert(all.end(), parts.begin(), parts.end());
  return detail::JoinPath(all);
}

// Gives ParseTypedFile the one extra key to check for this agent. A missing or null key passes; a
// wrong type makes the whole parse fail, so the file is neither listed nor rewritten. Gemini has
// no such key and gets an empty function, which ParseTypedFile accepts.
detail::TypedCheck CheckFor(const JSONFileFlavor& f) {
  if (f.qwen_version) {
    return [](const Json& root) -> utils::Result<void> {
      auto it = root.find("$version");
      if (it != root.end() && !it->is_null() && !it->is_number_integer())
        return utils::Fail(utils::TypeMismatch("\"$version\"", *it, "an integer"));
      return {};
    };
  }
  if (f.typed_entries) {
    return [](const Json& root) -> utils::Result<void> {
      auto it = root.find("$schema");
      if (it != root.end() && !it->is_null() && !it->is_string())
        return utils::Fail(utils::TypeMismatch("\"$schema\"", *it, "a string"));
      return {};
    };
  }
  return nullptr;
}

// Qwen Code's settings version; a file below it (or without one) is
// migrated and written anew by Qwen Code at its next start.
constexpr int kQwenSettingsVersion = 4;
constexpr const char* kOpenCodeSchema = "https://opencode.ai/config.json";

// Qwen Code migrates any file older than its version, OpenCode adds its
// "$schema" to any file without one: both rewrite the file with the umask's
// mode. A Qwen file that holds more than its servers is left to Qwen's own
// migration, which may move the user's other keys.
std::function<bool(Json&)> SettleFor(const JSONFileFlavor& f) {
  if (f.qwen_version) {
    // The key is captured by value because the returned function is stored in a flavor and must
    // not depend on the lifetime of `f`.
    return [mcp_key = f.mcp_key](Json& root) {
      // One foreign key is enough to leave the file alone: {"mcpServers": {}} goes on to the
      // version step, {"mcpServers": {}, "theme": "x"} returns false here.
      for (auto it = root.begin(); it != root.end(); ++it)
        if (it.key() != mcp_key && it.key() != "$version") return false;
      auto v = root.find("$version");
      // A newer version is never lowered: 3, null or a missing key becomes 4, while 4 and 5 stay
      // and count as no change.
      if (v != root.end() && v->is_number_integer() && v->get<int64_t>() >= kQwenSettingsVersion) return false;
      root["$version"] = kQwenSettingsVersion;
      return true;
    };
  }
  if (f.form == EntryForm::kOpenCode) {
    return [](Json& root) {
      // Presence alone counts, so a "$schema" the user set to another value is kept.
      if (root.contains("$schema")) return false;
      root["$schema"] = kOpenCodeSchema;
      return true;
    };
  }
  return nullptr;
}

// Gemini CLI and Qwen Code take comments; OpenCode and OpenClaw trailing
// commas too.
jsonc::Dialect DialectOf(const JSONFileFlavor& f) {
  return f.typed_entries ? jsonc::Dialect::kCommentsTrailingCommas : jsonc::Dialect::kComments;
}

// Both flavor builders use the same SettleFor and DialectOf, so an agent's project and global
// files are read and settled alike. `check` and `settle` may come out empty.
detail::ProjectFlavor ProjectFlavorOf(const JSONFileFlavor& f) {
  detail::ProjectFlavor p;
  p.log_prefix = f.log_prefix;
  p.mcp_key = f.mcp_key;
  p.check = CheckFor(f);
  // typed_entries steers three things at once: dropping an empty MCP object here, the "$schema"
  // check in CheckFor and the trailing commas in DialectOf. Setting it for another agent changes
  // all three.
  p.drop_empty = f.typed_entries;
  p.form = f.form;
  p.settle = SettleFor(f);
  p.dialect = DialectOf(f);
  return p;
}

detail::GlobalJSONFlavor GlobalFlavorOf(const JSONFileFlavor& f) {
  detail::GlobalJSONFlavor g;
  g.log_prefix = f.log_prefix;
  g.mcp_key = f.mcp_key;
  g.form = f.form;
  g.json_file_manager = true;
  g.folder_error = f.folder_error;
  g.settle = SettleFor(f);
  g.dialect = DialectOf(f);
  return g;
}

}  // namespace

// The managers differ only in the flavor passed to the base class, whose methods read it as f_; a
// new agent of this kind needs a flavor function and a constructor.
GeminiManager::GeminiManager() : JSONFileManager(Gemini()) {}
QwenManager::QwenManager() : JSONFileManager(Qwen()) {}
OpenCodeManager::OpenCodeManager() : JSONFileManager(OpenCode()) {}
OpenClawManager::OpenClawManager() : JSONFileManager(OpenClaw()) {}

// The agent's own environment variable wins, then the config folder for a flavor that asks for it,
// then the home folder. It takes no lock, as its callers may already hold ConfigFileMutex.
utils::Result<std::string> JSONFileManager::GetConfigPath() const {
  if (f_.home_env)
    if (auto dir = FolderFromEnv(f_.home_env)) return JoinUnder(*dir, f_.home_env_parts);
  if (f_.global_folder == GlobalFolder::kConfigHome) {
    const std::string base = utils::ConfigHome().string();
    if (!base.empty()) return JoinUnder(base, f_.global_parts);
  }
  VELK_ASSIGN_OR_RETURN(std::string home, GetUserHomeDir());
  return JoinUnder(home, f_.global_parts);
}

std::string JSONFileManager::ProjectConfigPath(const std::string& working_dir) const {
  return JoinUnder(working_dir, f_.project_parts);
}

utils::Result<MCPServerMap> JSONFileManager::ListMCPServers() {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, GetConfigPath());
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  // A file that doesn't exist means no servers, not an error; one that can't be read or parsed is
  // an error.
  if (!*text) return MCPServerMap{};
  auto file = detail::ParseTypedFile(path, **text, f_.mcp_key, CheckFor(f_), DialectOf(f_));
  if (!file) return utils::Fail(utils::Errorf("解析配置文件失败: %w", file.error()));
  return std::move(file->servers);
}

utils::Result<MCPServerMap> JSONFileManager::ListMCPServersForWorkingDir(const std::string& working_dir) {
  // ListMCPServers takes ConfigFileMutex itself and releases it on return, so the lock below must
  // come after this call or the same thread would lock it twice.
  VELK_ASSIGN_OR_RETURN(MCPServerMap merged, ListMCPServers());
  if (working_dir.empty()) return merged;
  std::lock_guard lk(ConfigFileMutex());
  const std::string path = ProjectConfigPath(working_dir);
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text || detail::IsBlank(**text)) return merged;
  auto file = detail::ParseTypedFile(path, **text, f_.mcp_key, CheckFor(f_), DialectOf(f_));
  if (!file) return utils::Fail(utils::Errorf("解析配置文件失败: %w", file.error()));
  // The project entry replaces a global one of the same name whole; their fields are not merged.
  for (auto& [name, cfg] : file->servers) merged[name] = std::move(cfg);
  return merged;
}

utils::Result<void> JSONFileManager::RemoveProjectMCPs(const std::string& working_dir) {
  // Without this an empty folder would give a relative path, and the clean-up would act on a file
  // under the process's current folder.
  if (working_dir.empty()) return {};
  std::lock_guard lk(ConfigFileMutex());
  return detail::RemoveLocalEntriesFromProjectFile(ProjectFlavorOf(f_), ProjectConfigPath(working_dir));
}

utils::Result<bool> JSONFileManager::InstallDefaultMCPs(const std::string& working_dir) {
  std::lock_guard lk(ConfigFileMutex());
  if (!working_dir.empty()) {
    auto cleaned = detail::RemoveLocalEntriesFromProjectFile(ProjectFlavorOf(f_), ProjectConfigPath(working_dir));
    // A project file that can't be cleaned, for example one with broken JSON, is only logged, so
    // that it doesn't keep the defaults out of the global file. Failures from here on are
    // returned.
    if (!cleaned) utils::Logf("%s 移除项目目录 MCP 配置时出错（非致命）: %v", f_.log_prefix, cleaned.error());
  }
  auto path = GetConfigPath();
  if (!path) return utils::Fail(utils::Errorf("无法获取配置路径: %w", path.error()));
  return detail::InstallDefaultsInGlobalFile(GlobalFlavorOf(f_), *path);
}

utils::Result<bool> JSONFileManager::RemoveDefaultMCPs() {
  std::lock_guard lk(ConfigFileMutex());
  auto path = GetConfigPath();
  if (!path) return utils::Fail(utils::Errorf("无法获取配置路径: %w", path.error()));
  return detail::RemoveDefaultsFromGlobalFile(GlobalFlavorOf(f_), *path);
}

utils::Result<void> JSONFileManager::AddMCPServer(const std::string& working_dir, const std::string& name,
                                                  const std::string& transport_type, const std::string& command_or_url,
                                                  const std::vector<std::string>& args) {
  // No lock is taken here because the overload called takes it.
  return AddMCPServer(working_dir, name, transport_type, command_or_url, args, {});
}

utils::Result<void> JSONFileManager::AddMCPServer(const std::string& working_dir, const std::string& name,
                                                  const std::string& transport_type, const std::string& command_or_url,
                                                  const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  // Held from the read to the write: otherwise two calls could both read the old file, and the
  // later write would drop the entry the earlier one added.
  std::lock_guard lk(ConfigFileMutex());
  std::string path = ProjectConfigPath(working_dir);
  // Gemini and Qwen keep the file in a folder of their own; OpenCode's and
  // OpenClaw's lies in the working folder itself, which must exist.
  if (f_.project_parts.size() > 1) {
    if (auto made = detail::MakePrivateFolder(detail::ParentDir(path)); !made)
      return utils::Fail(utils::Errorf("创建目录失败: %w", made.error()));
  }
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  Json root = Json::object();
  // A missing or blank file starts from an empty object. A file that fails to parse ends the call
  // before anything is written, so the user's text is not replaced.
  if (*text && !detail::IsBlank(**text)) {
    auto file = detail::ParseTypedFile(path, **text, f_.mcp_key, CheckFor(f_), DialectOf(f_));
    if (!file) return utils::Fail(utils::Errorf("解析配置文件失败: %w", file.error()));
    root = std::move(file->root);
  }
  // The copy has to be taken before the edits below, since RenderConfig finds the members to
  // change by comparing it with the edited root.
  const Json read = root;
  Json obj = detail::ServersAt(root, f_.mcp_key);
  // ServersAt gives null when the file has no MCP object yet; the first entry then goes into a new
  // one.
  if (!obj.is_object()) obj = Json::object();

  // An entry already stored under this name is replaced whole, so fields it had that BuildEntry
  // doesn't set are gone.
  obj[name] = EntryJson(f_.form, BuildEntry(f_.form, transport_type, command_or_url, args, extras));
  const auto flavor = ProjectFlavorOf(f_);
  detail::PutServers(flavor, root, std::move(obj));
  // The test is needed because Gemini and OpenClaw have no settle function, and calling an empty
  // std::function throws. For Qwen, a new file that holds just the entry gets "$version": 4 in the
  // same write.
  if (flavor.settle) flavor.settle(root);
  return detail::WriteConfigFile(
      path, detail::RenderConfig(*text, flavor.dialect, read, root, f_.mcp_key, detail::EditDepth(f_.mcp_key)));
}

utils::Result<void> JSONFileManager::RemoveMCPServer(const std::string& working_dir, const std::string& name) {
  std::lock_guard lk(ConfigFileMutex());
  std::string path = ProjectConfigPath(working_dir);
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text) return {};
  auto file = detail::ParseTypedFile(path, **text, f_.mcp_key, CheckFor(f_), DialectOf(f_));
  if (!file) return utils::Fail(utils::Errorf("解析配置文件失败: %w", file.error()));
  // Removing an unknown name succeeds without a write, so the file keeps its text and its
  // modification time.
  if (!file->servers.contains(name)) return {};
  Json obj = detail::ServersAt(file->root, f_.mcp_key);
  obj.erase(name);
  // When the last entry goes, OpenCode and OpenClaw lose the MCP object too through drop_empty;
  // Gemini and Qwen keep it, empty.
  detail::PutServers(ProjectFlavorOf(f_), file->root, std::move(obj));
  // file->read still holds the root as parsed, so it serves as the "before" side and no copy is
  // made here as in AddMCPServer.
  const std::string out =
      detail::RenderConfig(*text, DialectOf(f_), file->read, file->root, f_.mcp_key, detail::EditDepth(f_.mcp_key));
  if (auto w = detail::WriteConfigFile(path, out); !w)
    return utils::Fail(utils::Errorf("写入配置文件失败: %w", w.error()));
  return {};
}

// A manager made for one call is enough, as it carries just its flavor; calls through different
// instances are still kept apart by the shared ConfigFileMutex.
utils::Result<void> AddGeminiMCPServer(const std::string& working_dir, const std::string& name,
                                       const std::string& transport_type, const std::string& command_or_url,
                                       const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  return GeminiManager().AddMCPServer(working_dir, name, transport_type, command_or_url, args, extras);
}
utils::Result<void> RemoveGeminiMCPServer(const std::string& working_dir, const std::string& name) {
  return GeminiManager().RemoveMCPServer(working_dir, name);
}
utils::Result<void> EnsureGeminiDefaultMCPs(const std::string& working_dir) {
  // VELK_TRY passes an error on; the bool that InstallDefaultMCPs returns is dropped.
  VELK_TRY(GeminiManager().InstallDefaultMCPs(working_dir));
  return {};
}
utils::Result<MCPServerMap> LoadGeminiMCPServers() { return GeminiManager().ListMCPServers(); }
utils::Result<MCPServerMap> LoadGeminiMCPServers(const std::string& working_dir) {
  return GeminiManager().ListMCPServersForWorkingDir(working_dir);
}

namespace {

// A non-empty variable is used as it stands. Otherwise the file sits beside settings.json and so
// follows GEMINI_CLI_HOME: with /x it is /x/.gemini/trustedFolders.json. When no config path can
// be found the result is "", which GeminiFolderTrust and TrustGeminiFolder take as having no file
// to work on.
std::string GeminiTrustFile() {
  if (const char* env = std::getenv("GEMINI_CLI_TRUSTED_FOLDERS_PATH"); env && *env) return env;
  auto settings = GeminiManager().GetConfigPath();
  return settings ? detail::JoinPath({detail::ParentDir(*settings), "trustedFolders.json"}) : std::string();
}

// A path with its links resolved when it exists, as Gemini CLI compares.
std::string RealOrClean(const std::string& p) {
  std::string out = detail::CleanPath(p);
  // With a null buffer realpath allocates the result, which must be freed here. It fails for a
  // path that doesn't exist, and the cleaned form is then kept.
  if (char* real = ::realpath(out.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  return out;
}

// The slash is added so that whole path elements are compared: "/a/b" holds "/a/b/c" but not
// "/a/bc". "/" is used as it is, since "//" would match no cleaned path below it. Both arguments
// must come from RealOrClean.
bool Within(const std::string& folder, const std::string& rule) {
  return folder == rule || folder.starts_with(rule == "/" ? rule : rule + "/");
}

}  // namespace

// Takes no lock, because TrustGeminiFolder calls it with ConfigFileMutex held. With no trust file,
// a blank one or no matching rule, `rule` stays unset in the result.
utils::Result<GeminiTrust> GeminiFolderTrust(const std::string& dir) {
  GeminiTrust out;
  out.file = GeminiTrustFile();
  if (out.file.empty()) return out;
  auto text = detail::ReadConfigFile(out.file);
  if (!text) return utils::Fail(utils::Errorf("read %s: %w", out.file, text.error()));
  if (!*text || detail::IsBlank(**text)) return out;
  VELK_ASSIGN_OR_RETURN(Json rules, detail::ParseConfigText(out.file, **text, jsonc::Dialect::kComments));
  if (!rules.is_object()) return utils::Fail(utils::TypeMismatch(out.file, rules, "an object"));
  const std::string folder = RealOrClean(dir);
  // The longest rule that holds the folder decides; a TRUST_PARENT rule
  // holds the folder above its own.
  size_t longest = 0;
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (!it->is_string()) continue;
    const std::string level = it->get<std::string>();
    // Unknown levels and values that aren't strings are passed over, so one odd rule doesn't hide
    // the others.
    if (level != "TRUST_FOLDER" && level != "TRUST_PARENT" && level != "DO_NOT_TRUST") continue;
    const std::string effective = RealOrClean(level == "TRUST_PARENT" ? detail::ParentDir(it.key()) : it.key());
    // The length compared is that of the key as written, not of the folder it resolves to. Without
    // links, for /a/b the rule "/a": TRUST_FOLDER matches with 2; then "/a/b/x": TRUST_PARENT
    // covers /a/b and wins with 6. Of two equally long keys the first one met stays. Testing
    // out.rule lets the first match in whatever its length.
    if (!Within(folder, effective) || (out.rule && it.key().size() <= longest)) continue;
    longest = it.key().size();
    out.rule = it.key();
    out.trusted = level != "DO_NOT_TRUST";
  }
  return out;
}

utils::Result<bool> TrustGeminiFolder(const std::string& dir) {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(GeminiTrust trust, GeminiFolderTrust(dir));
  // Whatever a rule says, the user said it.
  if (trust.rule || trust.file.empty()) return false;
  // The text is read again because GeminiFolderTrust returns just its verdict, and RenderConfig
  // needs the original text to edit in place. That call has also refused a root that isn't an
  // object, which the assignment by key below relies on.
  auto text = detail::ReadConfigFile(trust.file);
  if (!text) return utils::Fail(utils::Errorf("read %s: %w", trust.file, text.error()));
  Json before = Json::object();
  if (*text && !detail::IsBlank(**text)) {
    VELK_ASSIGN_OR_RETURN(before, detail::ParseConfigText(trust.file, **text, jsonc::Dialect::kComments));
  }
  Json after = before;
  // The key is the resolved path, the form GeminiFolderTrust compares, so the next call for this
  // folder finds the rule and returns false.
  after[RealOrClean(dir)] = "TRUST_FOLDER";
  // The folder must exist before the write, since WriteConfigFile puts its temporary file there.
  VELK_TRY(detail::MakePrivateFolder(detail::ParentDir(trust.file)));
  VELK_TRY(detail::WriteConfigFile(trust.file,
                                   detail::RenderConfig(*text, jsonc::Dialect::kComments, before, after, "", 2)));
  return true;
}

utils::Result<void> AddQwenMCPServer(const std::string& working_dir, const std::string& name,
                                     const std::string& transport_type, const std::string& command_or_url,
                                     const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  return QwenManager().AddMCPServer(working_dir, name, transport_type, command_or_url, args, extras);
}
utils::Result<void> RemoveQwenMCPServer(const std::string& working_dir, const std::string& name) {
  return QwenManager().RemoveMCPServer(working_dir, name);
}
utils::Result<void> EnsureQwenDefaultMCPs(const std::string& working_dir) {
  // As with Gemini, the caller learns of an error but not of the bool.
  VELK_TRY(QwenManager().InstallDefaultMCPs(working_dir));
  return {};
}
utils::Result<MCPServerMap> LoadQwenMCPServers() { return QwenManager().ListMCPServers(); }
utils::Result<MCPServerMap> LoadQwenMCPServers(const std::string& working_dir) {
  return QwenManager().ListMCPServersForWorkingDir(working_dir);
}

utils::Result<void> AddOpenCodeMCPServer(const std::string& working_dir, const std::string& name,
                                         const std::string& transport_type, const std::string& command_or_url,
                                         const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  return OpenCodeManager().AddMCPServer(working_dir, name, transport_type, command_or_url, args, extras);
}
utils::Result<void> RemoveOpenCodeMCPServer(const std::string& working_dir, const std::string& name) {
  return OpenCodeManager().RemoveMCPServer(working_dir, name);
}
utils::Result<void> EnsureOpenCodeDefaultMCPs(const std::string& working_dir) {
  VELK_TRY(OpenCodeManager().InstallDefaultMCPs(working_dir));
  return {};
}
utils::Result<MCPServerMap> LoadOpenCodeMCPServers() { return OpenCodeManager().ListMCPServers(); }
utils::Result<MCPServerMap> LoadOpenCodeMCPServers(const std::string& working_dir) {
  // The project's opencode.json is laid over the global file; an empty working_dir gives the
  // global entries alone.
  return OpenCodeManager().ListMCPServersForWorkingDir(working_dir);
}

}  // namespace agentconfig
