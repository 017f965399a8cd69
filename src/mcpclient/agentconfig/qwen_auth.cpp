/*
 * Works out which auth type Qwen Code would run with and where that choice comes from.
 * FindQwenAuth reads the project's and the user's settings into Settings; a selected type there
 * settles the answer at once. Otherwise the process environment, topped up from one .env file and
 * the settings' "env" maps, is matched against kEnvAuth, and a stored credentials file is the last
 * resort. When the home folder is unknown or a settings file can't be read, it reports usable
 * rather than deny what it couldn't check.
 */
#include "mcpclient/agentconfig/qwen_auth.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "mcpclient/agentconfig/config_io.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace agentconfig {
namespace {

namespace fs = std::filesystem;
using utils::Json;

struct Settings {
  std::string selected_type;
  std::map<std::string, std::string> env;
  // Set on a failed read, a parse error, or a document that is neither an object nor null; an
  // absent or blank file leaves it false, so it counts as empty settings.
  bool unreadable = false;
};

Settings ReadSettings(const std::string& path) {
  Settings s;
  auto text = detail::ReadConfigFile(path);
  if (!text) {
    s.unreadable = true;
    return s;
  }
  if (!*text || detail::IsBlank(**text)) return s;
  auto doc = detail::ParseConfigText(path, **text, jsonc::Dialect::kComments);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    s.unreadable = true;
    return s;
  }
  if (doc->is_null()) return s;
  const Json* at = &*doc;
  // Each step goes one object deeper; a missing key or a non-object on the way leaves `at` null,
  // which means no type is selected.
  for (const char* key : {"security", "auth", "selectedType"}) {
    auto it = at->is_object() ? at->find(key) : at->end();
    at = it != at->end() ? &*it : nullptr;
    if (!at) break;
  }
  if (at && at->is_string()) s.selected_type = utils::Trim(at->get<std::string>());
  if (auto env = doc->find("env"); env != doc->end() && env->is_object())
    for (auto it = env->begin(); it != env->end(); ++it)
      if (it->is_string()) s.env[it.key()] = it->get<std::string>();
  return s;
}

// KEY=value lines, as dotenv reads them: "export " and quotes taken off,
// "#" lines skipped.
std::map<std::string, std::string> ReadDotEnv(const fs::path& path) {
  std::map<std::string, std::string> out;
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
    // Quotes are tested before the comment cut, so "a # b" in quotes keeps its hash, while a bare
    // `a # b` becomes `a` and a bare `a#b` stays whole.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    else if (size_t hash = value.find(" #"); hash != std::string_view::npos)
      value = utils::TrimView(value.substr(0, hash));
    // A key given twice keeps its last value.
    out[std::string(utils::TrimView(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  // The error_code overload doesn't throw: a path that can't be examined counts as no file.
  return fs::is_regular_file(p, ec);
}

// The one .env file Qwen Code loads: the nearest from the working folder
// up (its .qwen/.env, then .env), the home folder's own candidates in
// place of the home folder, and those last when the walk never met it.
std::optional<fs::path> FindDotEnv(const fs::path& start, const fs::path& home, const fs::path& qwen_dir) {
  auto home_candidate = [&]() -> std::optional<fs::path> {
    std::vector<fs::path> candidates = {qwen_dir / ".env"};
    if (qwen_dir != home / ".qwen") candidates.push_back(home / ".qwen" / ".env");
    candidates.push_back(home / ".env");
    for (const auto& c : candidates)
      if (IsFile(c)) return c;
    return std::nullopt;
  };
  // Once the walk has tried the home candidates there is no point in trying them again at the end.
  // From /srv/p the order is /srv/p, /srv, /, then home.
  bool met_home = false;
  for (fs::path dir = start.lexically_normal();; dir = dir.parent_path()) {
    if (dir == home) {
      met_home = true;
      if (auto found = home_candidate()) return found;
    } else {
      for (const fs::path& c : {dir / ".qwen" / ".env", dir / ".env"})
        if (IsFile(c)) return c;
    }
    // The root is its own parent, which ends the walk.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return met_home ? std::nullopt : home_candidate();
}

// The auth types Qwen Code takes from its environment, in its own order,
// each with what it needs besides a model.
struct EnvAuth {
  const char* type;
  // Must not be empty: the first name is quoted in the result's source.
  std::vector<const char*> needs;
};
// The first row whose needs are all met wins: with GEMINI_API_KEY and GOOGLE_API_KEY both set, the
// answer is "gemini".
const EnvAuth kEnvAuth[] = {
    {"qwen-oauth", {"QWEN_OAUTH"}},
    {"openai", {"OPENAI_API_KEY", "OPENAI_BASE_URL"}},
    {"gemini", {"GEMINI_API_KEY"}},
    {"vertex-ai", {"GOOGLE_API_KEY"}},
    {"anthropic", {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"}},
};

}  // namespace

QwenAuth FindQwenAuth(const std::string& working_dir) {
  QwenAuth out;
  auto user_path = QwenManager().GetConfigPath();
  auto home = GetUserHomeDir();
  if (!user_path || !home) {
    // Nothing to read it from: Qwen Code says what it lacks itself.
    out.usable = true;
    out.source = "unknown home folder";
    return out;
  }
  const fs::path qwen_dir = fs::path(*user_path).parent_path();
  fs::path home_dir = fs::path(*home).lexically_normal();
  // A normalized "/home/u/" keeps its trailing slash and would not compare equal to the "/home/u"
  // that FindDotEnv's walk reaches through parent_path.
  if (!home_dir.has_filename() && home_dir.has_parent_path()) home_dir = home_dir.parent_path();
  const std::string project_path =
      working_dir.empty() ? std::string() : detail::JoinPath({working_dir, ".qwen", "settings.json"});
  Settings user = ReadSettings(*user_path);
  Settings project = project_path.empty() ? Settings{} : ReadSettings(project_path);
  if (user.unreadable || project.unreadable) {
    out.usable = true;
    out.source = "settings it can't read";
    return out;
  }
  for (const auto& [settings, path] : {std::pair{&project, project_path}, std::pair{&user, *user_path}})
    if (!settings->selected_type.empty())
      return {true, settings->selected_type, "security.auth.selectedType of " + path};

  // Qwen Code fills what its environment lacks from the .env file, then
  // from the settings' "env", the folder's over the user's.
  auto value = [&](const std::string& name) -> std::string {
    // A variable set to the empty string counts as unset, so a filled value can still stand in.
    if (const char* v = std::getenv(name.c_str()); v && *v) return v;
    return {};
  };
  std::map<std::string, std::string> filled;
  std::error_code ec;
  const fs::path start = fs::absolute(working_dir.empty() ? fs::path(".") : fs::path(working_dir), ec);
  if (auto dotenv = FindDotEnv(start, home_dir, qwen_dir)) filled = ReadDotEnv(*dotenv);
  for (const Settings* s : {&project, &user})
    for (const auto& [k, v] : s->env) filled.emplace(k, v);
  for (const auto& e : kEnvAuth) {
    bool all = true;
    for (const char* need : e.needs) {
      const std::string v = value(need);
      auto f = filled.find(need);
      all = all && (!v.empty() || (f != filled.end() && !utils::Trim(f->second).empty()));
    }
    if (all) return {true, e.type, std::string("the environment's ") + e.needs.front()};
  }
  // Only the file's existence is checked, not its contents.
  if (const fs::path creds = qwen_dir / "oauth_creds.json"; fs::exists(creds, ec))
    return {true, "qwen-oauth", creds.string()};
  return out;
}

}  // namespace agentconfig
