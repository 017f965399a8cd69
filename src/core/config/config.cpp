/*
 * Loads and saves the process-wide settings and window state. LoadConfig reads the settings one by
 * one into a copy, supplies tokens where needed, and then puts the copy in place of the live
 * value. The Config and the list of ignored settings share one lock, the window state has another,
 * and the getters return copies taken under the shared lock. SaveConfigLocked takes no lock
 * itself, so its caller must already hold ConfigMutex.
 */
#include "core/config/config.h"

#include <cstdlib>
#include <mutex>

#include "utils/format.h"
#include "utils/fs.h"
#include "utils/http_client.h"
#include "utils/json_fields.h"
#include "utils/random.h"
#include "utils/text.h"

namespace config {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

// These tables are where the records' JSON names are set, for reading and writing alike. A new
// struct member must also be added to its table, or it is neither loaded nor saved.
constexpr utils::JsonFields kAIProviderConfigFields{
    "AIProviderConfig",
    Put("api_key", &AIProviderConfig::api_key),
    Put("base_url", &AIProviderConfig::base_url),
    Put("model", &AIProviderConfig::model),
    Put("proxy", &AIProviderConfig::proxy),
};

constexpr utils::JsonFields kMCPConfigFields{
    "MCPConfig",
    Put("name", &MCPConfig::name),
    Put("type", &MCPConfig::type),
    Put("command", &MCPConfig::command),
    Put("url", &MCPConfig::url),
    Put("args", &MCPConfig::args),
    Put("env", &MCPConfig::env),
    Omit("tools", &MCPConfig::tools),
    Put("enabled", &MCPConfig::enabled),
};

constexpr utils::JsonFields kConfigFields{
    "Config",
    Put("ai_providers", &Config::ai_providers),
    Put("mcps", &Config::mcps),
    Put("server_url", &Config::server_url),
    Put("api_token", &Config::api_token),
    Put("plugin_token", &Config::plugin_token),
};

constexpr utils::JsonFields kWindowStateFields{
    "WindowState",
    Put("width", &WindowState::width),
    Put("height", &WindowState::height),
    Put("x", &WindowState::x),
    Put("y", &WindowState::y),
    Put("hidden", &WindowState::hidden),
};

constexpr utils::JsonFields kAppStateFields{"AppState", Put("window_state", &AppState::window_state)};

}  // namespace

Result<void> ReadJson(const Json& v, AIProviderConfig& o) { return kAIProviderConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, MCPConfig& o) { return kMCPConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, Config& o) { return kConfigFields.Read(v, o); }
Result<void> ReadJson(const Json& v, WindowState& o) { return kWindowStateFields.Read(v, o); }
Result<void> ReadJson(const Json& v, AppState& o) { return kAppStateFields.Read(v, o); }
Json ToJson(const AIProviderConfig& c) { return kAIProviderConfigFields.Write(c); }
Json ToJson(const MCPConfig& c) { return kMCPConfigFields.Write(c); }
Json ToJson(const Config& c) { return kConfigFields.Write(c); }
Json ToJson(const WindowState& s) { return kWindowStateFields.Write(s); }
Json ToJson(const AppState& s) { return kAppStateFields.Write(s); }

// Returns the error of the first pair that CheckHeader refuses. An entry without env has nothing
// to check and passes whatever its type.
Result<void> CheckMCPHeaders(const MCPConfig& c) {
  if ((c.type != "sse" && c.type != "http") || !c.env) return {};
  for (const auto& [name, value] : *c.env) VELK_TRY(utils::CheckHeader(name, value));
  return {};
}

// Two calls keep the modes apart: 0755 for the base folder, which other programs use too, and 0700
// for the program's own folder inside it. Both are made on demand, so a caller can write into the
// result at once.
Result<std::filesystem::path> GetAppConfigDir() {
  const std::filesystem::path base = utils::ConfigHome();
  if (base.empty()) return utils::Fail("$XDG_CONFIG_HOME and $HOME are not defined");
  std::filesystem::path dir = base / "velk-agent";
  VELK_TRY(utils::MakeDirs(base, 0755));
  // Tokens, keys and logs live here: the user's alone.
  VELK_TRY(utils::MakeDirs(dir, 0700));
  return dir;
}

// A static inside a function is built on first use, so code that runs during start-up can't meet
// it unbuilt. The language makes only that construction thread-safe; each later read or write of
// the value needs ConfigMutex.
Config& GlobalConfig() {
  static Config c;
  return c;
}
std::shared_mutex& ConfigMutex() {
  static std::shared_mutex m;
  return m;
}
AppState& GlobalState() {
  static AppState s;
  return s;
}
std::shared_mutex& StateMutex() {
  static std::shared_mutex m;
  return m;
}

Result<std::string> GenerateToken() {
  auto b = utils::RandomBytes(16);
  if (!b) return std::unexpected(b.error());
  return utils::HexEncode(*b);
}

// Takes no lock because LoadConfig calls it with the mutex held, and a thread must not lock a
// shared_mutex twice. It writes only what the Config record knows, which is why LoadConfig uses
// another route to update tokens in an existing file.
Result<void> SaveConfigLocked(const std::filesystem::path& path) {
  std::string text = utils::DumpJsonIndent(ToJson(GlobalConfig()));
  // The file holds the local tokens and provider keys: owner only.
  return utils::WriteFileAtomic(path, text, 0600);
}

namespace {

// Guarded by ConfigMutex, which the callers take.
std::vector<IgnoredField>& Ignored() {
  static std::vector<IgnoredField> v;
  return v;
}

// The named entries of a map setting that read; each that doesn't is named
// in `ignored` as "<field>.<name>".
template <class T>
std::optional<std::map<std::string, T>> ReadEntries(const Json& v, const std::string& field,
                                                    std::vector<IgnoredField>& ignored) {
  // Null means the map is absent and is not reported; any other type than an object is reported
  // under the bare field name.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) {
    ignored.push_back({field, utils::TypeMismatch(v, "an object").What()});
    return std::nullopt;
  }
  std::map<std::string, T> out;
  // Each entry gets a fresh record, so one that fails halfway is dropped whole. If "mcps" holds a
  // good "a" and a bad "b", the map keeps "a" and the ignored list gains "mcps.b".
  for (const auto& [name, entry] : v.items()) {
    T one;
    if (auto r = ReadJson(entry, one); r)
      out.emplace(name, std::move(one));
    else
      ignored.push_back({field + "." + name, r.error().What()});
  }
  return out;
}

// A single setting of the file read into `cfg`; false (and `why`) leaves
// `cfg` as it was.
bool ReadField(const std::string& key, const Json& value, Config& cfg, std::string& why) {
  // Works on a copy because a failed read may already have changed its target. The setting is
  // wrapped as an object with one member so that the table for the whole Config can read it; this
  // counts on members missing from that object keeping their values.
  Config one = cfg;
  if (auto r = ReadJson(Json{{key, value}}, one); !r) {
    // The reader names the record's type first; the user knows the key.
    std::string_view text = r.error().What();
    // Cuts the prefix in two steps, 7 being the length of "Config.": "Config.server_url: X"
    // becomes "server_url: X" and then "X".
    if (text.starts_with("Config.")) text.remove_prefix(7);
    if (text.starts_with(key + ": ")) text.remove_prefix(key.size() + 2);
    why = std::string(text);
    return false;
  }
  cfg = std::move(one);
  return true;
}

}  // namespace

std::vector<IgnoredField> IgnoredConfigFields() {
  std::shared_lock lock(ConfigMutex());
  return Ignored();
}

// The exclusive lock is held from the first read to the last write, so no getter sees settings
// whose tokens are still being made. A failure before the assignment to cfg leaves the old
// settings in force; a failed write after it is returned with the new ones already in place.
Result<void> LoadConfig(const std::filesystem::path& path) {
  std::unique_lock lock(ConfigMutex());
  Config& cfg = GlobalConfig();
  Ignored().clear();
  auto data = utils::ReadFile(path);
  if (!data) {
    // Only a missing file leads to a fresh start. After any other read error the file may still
    // hold good tokens, so it must not be written over.
    if (!data.error().Is(utils::ErrorKind::kNotExist)) return std::unexpected(data.error());
    Config fresh;
    VELK_ASSIGN_OR_RETURN(fresh.api_token, GenerateToken());
    VELK_ASSIGN_OR_RETURN(fresh.plugin_token, GenerateToken());
    cfg = std::move(fresh);
    return SaveConfigLocked(path);
  }
  const std::string named = "the settings file " + path.string();
  auto unreadable = [&](const std::string& what) {
    return utils::Fail(utils::Format(
        "%s; its tokens can't be read, so the program does not start until the file is fixed or removed (a new "
        "one is then made)",
        what));
  };
  auto parsed = utils::ParseJson(*data);
  if (!parsed) return unreadable(named + " is not valid JSON (" + parsed.error().What() + ")");
  if (!parsed->is_object()) return unreadable(utils::TypeMismatch(named, *parsed, "an object of settings").What());

  // Starts from the settings in force and not from defaults, so on a repeated load a member the
  // file lacks keeps its present value.
  Config next = cfg;
  std::vector<IgnoredField> ignored;
  for (const auto& [key, value] : parsed->items()) {
    std::string why;
    // The two maps are read entry by entry so that one bad entry doesn't cost the user the others;
    // every other setting is taken or left as a whole.
    if (key == "ai_providers") {
      next.ai_providers = ReadEntries<AIProviderConfig>(value, key, ignored);
    } else if (key == "mcps") {
      next.mcps = ReadEntries<MCPConfig>(value, key, ignored);
    } else if (!ReadField(key, value, next, why)) {
      if (key == "api_token" || key == "plugin_token") return unreadable(utils::Format("%s: %q: %s", named, key, why));
      ignored.push_back({key, why});
    }
  }
  // A random-source failure must not leave empty tokens saved as if valid.
  bool changed = false;
  // The tests differ: api_token only has to be non-empty, while plugin_token must have 32
  // characters, the length GenerateToken makes from 16 bytes. A plugin_token of 31 characters is
  // replaced, an api_token of 31 is kept.
  if (next.api_token.empty()) {
    VELK_ASSIGN_OR_RETURN(next.api_token, GenerateToken());
    changed = true;
  }
  if (next.plugin_token.size() != 32) {
    VELK_ASSIGN_OR_RETURN(next.plugin_token, GenerateToken());
    changed = true;
  }
  cfg = std::move(next);
  Ignored() = std::move(ignored);
  if (!changed) return {};
  // Only the tokens change: every other member goes back as the file held
  // it, known or not (a newer version's settings survive a downgrade), and
  // nothing the file lacked is added but the tokens.
  auto file = utils::ParseJsonKeepNumberText(*data);
  if (!file) return std::unexpected(file.error());
  (*file)["api_token"] = cfg.api_token;
  (*file)["plugin_token"] = cfg.plugin_token;
  return utils::WriteFileAtomic(path, utils::DumpJsonIndent(*file, false), 0600);
}

// A missing file resets the state to defaults and counts as success, with nothing written. A file
// that fails to parse or read leaves the state as it was, since the values go into a copy first.
Result<void> LoadState(const std::filesystem::path& path) {
  std::unique_lock lock(StateMutex());
  auto data = utils::ReadFile(path);
  if (!data) {
    if (data.error().Is(utils::ErrorKind::kNotExist)) {
      GlobalState() = AppState{};
      return {};
    }
    return std::unexpected(data.error());
  }
  auto parsed = utils::ParseJson(*data);
  if (!parsed) return std::unexpected(parsed.error());
  AppState next = GlobalState();
  VELK_TRY(ReadJson(*parsed, next));
  GlobalState() = next;
  return {};
}

// The state is only read here, but the exclusive lock also keeps two saves from writing the file
// at the same time. Mode 0644 will do because window geometry is no secret.
Result<void> SaveState(const std::filesystem::path& path) {
  std::unique_lock lock(StateMutex());
  return utils::WriteFileAtomic(path, utils::DumpJsonIndent(ToJson(GlobalState())), 0644);
}

std::string GetPluginToken() {
  std::shared_lock lock(ConfigMutex());
  return GlobalConfig().plugin_token;
}

std::string GetAPIToken() {
  std::shared_lock lock(ConfigMutex());
  return GlobalConfig().api_token;
}

// u refers into the shared Config, so it must not outlive the lock; the returned string is built
// before the lock is released.
std::string GetServerBaseURL() {
  std::shared_lock lock(ConfigMutex());
  const std::string& u = GlobalConfig().server_url;
  return u.empty() ? kDefaultServerURL : u;
}

}  // namespace config
