// The configuration folder and the two files read at start-up:
// config.json (the local access tokens and carried-through settings) and
// window_state.json (the window's last geometry). Both are process-wide
// values behind their own read-write locks.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace config {

struct AIProviderConfig {
  std::string api_key, base_url, model, proxy;
};

struct MCPConfig {
  std::string name, type, command, url;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::string tools;
  bool enabled = false;
};

// An "sse" or "http" entry sends its env pairs as request headers, so each
// must pass utils::CheckHeader; other types pass. Every way of saving an
// entry asks this first.
utils::Result<void> CheckMCPHeaders(const MCPConfig& c);

struct Config {
  std::optional<std::map<std::string, AIProviderConfig>> ai_providers;
  std::optional<std::map<std::string, MCPConfig>> mcps;
  std::string server_url;
  std::string api_token;
  std::string plugin_token;
};

struct WindowState {
  int64_t width = 0, height = 0, x = 0, y = 0;
  bool hidden = false;
};

struct AppState {
  WindowState window_state;
};

utils::Result<void> ReadJson(const utils::Json& v, AIProviderConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, MCPConfig& out);
utils::Result<void> ReadJson(const utils::Json& v, Config& out);
utils::Result<void> ReadJson(const utils::Json& v, WindowState& out);
utils::Result<void> ReadJson(const utils::Json& v, AppState& out);
utils::Json ToJson(const AIProviderConfig& c);
utils::Json ToJson(const MCPConfig& c);
utils::Json ToJson(const Config& c);
utils::Json ToJson(const WindowState& s);
utils::Json ToJson(const AppState& s);

// $XDG_CONFIG_HOME (else $HOME/.config) joined with "velk-agent", created
// with mode 0755 on every call.
utils::Result<std::filesystem::path> GetAppConfigDir();

// The process-wide Config and its lock. Readers copy under a shared lock.
Config& GlobalConfig();
std::shared_mutex& ConfigMutex();
// The process-wide AppState and its lock.
AppState& GlobalState();
std::shared_mutex& StateMutex();

// A setting of config.json that did not read and was left out: the program
// runs with its default, and the file keeps what the user wrote.
struct IgnoredField {
  std::string field;   // "server_url", "mcps.<name>", "ai_providers.<name>"
  std::string reason;  // why it did not read
};

// Fills the process-wide Config from the file, creating it (with new
// tokens) when missing and rewriting it only when a token was replaced;
// the rewrite keeps every other field as the file had it. A setting that
// doesn't read is left out (IgnoredConfigFields names it), whatever else
// reads is kept. A file that can't be read as settings, or a token field
// of the wrong type, fails naming the file and the field: the tokens it
// holds are what the user's extensions show, so none is replaced or
// started without.
utils::Result<void> LoadConfig(const std::filesystem::path& path);
// What the last LoadConfig left out, in the file's order.
std::vector<IgnoredField> IgnoredConfigFields();
// Writes the process-wide Config (mode 0600, via a temporary file and a rename);
// the caller holds ConfigMutex().
utils::Result<void> SaveConfigLocked(const std::filesystem::path& path);
utils::Result<void> LoadState(const std::filesystem::path& path);
utils::Result<void> SaveState(const std::filesystem::path& path);

// 16 random bytes as 32 lower-case hex characters.
utils::Result<std::string> GenerateToken();

// Copies taken under the configuration lock.
std::string GetPluginToken();
std::string GetAPIToken();
// The cloud service's base URL: server_url when set, else the built-in one.
std::string GetServerBaseURL();

inline constexpr const char* kDefaultServerURL = "https://velkhub.com/api";

}  // namespace config
