#include "mcpclient/agentconfig/agent_auth.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/config_io.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/agentconfig/toml_doc.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace agentconfig {
namespace {

namespace fs = std::filesystem;
using utils::Json;
using Env = std::map<std::string, std::string>;

struct Settings {
  Json doc;  // null when missing or empty
  bool unreadable = false;
};

Settings ReadSettings(const std::string& path, jsonc::Dialect dialect) {
  Settings s;
  auto text = detail::ReadConfigFile(path);
  if (!text) {
    s.unreadable = true;
    return s;
  }
  if (!*text || detail::IsBlank(**text)) return s;
  auto doc = detail::ParseConfigText(path, **text, dialect);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    s.unreadable = true;
    return s;
  }
  s.doc = std::move(*doc);
  return s;
}

// The text at `keys` in `doc`, trimmed; empty when any step is missing.
std::string TextAt(const Json& doc, std::initializer_list<const char*> keys) {
  const Json* at = &doc;
  for (const char* key : keys) {
    if (!at->is_object()) return {};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? utils::Trim(at->get<std::string>()) : std::string();
}

// A settings file's "env" object.
Env EnvOf(const Json& doc) {
  Env out;
  if (!doc.is_object()) return out;
  if (auto env = doc.find("env"); env != doc.end() && env->is_object())
    for (auto it = env->begin(); it != env->end(); ++it)
      if (it->is_string()) out[it.key()] = it->get<std::string>();
  return out;
}

// KEY=value lines, as dotenv reads them: "export " and quotes taken off,
// "#" lines skipped.
Env ReadDotEnv(const fs::path& path) {
  Env out;
  const std::string text = utils::ReadFile(path).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = utils::TrimView(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = utils::TrimView(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = utils::TrimView(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    else if (size_t hash = value.find(" #"); hash != std::string_view::npos)
      value = utils::TrimView(value.substr(0, hash));
    out[std::string(utils::TrimView(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path Absolute(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir), ec);
  return p.lexically_normal();
}

fs::path HomeDir(const std::string& home) {
  fs::path out = fs::path(home).lexically_normal();
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

// The variable's value: the process's, else what `filled` (its files) has.
std::string Value(const std::string& name, const Env& filled) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  auto f = filled.find(name);
  return f != filled.end() ? utils::Trim(f->second) : std::string();
}

// The one .env file Qwen Code loads: the nearest from the working folder
// up (its .qwen/.env, then .env), the home folder's own candidates in
// place of the home folder, and those last when the walk never met it.
std::optional<fs::path> FindQwenDotEnv(const fs::path& start, const fs::path& home, const fs::path& qwen_dir) {
  auto home_candidate = [&]() -> std::optional<fs::path> {
    std::vector<fs::path> candidates = {qwen_dir / ".env"};
    if (qwen_dir != home / ".qwen") candidates.push_back(home / ".qwen" / ".env");
    candidates.push_back(home / ".env");
    for (const auto& c : candidates)
      if (IsFile(c)) return c;
    return std::nullopt;
  };
  bool met_home = false;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (dir == home) {
      met_home = true;
      if (auto found = home_candidate()) return found;
    } else {
      for (const fs::path& c : {dir / ".qwen" / ".env", dir / ".env"})
        if (IsFile(c)) return c;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return met_home ? std::nullopt : home_candidate();
}

// The one .env file Gemini CLI loads: the nearest from the working folder
// up (its .gemini/.env, then .env), else the home folder's.
std::optional<fs::path> FindGeminiDotEnv(const fs::path& start, const fs::path& gemini_dir, const fs::path& home) {
  for (fs::path dir = start;; dir = dir.parent_path()) {
    for (const fs::path& c : {dir / ".gemini" / ".env", dir / ".env"})
      if (IsFile(c)) return c;
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  for (const fs::path& c : {gemini_dir / ".env", home / ".env"})
    if (IsFile(c)) return c;
  return std::nullopt;
}

// The auth types Qwen Code takes from its environment, in its own order,
// each with what it needs besides a model.
struct EnvAuth {
  const char* type;
  std::vector<const char*> needs;
};
const EnvAuth kQwenEnvAuth[] = {
    {"qwen-oauth", {"QWEN_OAUTH"}},
    {"openai", {"OPENAI_API_KEY", "OPENAI_BASE_URL"}},
    {"gemini", {"GEMINI_API_KEY"}},
    {"vertex-ai", {"GOOGLE_API_KEY"}},
    {"anthropic", {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"}},
};

// Gemini CLI's own reading of its environment, in its order.
std::string GeminiTypeFromEnv(const Env& filled) {
  if (Value("GOOGLE_GENAI_USE_GCA", filled) == "true") return "oauth-personal";
  if (Value("GOOGLE_GENAI_USE_VERTEXAI", filled) == "true") return "vertex-ai";
  if (!Value("GOOGLE_GEMINI_BASE_URL", filled).empty()) return "gateway";
  if (!Value("GEMINI_API_KEY", filled).empty()) return "gemini-api-key";
  if (Value("CLOUD_SHELL", filled) == "true" || Value("GEMINI_CLI_USE_COMPUTE_ADC", filled) == "true")
    return "compute-default-credentials";
  return {};
}

// Claude Code's variables that name a key, a token or a cloud provider.
constexpr const char* kClaudeKeyVars[] = {"ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",
                                          "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                                          "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY"};

}  // namespace

AgentAuth FindClaudeAuth(const std::string& working_dir) {
  auto state = ClaudeManager().GetConfigPath();
  if (!state) return {true, "", false, "unknown home folder"};
  const fs::path dir =
      FolderFromEnv("CLAUDE_CONFIG_DIR").value_or(detail::JoinPath({detail::ParentDir(*state), ".claude"}));
  const fs::path work = Absolute(working_dir);
  const std::vector<fs::path> settings_files = {"/etc/claude-code/managed-settings.json", dir / "settings.json",
                                                work / ".claude" / "settings.json",
                                                work / ".claude" / "settings.local.json"};
  Env filled;
  for (const auto& path : settings_files) {
    const Settings s = ReadSettings(path.string(), jsonc::Dialect::kJson);
    if (!TextAt(s.doc, {"apiKeyHelper"}).empty()) return {true, "", true, "apiKeyHelper of " + path.string()};
    for (const auto& [k, v] : EnvOf(s.doc)) filled.emplace(k, v);
  }
  for (const char* var : kClaudeKeyVars)
    if (!Value(var, filled).empty()) return {true, "", true, std::string("the environment's ") + var};
  if (IsFile(dir / ".credentials.json")) return {true, "", false, (dir / ".credentials.json").string()};
  const Settings st = ReadSettings(*state, jsonc::Dialect::kJson);
  if (st.doc.is_object() && (st.doc.contains("oauthAccount") || !TextAt(st.doc, {"primaryApiKey"}).empty()))
    return {true, "", false, *state};
  // The file the program has always taken as a sign; Claude Code says
  // itself when there is no login behind it.
  if (IsFile(dir / "settings.json")) return {true, "", false, (dir / "settings.json").string()};
  return {};
}

AgentAuth FindGeminiAuth(const std::string& working_dir) {
  auto user_path = GeminiManager().GetConfigPath();
  auto home = GetUserHomeDir();
  if (!user_path || !home) return {true, "", false, "unknown home folder"};
  const fs::path gemini_dir = fs::path(*user_path).parent_path();
  const char* system_env = std::getenv("GEMINI_CLI_SYSTEM_SETTINGS_PATH");
  const std::string system_path = system_env && *system_env ? system_env : "/etc/gemini-cli/settings.json";
  const fs::path work = Absolute(working_dir);
  std::string type, source;
  for (const std::string& path : {system_path, (work / ".gemini" / "settings.json").string(), *user_path}) {
    const Settings s = ReadSettings(path, jsonc::Dialect::kComments);
    // Gemini CLI stops at a file it can't read and says so itself.
    if (s.unreadable) return {true, "", false, "settings it can't read"};
    if (type.empty() && !(type = TextAt(s.doc, {"security", "auth", "selectedType"})).empty())
      source = "security.auth.selectedType of " + path;
  }
  Env filled;
  if (auto dotenv = FindGeminiDotEnv(work, gemini_dir, HomeDir(*home))) filled = ReadDotEnv(*dotenv);
  if (type.empty() && !(type = GeminiTypeFromEnv(filled)).empty()) source = "the environment";
  const fs::path creds = gemini_dir / "oauth_creds.json";
  // A Google login needs its credentials (or storage the program can't
  // see into): without them Gemini CLI would wait for a browser.
  const bool login_stored = IsFile(creds) || Value("GEMINI_FORCE_ENCRYPTED_FILE_STORAGE", filled) == "true" ||
                            !Value("GOOGLE_APPLICATION_CREDENTIALS", filled).empty();
  if (type.empty() || type == "oauth-personal") {
    if (!login_stored) return {};
    return {true, "oauth-personal", false, IsFile(creds) ? creds.string() : "stored credentials"};
  }
  const bool key = type == "gemini-api-key" || type == "vertex-ai" || type == "gateway";
  return {true, type, key, source};
}

AgentAuth FindQwenAuth(const std::string& working_dir) {
  auto user_path = QwenManager().GetConfigPath();
  auto home = GetUserHomeDir();
  // Nothing to read it from: Qwen Code says what it lacks itself.
  if (!user_path || !home) return {true, "", false, "unknown home folder"};
  const fs::path qwen_dir = fs::path(*user_path).parent_path();
  const std::string project_path =
      working_dir.empty() ? std::string() : detail::JoinPath({working_dir, ".qwen", "settings.json"});
  const Settings user = ReadSettings(*user_path, jsonc::Dialect::kComments);
  const Settings project = project_path.empty() ? Settings{} : ReadSettings(project_path, jsonc::Dialect::kComments);
  if (user.unreadable || project.unreadable) return {true, "", false, "settings it can't read"};
  for (const auto& [settings, path] : {std::pair{&project, project_path}, std::pair{&user, *user_path}}) {
    std::string selected = TextAt(settings->doc, {"security", "auth", "selectedType"});
    if (!selected.empty()) return {true, selected, selected != "qwen-oauth", "security.auth.selectedType of " + path};
  }
  // Qwen Code fills what its environment lacks from the .env file, then
  // from the settings' "env", the folder's over the user's.
  Env filled;
  if (auto dotenv = FindQwenDotEnv(Absolute(working_dir), HomeDir(*home), qwen_dir)) filled = ReadDotEnv(*dotenv);
  for (const Settings* s : {&project, &user})
    for (const auto& [k, v] : EnvOf(s->doc)) filled.emplace(k, v);
  for (const auto& e : kQwenEnvAuth) {
    bool all = true;
    for (const char* need : e.needs) all = all && !Value(need, filled).empty();
    if (all)
      return {true, e.type, std::string_view(e.type) != "qwen-oauth",
              std::string("the environment's ") + e.needs.front()};
  }
  if (const fs::path creds = qwen_dir / "oauth_creds.json"; IsFile(creds))
    return {true, "qwen-oauth", false, creds.string()};
  return {};
}

AgentAuth FindCodexAuth(const std::string&) {
  AgentAuth out{true, "", false, "its own login"};
  if (const char* key = std::getenv("CODEX_API_KEY"); key && *key) return {true, "", true, "CODEX_API_KEY"};
  auto path = CodexManager().GetConfigPath();
  if (!path) return out;
  auto text = detail::ReadConfigFile(*path);
  if (!text || !*text) return out;
  auto doc = toml::Parse(**text);
  if (!doc) return out;
  // The provider the turn uses: the root's, or the chosen profile's.
  std::map<std::vector<std::string>, std::string> values;
  for (const auto& st : doc->statements)
    if (st.kind == toml::Statement::Kind::kKeyValue && st.value.is_string())
      values[st.path] = st.value.get<std::string>();
  auto value = [&](std::vector<std::string> key) {
    auto it = values.find(key);
    return it != values.end() ? it->second : std::string();
  };
  std::string provider = value({"model_provider"});
  if (const std::string profile = value({"profile"}); !profile.empty())
    if (std::string p = value({"profiles", profile, "model_provider"}); !p.empty()) provider = p;
  if (provider.empty()) return out;
  for (const char* key : {"env_key", "experimental_bearer_token"})
    if (!value({"model_providers", provider, key}).empty())
      return {true, "", true, "model_providers." + provider + "." + key};
  return out;
}

}  // namespace agentconfig
