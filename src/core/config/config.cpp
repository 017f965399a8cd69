#include "core/config/config.h"

#include <cstdlib>
#include <mutex>

#include "utils/fs.h"
#include "utils/http_client.h"
#include "utils/json_codec.h"
#include "utils/random.h"
#include "utils/text.h"

namespace config {

using utils::Json;
using utils::JsonReader;
using utils::JsonWriter;
using utils::Result;

Result<void> ReadJson(const Json& v, AIProviderConfig& o) {
  return JsonReader(v, "AIProviderConfig")
      .Field("api_key", o.api_key)
      .Field("base_url", o.base_url)
      .Field("model", o.model)
      .Field("proxy", o.proxy)
      .Done();
}

Result<void> ReadJson(const Json& v, MCPConfig& o) {
  return JsonReader(v, "MCPConfig")
      .Field("name", o.name)
      .Field("type", o.type)
      .Field("command", o.command)
      .Field("url", o.url)
      .Field("args", o.args)
      .Field("env", o.env)
      .Field("tools", o.tools)
      .Field("enabled", o.enabled)
      .Done();
}

Result<void> CheckMCPHeaders(const MCPConfig& c) {
  if ((c.type != "sse" && c.type != "http") || !c.env) return {};
  for (const auto& [name, value] : *c.env) VELK_TRY(utils::CheckHeader(name, value));
  return {};
}

Result<void> ReadJson(const Json& v, Config& o) {
  return JsonReader(v, "Config")
      .Field("ai_providers", o.ai_providers)
      .Field("mcps", o.mcps)
      .Field("server_url", o.server_url)
      .Field("api_token", o.api_token)
      .Field("plugin_token", o.plugin_token)
      .Done();
}

Result<void> ReadJson(const Json& v, WindowState& o) {
  return JsonReader(v, "WindowState")
      .Field("width", o.width)
      .Field("height", o.height)
      .Field("x", o.x)
      .Field("y", o.y)
      .Field("hidden", o.hidden)
      .Done();
}

Result<void> ReadJson(const Json& v, AppState& o) {
  return JsonReader(v, "AppState").Field("window_state", o.window_state).Done();
}

Json ToJson(const AIProviderConfig& c) {
  return JsonWriter()
      .Put("api_key", c.api_key)
      .Put("base_url", c.base_url)
      .Put("model", c.model)
      .Put("proxy", c.proxy)
      .Take();
}

Json ToJson(const MCPConfig& c) {
  return JsonWriter()
      .Put("name", c.name)
      .Put("type", c.type)
      .Put("command", c.command)
      .Put("url", c.url)
      .Put("args", c.args)
      .Put("env", c.env)
      .Omit("tools", c.tools)
      .Put("enabled", c.enabled)
      .Take();
}

Json ToJson(const Config& c) {
  return JsonWriter()
      .Put("ai_providers", c.ai_providers)
      .Put("mcps", c.mcps)
      .Put("server_url", c.server_url)
      .Put("api_token", c.api_token)
      .Put("plugin_token", c.plugin_token)
      .Take();
}

Json ToJson(const WindowState& s) {
  return JsonWriter()
      .Put("width", s.width)
      .Put("height", s.height)
      .Put("x", s.x)
      .Put("y", s.y)
      .Put("hidden", s.hidden)
      .Take();
}

Json ToJson(const AppState& s) { return JsonWriter().Put("window_state", s.window_state).Take(); }

Result<std::filesystem::path> GetAppConfigDir() {
  const std::filesystem::path base = utils::ConfigHome();
  if (base.empty()) return utils::Fail("$XDG_CONFIG_HOME and $HOME are not defined");
  std::filesystem::path dir = base / "velk-agent";
  VELK_TRY(utils::MakeDirs(base, 0755));
  // Tokens, keys and logs live here: the user's alone.
  VELK_TRY(utils::MakeDirs(dir, 0700));
  return dir;
}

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

Result<void> SaveConfigLocked(const std::filesystem::path& path) {
  std::string text = utils::DumpJsonIndent(ToJson(GlobalConfig()));
  // The file holds the local tokens and provider keys: owner only.
  return utils::WriteFileAtomic(path, text, 0600);
}

Result<void> LoadConfig(const std::filesystem::path& path) {
  std::unique_lock lock(ConfigMutex());
  Config& cfg = GlobalConfig();
  auto data = utils::ReadFile(path);
  if (!data) {
    if (!data.error().Is(utils::ErrorKind::NotExist)) return std::unexpected(data.error());
    Config fresh;
    VELK_ASSIGN_OR_RETURN(fresh.api_token, GenerateToken());
    VELK_ASSIGN_OR_RETURN(fresh.plugin_token, GenerateToken());
    cfg = std::move(fresh);
    return SaveConfigLocked(path);
  }
  auto parsed = utils::ParseJson(*data);
  if (!parsed) return std::unexpected(parsed.error());
  Config next = cfg;
  VELK_TRY(ReadJson(*parsed, next));
  // A random-source failure must not leave empty tokens saved as if valid.
  bool changed = false;
  if (next.api_token.empty()) {
    VELK_ASSIGN_OR_RETURN(next.api_token, GenerateToken());
    changed = true;
  }
  if (next.plugin_token.size() != 32) {
    VELK_ASSIGN_OR_RETURN(next.plugin_token, GenerateToken());
    changed = true;
  }
  cfg = std::move(next);
  if (!changed) return {};
  return SaveConfigLocked(path);
}

Result<void> LoadState(const std::filesystem::path& path) {
  std::unique_lock lock(StateMutex());
  auto data = utils::ReadFile(path);
  if (!data) {
    if (data.error().Is(utils::ErrorKind::NotExist)) {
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

std::string GetServerBaseURL() {
  std::shared_lock lock(ConfigMutex());
  const std::string& u = GlobalConfig().server_url;
  return u.empty() ? kDefaultServerURL : u;
}

}  // namespace config
