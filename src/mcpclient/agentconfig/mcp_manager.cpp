/*
 * Reads MCP server entries from JSON into MCPServerConfig, writes them back in the shape each
 * agent takes, and tells from an address whether it is this program's own server. BuildEntry and
 * DefaultEntry fill a config by its EntryForm, and EntryJson turns it into JSON, through ToJson
 * except for OpenCode commands. ModernizeEntry chains these: it parses an old entry, changes or
 * rebuilds it, and keeps the keys the config doesn't carry. The own-server tests share
 * ParseHTTPAddress, so they judge the parsed parts, not the raw text; IsOwnListenerURL also
 * decides which addresses EntryHeaders gives the token to.
 */
#include "mcpclient/agentconfig/mcp_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/config/mcp_token.h"
#include "utils/format.h"
#include "utils/text.h"

namespace agentconfig {

using utils::Json;

namespace {

// Null counts as an absent field and gives an empty text; any other non-string is an error that
// names the key.
utils::Result<std::string> TextField(const Json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return utils::Fail(utils::TypeMismatch(key, v, "a string"));
  return v.get<std::string>();
}

}  // namespace

// Empty fields are left out, so an empty text in a file doesn't survive FromJson and ToJson.
// `enabled` is optional instead, so that an explicit false is still written.
Json MCPServerConfig::ToJson() const {
  Json out = Json::object();
  if (!url.empty()) out["url"] = url;
  if (!http_url.empty()) out["httpUrl"] = http_url;
  if (!type.empty()) out["type"] = type;
  if (!transport.empty()) out["transport"] = transport;
  if (!command.empty()) out["command"] = command;
  if (!args.empty()) out["args"] = args;
  if (!headers.empty()) out["headers"] = headers;
  if (!env.empty()) out["env"] = env;
  if (enabled) out["enabled"] = *enabled;
  return out;
}

namespace {

// A null list is empty, but a null element becomes an empty text so that later arguments keep
// their places: ["a", null, "b"] gives "a", "", "b". An error names the element, such as args[1].
utils::Result<std::vector<std::string>> TextList(const Json& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return utils::Fail(utils::TypeMismatch(key, v, "an array of strings"));
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& a = v[i];
    if (a.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!a.is_string()) return utils::Fail(utils::TypeMismatch(utils::Format("%s[%d]", key, i), a, "a string"));
    out.push_back(a.get<std::string>());
  }
  return out;
}

// Lenient, unlike TextField and TextList: a value that isn't an object gives an empty map, and
// members that aren't strings are dropped without an error. {"A": "x", "B": 1} gives only A.
std::map<std::string, std::string> TextMap(const Json& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  return out;
}

}  // namespace

// Null gives an empty config, and keys that match no field are passed over. The first field of a
// wrong type ends the reading with its error.
utils::Result<MCPServerConfig> MCPServerConfig::FromJson(const Json& v) {
  MCPServerConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return utils::Fail(utils::TypeMismatch(v, "an object"));
  // Keys are taken in the file's order, so of two spellings of one field
  // the later wins.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (utils::EqualFold(key, "url")) {
      VELK_ASSIGN_OR_RETURN(c.url, TextField(*it, key));
    } else if (utils::EqualFold(key, "httpUrl")) {
      VELK_ASSIGN_OR_RETURN(c.http_url, TextField(*it, key));
    } else if (utils::EqualFold(key, "type")) {
      VELK_ASSIGN_OR_RETURN(c.type, TextField(*it, key));
    } else if (utils::EqualFold(key, "command")) {
      // OpenCode's form, program and arguments in one array: ["npx", "-y", "x"] gives the command
      // "npx" and the args "-y" and "x". EntryJson writes the same form back.
      if (it->is_array()) {
        VELK_ASSIGN_OR_RETURN(auto line, TextList(*it, key));
        c.command = line.empty() ? "" : line.front();
        // With an empty array both ends of the range are end(), since begin() + 1 would step past
        // it.
        c.args.assign(line.empty() ? line.end() : line.begin() + 1, line.end());
      } else {
        VELK_ASSIGN_OR_RETURN(c.command, TextField(*it, key));
      }
    } else if (utils::EqualFold(key, "args")) {
      VELK_ASSIGN_OR_RETURN(c.args, TextList(*it, key));
    } else if (utils::EqualFold(key, "headers")) {
      c.headers = TextMap(*it);
    } else if (utils::EqualFold(key, "env") || utils::EqualFold(key, "environment")) {
      // Each spelling replaces the whole map; the two aren't merged when an entry has both.
      c.env = TextMap(*it);
    } else if (utils::EqualFold(key, "transport")) {
      VELK_ASSIGN_OR_RETURN(c.transport, TextField(*it, key));
    } else if (utils::EqualFold(key, "enabled")) {
      // A value that isn't a boolean counts as not set, where the text fields would fail.
      c.enabled = it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
    }
  }
  return c;
}

// The keys are also the names IsLocalMCPURL accepts at the default base, and the paths are what
// StreamableOwnURL looks for. A changed key therefore stops entries written under the old one from
// being recognised there.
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

// "/sse/task" gives "/http/task". A path without the "/sse/" prefix is appended whole.
std::string DefaultMCPEntry::HTTPPath() const {
  constexpr std::string_view kSSE = "/sse/";
  return "/http/" + (path.starts_with(kSSE) ? path.substr(kSSE.size()) : path);
}

// Keeps the table's order, which the map from DefaultMCPConfigs loses by sorting on the key. Both
// use Claude's form, so the addresses are the event-stream ones.
std::vector<std::pair<std::string, MCPServerConfig>> DefaultMCPConfigsInOrder(std::string_view token) {
  std::vector<std::pair<std::string, MCPServerConfig>> out;
  for (const auto& e : DefaultMCPEntries()) out.emplace_back(e.key, DefaultEntry(EntryForm::kClaude, e, token));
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

namespace {

// An http(s) address as the agents' URL parsers read it.
struct HTTPAddress {
  std::string scheme;  // lower case
  // Recorded rather than refused here, so that SameServer and IsOwnListenerURL can turn such an
  // address down.
  bool user_info = false;
  // Lower case and percent-decoded, without brackets or a trailing dot.
  std::string host;
  bool bracketed = false;
  int port = 0;  // the scheme's own when none is written
};

// Gives -1 for a character that is no hex digit, by which ParseHTTPAddress leaves an incomplete
// escape as it stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = utils::Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<HTTPAddress> ParseHTTPAddress(std::string_view url) {
  url = utils::TrimView(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HTTPAddress a;
  a.scheme = utils::Lower(url.substr(0, sep));
  if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  // A backslash ends the authority too, as URL parsers treat it like a slash in http addresses.
  // With none of these characters, the whole rest is the authority.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // The last "@" divides, so in "a@b@host" the host is "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.user_info = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the one before the port. After the bracket only nothing or ":port" may follow.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    a.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && HexValue(host[i + 1]) >= 0 && HexValue(host[i + 2]) >= 0) {
      a.host += static_cast<char>(HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]));
      i += 2;
    } else {
      a.host += host[i];
    }
  }
  // Lowered after decoding, since an escape can give a capital: "%4C" is "L".
  a.host = utils::Lower(a.host);
  if (!a.bracketed && a.host.ends_with('.')) a.host.pop_back();
  if (port.empty()) {
    a.port = a.scheme == "https" ? 443 : 80;
  } else {
    // The whole text must be the number: for "80x" the reading stops before the end, and the
    // address is refused.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (ec != std::errc() || end != port.data() + port.size() || a.port > 65535) return std::nullopt;
  }
  return a;
}

int OwnPort() {
  // Parsed once, at the first call. The optional is dereferenced unchecked, so kDefaultMCPBaseURL
  // must stay an address that ParseHTTPAddress accepts.
  static const int port = ParseHTTPAddress(kDefaultMCPBaseURL)->port;
  return port;
}

// A name that reaches this machine's loopback or its any-address, in the
// spellings clients accept: "localhost" and its subdomains, IPv4 in any
// numeric form inet_aton takes ("127.1", "0x7f000001"), IPv6 in brackets.
bool IsThisMachine(const HTTPAddress& a) {
  if (a.bracketed) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    const uint8_t* b = v6.s6_addr;
    return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
  }
  if (a.host == "localhost" || a.host.ends_with(".localhost")) return true;
  in_addr v4{};
  // inet_aton ignores what follows a blank, so a host that holds one is refused before the call.
  if (a.host.empty() || a.host.find_first_of(" \t") != std::string::npos || ::inet_aton(a.host.c_str(), &v4) == 0)
    return false;
  // In host order the first octet is on top: "127.1" is read as 0x7f000001, and shifted right by
  // 24 bits gives 127. The whole 127 block passes, but of the zero block only 0.0.0.0.
  const uint32_t addr = ntohl(v4.s_addr);
  return (addr >> 24) == 127 || addr == 0;
}

// The address an entry names as the address is reached, so that what the
// clean-up takes for the program's own is what the refusal takes for it.
bool SameServer(const HTTPAddress& a, std::string_view base) {
  // Both bases are parsed once and, as in OwnPort, must be valid. A `base` other than the legacy
  // one is compared as the default one.
  static const HTTPAddress legacy = *ParseHTTPAddress(kLegacyMCPBaseURL);
  static const HTTPAddress own = *ParseHTTPAddress(kDefaultMCPBaseURL);
  const HTTPAddress& b = base == kLegacyMCPBaseURL ? legacy : own;
  return a.scheme == b.scheme && !a.user_info && !a.bracketed && a.host == b.host && a.port == b.port;
}

}  // namespace

// At the legacy base any name will do. At the default base the name must be in the table too, so
// an entry the user put there under another name isn't taken for the program's. The path plays no
// part.
bool IsLocalMCPURL(std::string_view name, std::string_view url) {
  auto a = ParseHTTPAddress(url);
  if (!a) return false;
  if (SameServer(*a, kLegacyMCPBaseURL)) return true;
  if (!SameServer(*a, kDefaultMCPBaseURL)) return false;
  const auto& table = DefaultMCPEntries();
  return std::any_of(table.begin(), table.end(), [&](const DefaultMCPEntry& e) { return e.key == name; });
}

bool IsLocalEntry(std::string_view name, const MCPServerConfig& c) {
  return IsLocalMCPURL(name, c.url) || IsLocalMCPURL(name, c.http_url);
}

// The wide test: either scheme, user info, and any spelling IsThisMachine knows. "127.1" with the
// right port passes here but not in IsOwnListenerURL.
bool IsOwnEndpoint(std::string_view url) {
  auto a = ParseHTTPAddress(url);
  return a && a->port == OwnPort() && IsThisMachine(*a);
}

// The narrow test, because EntryHeaders adds the token on its word: plain http, no user info, and
// one of three exact hosts. Widening it widens where the token is sent.
bool IsOwnListenerURL(std::string_view url) {
  auto a = ParseHTTPAddress(url);
  if (!a || a->scheme != "http" || a->user_info || a->port != OwnPort()) return false;
  return a->bracketed ? a->host == "::1" : a->host == "localhost" || a->host == "127.0.0.1";
}

std::string NormalType(std::string_view transport_type) { return utils::Lower(utils::Trim(transport_type)); }

// A given type decides over the value: with "stdio" even an address is a command. Only an empty
// type lets the value's beginning decide.
bool IsURLEntry(const std::string& transport_type, const std::string& value) {
  const std::string type = NormalType(transport_type);
  return type == "sse" || type == "http" || (type.empty() && value.starts_with("http"));
}

// A token that can't be read gives no headers instead of an error, so BuildEntry still makes the
// entry, without the authorization.
std::map<std::string, std::string> EntryHeaders(std::string_view url) {
  if (!IsOwnListenerURL(url)) return {};
  auto token = EntryToken();
  if (!token) return {};
  return {{"Authorization", config::MCPAuthorization(*token)}};
}

// Changes only the path of a default entry's address: "/sse/task?x=1" becomes "/http/task?x=1" on
// the same host and port. Other addresses come back unchanged.
std::string StreamableOwnURL(const std::string& url) {
  if (!IsOwnListenerURL(url)) return url;
  const size_t path = url.find('/', std::string_view("http://").size());
  if (path == std::string::npos) return url;
  for (const auto& e : DefaultMCPEntries()) {
    const std::string_view rest = std::string_view(url).substr(path);
    // The path must end here or go on with a query, since "/sse/task" also begins
    // "/sse/task_debug".
    if (rest.starts_with(e.path) && (rest.size() == e.path.size() || rest[e.path.size()] == '?'))
      return url.substr(0, path) + e.HTTPPath() + std::string(rest.substr(e.path.size()));
  }
  return url;
}

// The caller supplies the token, where BuildEntry gets it through EntryHeaders. Claude's form
// takes the event-stream path, the other three the streamable HTTP one.
MCPServerConfig DefaultEntry(EntryForm form, const DefaultMCPEntry& e, std::string_view token) {
  MCPServerConfig c;
  c.headers["Authorization"] = config::MCPAuthorization(token);
  const std::string base(kDefaultMCPBaseURL);
  switch (form) {
    case EntryForm::kClaude:
      c.url = base + e.path;
      c.type = "sse";
      break;
    case EntryForm::kGemini:
      c.http_url = base + e.HTTPPath();
      break;
    case EntryForm::kOpenCode:
      c.url = base + e.HTTPPath();
      c.type = "remote";
      c.enabled = true;
      break;
    case EntryForm::kOpenClaw:
      c.url = base + e.HTTPPath();
      c.transport = "streamable-http";
      break;
  }
  return c;
}

// An address entry drops `args` and the extras' env, and a command entry drops the extras'
// headers.
MCPServerConfig BuildEntry(EntryForm form, const std::string& raw_type, const std::string& command_or_url,
                           const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  const std::string transport_type = NormalType(raw_type);
  MCPServerConfig c;
  if (IsURLEntry(transport_type, command_or_url)) {
    c.headers = EntryHeaders(command_or_url);
    // insert leaves keys that are already there, so the program's own Authorization wins over one
    // in the extras.
    c.headers.insert(extras.headers.begin(), extras.headers.end());
    // With no type, an address is taken for an event stream, as entries
    // without a type always were.
    const bool streamable = transport_type == "http";
    switch (form) {
      case EntryForm::kClaude:
        c.url = command_or_url;
        c.type = streamable ? "http" : "sse";
        break;
      case EntryForm::kGemini:
        (streamable ? c.http_url : c.url) = command_or_url;
        if (!streamable) c.type = "sse";
        break;
      case EntryForm::kOpenCode:
        c.url = command_or_url;
        // OpenCode has one type for both transports, so `streamable` makes no difference here.
        c.type = "remote";
        c.enabled = true;
        break;
      case EntryForm::kOpenClaw:
        c.url = command_or_url;
        if (streamable) c.transport = "streamable-http";
        break;
    }
    return c;
  }
  c.command = command_or_url;
  c.args = args;
  c.env = extras.env;
  if (form == EntryForm::kClaude) c.type = "stdio";
  if (form == EntryForm::kOpenCode) {
    c.type = "local";
    c.enabled = true;
  }
  return c;
}

Json EntryJson(EntryForm form, const MCPServerConfig& c) {
  if (form != EntryForm::kOpenCode) return c.ToJson();
  // The type leads, as OpenCode's own files have it.
  Json out = Json::object();
  // A missing type follows from the command: none means "remote", otherwise "local".
  out["type"] = !c.type.empty() ? c.type : c.command.empty() ? "remote" : "local";
  if (c.command.empty()) {
    const Json fields = c.ToJson();
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (it.key() != "type" && it.key() != "enabled") out[it.key()] = *it;
  } else {
    // Program and arguments go into one array: "npx" with "-y" and "x" gives ["npx", "-y", "x"],
    // which FromJson splits again.
    Json line = Json::array({c.command});
    for (const auto& a : c.args) line.push_back(a);
    out["command"] = std::move(line);
    if (!c.env.empty()) out["environment"] = c.env;
  }
  // Written even when the config leaves it unset, as true; an explicit false stays.
  out["enabled"] = c.enabled.value_or(true);
  return out;
}

// Changes `entry` in place and returns true only when it did. Claude's entries and those FromJson
// can't read are left alone.
bool ModernizeEntry(EntryForm form, Json& entry) {
  if (form == EntryForm::kClaude || !entry.is_object()) return false;
  auto parsed = MCPServerConfig::FromJson(entry);
  if (!parsed) return false;
  const MCPServerConfig& c = *parsed;
  auto replace = [&](const MCPServerConfig& now) {
    // `now` never refers into `entry`: it comes from the parsed copy or from BuildEntry, so
    // `entry` can be overwritten below.
    Json fresh = EntryJson(form, now);
    // Keys the agent knows that the record doesn't carry stay.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      bool known = false;
      for (const char* k :
           {"url", "httpUrl", "type", "command", "args", "headers", "env", "environment", "enabled", "transport"})
        known = known || utils::EqualFold(it.key(), k);
      // Names are matched without regard to case, as FromJson reads them, so a field spelled "URL"
      // isn't copied beside the new "url".
      if (!known) fresh[it.key()] = *it;
    }
    entry = std::move(fresh);
    return true;
  };
  // A streamable server written as a command whose program is its address.
  if (c.url.empty() && c.http_url.empty() && (c.command.starts_with("http://") || c.command.starts_with("https://"))) {
    MCPEntryExtras extras;
    // Handed on as extras, so for the program's own listener a fresh Authorization replaces the
    // old one.
    extras.headers = c.headers;
    return replace(BuildEntry(form, "http", c.command, {}, extras));
  }
  if (form == EntryForm::kOpenClaw) {
    // Types OpenClaw never had, from the program's older entries.
    if (c.type != "sse" && c.type != "stdio") return false;
    entry.erase("type");
    return true;
  }
  if (form == EntryForm::kGemini) {
    // An event stream written as a bare "url", which Gemini CLI now reads
    // as streamable HTTP.
    if (c.url.empty() || !c.http_url.empty() || !c.type.empty() || !c.command.empty()) return false;
    entry["type"] = "sse";
    return true;
  }
  // OpenCode knows only "remote" and "local".
  if (c.type != "sse" && c.type != "stdio" && c.type != "http") return false;
  MCPServerConfig now = c;
  // "sse" or "http" with an address becomes "remote", and "stdio" with a command becomes "local".
  now.type = c.command.empty() ? "remote" : "local";
  if (!now.enabled) now.enabled = true;
  return replace(now);
}

// An empty $HOME fails like a missing one, so that no path is built from the file system's root by
// mistake.
utils::Result<std::string> GetUserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    return utils::Fail(utils::Errorf("无法获取用户主目录: %w", utils::Error("$HOME is not defined")));
  return std::string(home);
}

// An unset, empty or relative value gives nullopt; only a path that begins with "/" counts.
std::optional<std::string> FolderFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return std::string(v);
}

// One mutex for the whole process, made at the first call. It isn't recursive, so code that holds
// it must not call anything that locks it again, and it doesn't hold off other processes such as
// the agents themselves.
std::mutex& ConfigFileMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace agentconfig
