#include "mcpclient/agentconfig/mcp_manager.h"

#include <cstdlib>

#include "core/config/mcp_token.h"
#include "utils/format.h"

namespace agentconfig {

using utils::Json;

namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

utils::Result<std::string> TextField(const Json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return utils::Fail(utils::Format("field %q: %s is not a string", key, utils::TypeName(v)));
  return v.get<std::string>();
}

}  // namespace

Json MCPServerConfig::ToJson() const {
  Json out = Json::object();
  if (!URL.empty()) out["url"] = URL;
  if (!Type.empty()) out["type"] = Type;
  if (!Command.empty()) out["command"] = Command;
  if (!Args.empty()) out["args"] = Args;
  if (!Headers.empty()) out["headers"] = Headers;
  if (!Env.empty()) out["env"] = Env;
  return out;
}

utils::Result<MCPServerConfig> MCPServerConfig::FromJson(const Json& v) {
  MCPServerConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return utils::Fail(utils::Format("an entry is %s, not an object", utils::TypeName(v)));
  // Keys are taken in the file's order, so of two spellings of one field
  // the later wins.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (EqualsFold(key, "url")) {
      VELK_ASSIGN_OR_RETURN(c.URL, TextField(*it, key));
    } else if (EqualsFold(key, "type")) {
      VELK_ASSIGN_OR_RETURN(c.Type, TextField(*it, key));
    } else if (EqualsFold(key, "command")) {
      VELK_ASSIGN_OR_RETURN(c.Command, TextField(*it, key));
    } else if (EqualsFold(key, "args")) {
      c.Args.clear();
      if (it->is_null()) continue;
      if (!it->is_array()) return utils::Fail(utils::Format("field %q: %s is not a list", key, utils::TypeName(*it)));
      for (const auto& a : *it) {
        if (a.is_null()) {
          c.Args.emplace_back();
          continue;
        }
        if (!a.is_string()) return utils::Fail(utils::Format("field %q: an item is %s, not a string", key, utils::TypeName(a)));
        c.Args.push_back(a.get<std::string>());
      }
    } else if (EqualsFold(key, "headers")) {
      c.Headers.clear();
      if (!it->is_object()) continue;
      for (auto h = it->begin(); h != it->end(); ++h)
        if (h->is_string()) c.Headers[h.key()] = h->get<std::string>();
    }
  }
  return c;
}

const std::vector<DefaultMCPEntry>& DefaultMCPEntries() {
  static const std::vector<DefaultMCPEntry> entries = {
      {"velk_rpa_workflow", "/sse/workflow", "VELK RPA Workflow"},
      {"velk_rpa_workflow_debug", "/sse/workflow_debug", "VELK RPA Workflow Debug"},
      {"velk_rpa_task", "/sse/task", "VELK RPA Task"},
      {"velk_rpa_task_debug", "/sse/task_debug", "VELK RPA Task Debug"},
      {"velk_rpa_notification", "/sse/notification", "VELK RPA Notification"},
  };
  return entries;
}

std::vector<std::pair<std::string, MCPServerConfig>> DefaultMCPConfigsInOrder(std::string_view token) {
  std::vector<std::pair<std::string, MCPServerConfig>> out;
  for (const auto& e : DefaultMCPEntries()) {
    MCPServerConfig c;
    c.URL = std::string(kDefaultMCPBaseURL) + e.Path;
    c.Type = "sse";
    c.Headers["Authorization"] = config::MCPAuthorization(token);
    out.emplace_back(e.Key, std::move(c));
  }
  return out;
}

std::map<std::string, MCPServerConfig> DefaultMCPConfigs(std::string_view token) {
  std::map<std::string, MCPServerConfig> m;
  for (auto& [k, c] : DefaultMCPConfigsInOrder(token)) m.emplace(k, std::move(c));
  return m;
}

utils::Result<std::string> EntryToken() {
  auto token = config::GetMCPToken();
  if (!token) return utils::Fail(utils::Errorf("read the MCP token: %w", token.error()));
  return token;
}

bool IsLocalMCPURL(std::string_view url) { return url.starts_with(kDefaultMCPBaseURL); }

namespace {

bool IsOwnEndpoint(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return host == "localhost:6869" || host == "127.0.0.1:6869" || host == "[::1]:6869";
}

}  // namespace

std::map<std::string, std::string> EntryHeaders(std::string_view url) {
  if (!IsOwnEndpoint(url)) return {};
  auto token = EntryToken();
  if (!token) return {};
  return {{"Authorization", config::MCPAuthorization(*token)}};
}

std::string EntryURLWithToken(const std::string& url) {
  if (!IsOwnEndpoint(url) || url.find("token=") != std::string::npos) return url;
  auto token = EntryToken();
  if (!token) return url;
  const auto fragment = url.find('#');
  std::string base = url.substr(0, fragment);
  base += (base.find('?') == std::string::npos ? "?" : "&") + std::string("token=") + *token;
  return fragment == std::string::npos ? base : base + url.substr(fragment);
}

utils::Result<std::string> GetUserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return utils::Fail(utils::Errorf("无法获取用户主目录: %w", utils::Error("$HOME is not defined")));
  return std::string(home);
}

std::mutex& ConfigFileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace agentconfig
