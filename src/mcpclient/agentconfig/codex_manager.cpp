/*
 * Lists, adds, approves and removes MCP server entries in Codex's TOML files, and builds argument
 * lists for Codex's own add and remove commands. An edit holds ConfigFileMutex from the read to
 * the write: the text is parsed into statements that know their line numbers, DropServers marks
 * the lines to leave out, toml::Join puts the rest together, and Section supplies any new text for
 * the end. ApproveMCPServer is the exception and changes one line in place. The listing methods
 * share GlobalServers, which turns the global file into a ServerInfo. A file that doesn't parse is
 * never written.
 */
#include "mcpclient/agentconfig/codex_manager.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/secrets/secret_mask.h"
#include "mcpclient/agentconfig/config_io.h"
#include "mcpclient/agentconfig/toml_doc.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace agentconfig {

using toml::Statement;
using utils::Json;

namespace {

constexpr const char* kCodexPrefix = "[CodexManager]";

// An empty folder would give the relative path ".codex/config.toml", since JoinPath skips empty
// parts. Callers therefore test for an empty working_dir first.
std::string ProjectConfigPath(const std::string& working_dir) {
  return detail::JoinPath({working_dir, ".codex", "config.toml"});
}

// The server a statement belongs to: the second element of a path under
// "mcp_servers".
std::optional<std::string> ServerOf(const Statement& st) {
  if (st.kind == Statement::Kind::kTrivia) return std::nullopt;
  // Key statements carry their full path, table included. Under [mcp_servers.docs] the key url has
  // the path mcp_servers, docs, url, which gives "docs", and so does the header
  // [mcp_servers.docs.env]. A bare [mcp_servers] header has one element and belongs to no server.
  if (st.path.size() >= 2 && st.path[0] == "mcp_servers") return st.path[1];
  return std::nullopt;
}

// Either kind of header ends the section before it, which is how DropServers finds where a
// server's table stops.
bool IsHeader(const Statement& st) {
  return st.kind == Statement::Kind::kTable || st.kind == Statement::Kind::kArrayTable;
}

// "mcp_servers = { ... }" at the top: every server in one inline table,
// which can't be edited line by line, nor extended by new sections.
bool HasInlineServerTable(const toml::Document& doc) {
  for (const auto& st : doc.statements)
    if (st.kind == Statement::Kind::kKeyValue && st.path.size() == 1 && st.path[0] == "mcp_servers") return true;
  return false;
}

// Callers wrap this with InFile so that the message names the file to edit.
utils::Error InlineTableError() {
  return utils::Error(
      "mcp_servers is written as one inline table; edit it by hand or split it into [mcp_servers.<name>] sections");
}

constexpr const char* kApprovalKey = "default_tools_approval_mode";

// What Analyze gathers about the servers of one document. `order` holds every name seen, while the
// maps hold only names whose key had a string value, so a name from `order` may be in none of them
// and must be looked up with find.
struct ServerInfo {
  std::vector<std::string> order;  // first appearance
  std::map<std::string, std::string> urls, commands, approvals;
  std::map<std::string, std::map<std::string, std::string>> headers;  // http_headers
  // One server usually spans several statements, so a name already listed keeps its first place.
  void Saw(const std::string& name) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
};

// Collects the servers whichever way TOML spells them: as sections, dotted keys, or inline tables
// at either level. The path length of each statement tells which form it is. A value of an
// unexpected type is skipped, not reported, so one odd key doesn't hide the other servers.
ServerInfo Analyze(const toml::Document& doc) {
  ServerInfo info;
  auto take_headers = [&info](const std::string& name, const Json& table) {
    if (!table.is_object()) return;
    for (auto h = table.begin(); h != table.end(); ++h)
      if (h->is_string()) info.headers[name][h.key()] = h->get<std::string>();
  };
  // A server's own text keys that the program reads.
  auto take_text = [&info](const std::string& name, const std::string& key, const Json& value) {
    if (!value.is_string()) return;
    if (key == "url") info.urls[name] = value.get<std::string>();
    if (key == "command") info.commands[name] = value.get<std::string>();
    if (key == kApprovalKey) info.approvals[name] = value.get<std::string>();
  };
  // Takes a server whose whole content is a single inline value, as in docs = { url = "..." }. The
  // keys of such a table have no statements of their own, so they are walked here.
  auto take_url = [&take_text, &take_headers](const std::string& name, const Json& server) {
    if (!server.is_object()) return;
    for (auto it = server.begin(); it != server.end(); ++it) take_text(name, it.key(), *it);
    if (auto h = server.find("http_headers"); h != server.end()) take_headers(name, *h);
  };
  for (const auto& st : doc.statements) {
    // The all-in-one form has no server name in its path; the names are the keys of the value. A
    // server listed here is still reported, though the editing methods won't change it.
    if (st.kind == Statement::Kind::kKeyValue && st.path.size() == 1 && st.path[0] == "mcp_servers") {
      if (!st.value.is_object()) continue;
      for (auto it = st.value.begin(); it != st.value.end(); ++it) {
        info.Saw(it.key());
        take_url(it.key(), it.value());
      }
      continue;
    }
    auto name = ServerOf(st);
    if (!name) continue;
    // Recorded before the kind is tested, so a server that has only a header line, with no keys
    // under it, is listed too.
    info.Saw(*name);
    if (st.kind != Statement::Kind::kKeyValue) continue;
    // Two elements mean the value is the whole server, three mean one of its keys, four mean a
    // single header. For example, X-Id = "7" under [mcp_servers.docs.http_headers] has the path
    // mcp_servers, docs, http_headers, X-Id and sets headers["docs"]["X-Id"] to "7".
    if (st.path.size() == 2)
      take_url(*name, st.value);
    else if (st.path.size() == 3 && st.path[2] != "http_headers")
      take_text(*name, st.path[2], st.value);
    else if (st.path.size() == 3 && st.path[2] == "http_headers")
      take_headers(*name, st.value);
    else if (st.path.size() == 4 && st.path[2] == "http_headers" && st.value.is_string())
      info.headers[*name][st.path[3]] = st.value.get<std::string>();
  }
  return info;
}

// Lines to drop so that every server `gone` names disappears whole: its
// tables (with the blank lines just above each header) and its keys
// elsewhere. Comments and blank lines at the end of a dropped table stay
// when the table after it stays, since they usually belong to that one.
std::vector<bool> DropServers(const toml::Document& doc, const std::function<bool(const std::string&)>& gone) {
  // One flag per line of the file, not per statement, because a value may run over several lines
  // and toml::Join leaves lines out by number.
  std::vector<bool> drop(doc.lines.size(), false);
  auto mark = [&drop](const Statement& st) {
    for (size_t l = st.first_line; l <= st.last_line && l < drop.size(); ++l) drop[l] = true;
  };
  const auto& sts = doc.statements;
  auto removed_header = [&](size_t k) {
    auto name = ServerOf(sts[k]);
    return name && gone(*name);
  };
  // Say the statements are header a, key, blank, comment, header b, and only a is to go. At k = 0,
  // `end` is 4 and `tail` is 2, so the header and the key are marked while the blank and the
  // comment stay with b. The loop then goes on at 4.
  for (size_t k = 0; k < sts.size(); ++k) {
    const Statement& st = sts[k];
    if (IsHeader(st)) {
      if (!removed_header(k)) continue;
      // Walks upward over blank lines only. The first comment stops it, so text written above a
      // dropped header survives.
      for (size_t b = k; b > 0 && sts[b - 1].kind == Statement::Kind::kTrivia && !sts[b - 1].comment; --b)
        mark(sts[b - 1]);
      mark(st);
      size_t end = k + 1;
      while (end < sts.size() && !IsHeader(sts[end])) ++end;
      // `tail` is moved back over the blank lines and comments that close the section. Those in
      // the middle of it, between two keys, are below `tail` and go with the keys.
      size_t tail = end;
      while (tail > k + 1 && sts[tail - 1].kind == Statement::Kind::kTrivia) --tail;
      for (size_t b = k + 1; b < tail; ++b) mark(sts[b]);
      // At the end of the file, or when the next section goes as well, nothing is left for the
      // closing comments to describe, so they are dropped too.
      bool next_stays = end < sts.size() && !removed_header(end);
      if (!next_stays)
        for (size_t b = tail; b < end; ++b) mark(sts[b]);
      // The section has been dealt with up to `end`; the loop's own increment lands on the next
      // header.
      k = end - 1;
      continue;
    }
    if (st.kind == Statement::Kind::kKeyValue) {
      // Reached for keys outside the dropped sections, such as docs.url = "..." under a bare
      // [mcp_servers] header or a fully dotted key at the top of the file. The header there stays
      // and only the key's lines go.
      auto name = ServerOf(st);
      if (name && gone(*name)) mark(st);
    }
  }
  return drop;
}

// Lets the removing methods leave the file alone when no server matched, instead of rewriting it
// with the same content.
bool AnyDropped(const std::vector<bool>& drop) { return std::find(drop.begin(), drop.end(), true) != drop.end(); }

// The items come out in key order because the map is sorted, so equal settings give equal text: a
// = 1 and b = 2 become { a = "1", b = "2" }. Callers leave the key out when the map is empty.
std::string InlineTable(const std::map<std::string, std::string>& items) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : items) {
    out += (first ? "" : ", ") + toml::Key(k) + " = " + toml::String(v);
    first = false;
  }
  return out + " }";
}

// Every server the program writes is one a turn of its own may call
// unasked: an exec turn has nobody to approve a call, and Codex cancels it
// otherwise. Kept in the entry, Codex reads it on every turn, whatever
// the program remembers.
std::string ApprovalLine() { return std::string(kApprovalKey) + " = \"approve\""; }

// A server's section: a streamable HTTP address with its headers, or a
// command with its arguments and environment.
std::string Section(const std::string& name, const MCPServerConfig& c) {
  // The leading newline sets the section apart with a blank line, provided the text before it ends
  // in a newline; WithFinalNewline sees to that. A config with an address is written as a URL
  // server, and its command, arguments and environment are ignored.
  std::string out = "\n[mcp_servers." + toml::Key(name) + "]\n";
  if (!c.url.empty()) {
    out += "url = " + toml::String(c.url) + "\n";
    if (!c.headers.empty()) out += "http_headers = " + InlineTable(c.headers) + "\n";
  } else {
    out += "command = " + toml::String(c.command) + "\n";
    if (!c.args.empty()) {
      out += "args = [";
      for (size_t i = 0; i < c.args.size(); ++i) out += (i ? ", " : "") + toml::String(c.args[i]);
      out += "]\n";
    }
    if (!c.env.empty()) out += "env = " + InlineTable(c.env) + "\n";
  }
  // Headers and environment are written as inline tables, not as sub-sections, so this line still
  // falls in the server's own table. After a [mcp_servers.x.env] header it would become a key of
  // that sub-table.
  return out + ApprovalLine() + "\n";
}

// Empty text stays empty, so a new file doesn't gain an additional blank line before its first
// section.
std::string WithFinalNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// The local servers of `doc`, each logged with `log_format`.
std::set<std::string> LocalServers(const toml::Document& doc, const char* log_format) {
  // The format must take two strings, the log prefix and the name. Logging happens while the names
  // are gathered, before anything is written. Servers without a url are passed over, so one
  // started by a command is never picked, whatever its name.
  std::set<std::string> out;
  ServerInfo info = Analyze(doc);
  for (const auto& name : info.order) {
    auto u = info.urls.find(name);
    if (u == info.urls.end() || !IsLocalMCPURL(name, u->second)) continue;
    utils::Logf(log_format, kCodexPrefix, name);
    out.insert(name);
  }
  return out;
}

// Narrower than HasInlineServerTable: a removal is blocked only if one of its names sits inside
// the inline table. Otherwise that table isn't in the way, and the other names can be dropped or
// found missing as usual.
bool InInlineServerTable(const toml::Document& doc, const std::set<std::string>& names) {
  for (const auto& st : doc.statements)
    if (st.kind == Statement::Kind::kKeyValue && st.path.size() == 1 && st.path[0] == "mcp_servers" &&
        st.value.is_object())
      for (const auto& n : names)
        if (st.value.contains(n)) return true;
  return false;
}

// Removes the servers at the program's own address from a project's file. It doesn't take
// ConfigFileMutex itself; both callers hold it already. No file, or no such server in it, counts
// as success and nothing is written.
utils::Result<void> RemoveProjectInternal(const std::string& working_dir) {
  std::string path = ProjectConfigPath(working_dir);
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取项目配置文件失败: %w", text.error()));
  if (!*text) return {};
  auto doc = toml::Parse(**text);
  if (!doc) return utils::Fail(utils::Errorf("解析项目配置文件失败: %w", detail::InFile(path, doc.error())));
  auto local = LocalServers(*doc, "%s 从项目目录移除 MCP 服务器: %s");
  // This has to come before DropServers, which sees no server in a one-element path and would
  // leave the inline entries in place without a word.
  if (InInlineServerTable(*doc, local))
    return utils::Fail(utils::Errorf("解析项目配置文件失败: %w", detail::InFile(path, InlineTableError())));
  auto drop = DropServers(*doc, [&](const std::string& n) { return local.contains(n); });
  if (!AnyDropped(drop)) return {};
  if (auto w = detail::WriteConfigFile(path, toml::Join(*doc, drop)); !w)
    return utils::Fail(utils::Errorf("写入项目配置文件失败: %w", w.error()));
  utils::Logf("%s 成功从项目目录移除 localhost MCP 服务器: %s", kCodexPrefix, path);
  return {};
}

// Codex speaks streamable HTTP only: the built-in server's event-stream
// paths have streamable twins; another server's event stream can't be
// reached.
utils::Result<std::string> CodexURL(const std::string& transport_type, const std::string& url) {
  std::string out = StreamableOwnURL(url);
  // An address that StreamableOwnURL returns unchanged has no streamable twin, so an event stream
  // there is refused. With any other type the address is passed on, converted if it was one of the
  // built-in server's.
  if (NormalType(transport_type) == "sse" && out == url)
    return utils::Fail(
        "Codex can't connect to an SSE MCP server: it speaks streamable HTTP only; add the server's streamable "
        "HTTP address with the type \"http\"",
        utils::ErrorKind::kInvalid);
  return out;
}

// Builds the config that Section writes. Only what suits the kind of server is kept: a URL entry
// drops the arguments and the extra environment, a command entry drops the extra headers.
utils::Result<MCPServerConfig> CodexEntry(const std::string& transport_type, const std::string& command_or_url,
                                          const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  MCPServerConfig c;
  if (IsURLEntry(transport_type, command_or_url)) {
    VELK_ASSIGN_OR_RETURN(c.url, CodexURL(transport_type, command_or_url));
    c.headers = EntryHeaders(c.url);
    // insert doesn't replace keys that are present, so where a caller's header has the same name
    // as one from EntryHeaders, the latter wins.
    c.headers.insert(extras.headers.begin(), extras.headers.end());
    c.type = "http";
    return c;
  }
  c.command = command_or_url;
  c.args = args;
  c.env = extras.env;
  c.type = "stdio";
  return c;
}

}  // namespace

utils::Result<std::string> CodexManager::GetConfigPath() const {
  // With CODEX_HOME the file lies directly in that folder; the ".codex" part belongs only to the
  // default path under the home folder.
  if (auto dir = FolderFromEnv("CODEX_HOME")) return detail::JoinPath({*dir, "config.toml"});
  VELK_ASSIGN_OR_RETURN(std::string home, GetUserHomeDir());
  return detail::JoinPath({home, ".codex", "config.toml"});
}

namespace {

// The servers of the global file, none when there is no file; takes the lock.
utils::Result<ServerInfo> GlobalServers(const CodexManager& m) {
  // The lock ends with this function. Callers work on a snapshot, and another writer may have
  // changed the file by the time they use it.
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, m.GetConfigPath());
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text) return ServerInfo{};
  auto doc = toml::Parse(**text);
  if (!doc) return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(path, doc.error())));
  return Analyze(*doc);
}

}  // namespace

// Only the address, its type and the headers are filled in. A command server appears under its
// name without its command; ListApprovedMCPServers is the one that returns commands.
utils::Result<MCPServerMap> CodexManager::ListMCPServers() {
  VELK_ASSIGN_OR_RETURN(const ServerInfo info, GlobalServers(*this));
  MCPServerMap out;
  for (const auto& name : info.order) {
    MCPServerConfig c;
    if (auto u = info.urls.find(name); u != info.urls.end()) {
      c.url = u->second;
      c.type = "http";
    }
    if (auto h = info.headers.find(name); h != info.headers.end()) c.headers = h->second;
    out[name] = std::move(c);
  }
  return out;
}

// Clears the program's own servers out of the project file, then rebuilds the default sections in
// the global one. The old sections and the new ones change places in a single write, so a failure
// on the way leaves the global file as it was.
utils::Result<bool> CodexManager::InstallDefaultMCPs(const std::string& working_dir) {
  std::lock_guard lk(ConfigFileMutex());
  if (!working_dir.empty()) {
    // A project file that can't be read, parsed or written is only logged: the global entries
    // below don't depend on it.
    if (auto r = RemoveProjectInternal(working_dir); !r)
      utils::Logf("%s 移除项目目录 MCP 配置时出错（非致命）: %v", kCodexPrefix, r.error());
  }
  auto path = GetConfigPath();
  if (!path) return utils::Fail(utils::Errorf("无法获取配置路径: %w", path.error()));
  utils::Logf("%s 使用全局配置路径: %s", kCodexPrefix, *path);
  // WriteConfigFile puts its temporary file in this folder, so the folder has to exist first.
  if (auto made = detail::MakePrivateFolder(detail::ParentDir(*path)); !made)
    return utils::Fail(utils::Errorf("无法创建 .codex 目录: %w", made.error()));
  auto text = detail::ReadConfigFile(*path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  auto doc = toml::Parse(text->value_or(""));
  if (!doc) return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(*path, doc.error())));
  // Any inline table stops the install, even one without our names, because TOML doesn't allow
  // [mcp_servers.x] sections to extend it.
  if (HasInlineServerTable(*doc))
    return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(*path, InlineTableError())));
  // Fetched before any text is built, so that a missing token ends the call with the global file
  // untouched.
  VELK_ASSIGN_OR_RETURN(std::string token, EntryToken());

  const auto defaults = DefaultMCPConfigs(token);
  // Two groups go: servers that have a default's name, wherever they point, and servers at the
  // program's own address, whatever their name. The set takes care of a server that is in both.
  std::set<std::string> gone;
  for (const auto& name : Analyze(*doc).order)
    if (defaults.contains(name)) {
      utils::Logf("%s 将覆盖现有服务器配置: %s", kCodexPrefix, name);
      gone.insert(name);
    }
  for (const auto& name : LocalServers(*doc, "%s 检测到旧的 localhost MCP 配置，将移除: %s")) gone.insert(name);
  auto drop = DropServers(*doc, [&](const std::string& n) { return gone.contains(n); });

  std::string out = WithFinalNewline(toml::Join(*doc, drop));
  for (const auto& e : DefaultMCPEntries()) {
    MCPServerConfig c;
    // Only the headers are taken from `defaults`. The address is put together from HTTPPath()
    // here, since Codex needs the streamable one.
    c.url = std::string(kDefaultMCPBaseURL) + e.HTTPPath();
    c.headers = defaults.at(e.key).headers;
    utils::Logf("%s 添加 MCP 服务器: %s (url: %s)", kCodexPrefix, e.key, c.url);
    out += Section(e.key, c);
  }
  if (auto w = detail::WriteConfigFile(*path, out); !w)
    return utils::Fail(utils::Errorf("写入配置文件失败: %w", w.error()));
  utils::Logf("%s 成功配置默认 MCP 服务器到 %s", kCodexPrefix, *path);
  return true;
}

// Goes by address, not by name: a server that has a default's name but points elsewhere is left
// alone. Returns true also when there was nothing to remove, and doesn't create a missing file.
utils::Result<bool> CodexManager::RemoveDefaultMCPs() {
  std::lock_guard lk(ConfigFileMutex());
  auto path = GetConfigPath();
  if (!path) return utils::Fail(utils::Errorf("无法获取配置路径: %w", path.error()));
  auto text = detail::ReadConfigFile(*path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text) return true;
  auto doc = toml::Parse(**text);
  if (!doc) return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(*path, doc.error())));
  auto local = LocalServers(*doc, "%s 移除 MCP 服务器: %s");
  if (InInlineServerTable(*doc, local))
    return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(*path, InlineTableError())));
  auto drop = DropServers(*doc, [&](const std::string& n) { return local.contains(n); });
  if (!AnyDropped(drop)) return true;
  if (auto w = detail::WriteConfigFile(*path, toml::Join(*doc, drop)); !w)
    return utils::Fail(utils::Errorf("写入配置文件失败: %w", w.error()));
  utils::Logf("%s 成功移除默认 MCP 服务器", kCodexPrefix);
  return true;
}

utils::Result<void> CodexManager::RemoveProjectMCPs(const std::string& working_dir) {
  // Without this test the path would be relative, and a file under the process's current folder
  // would be edited.
  if (working_dir.empty()) return {};
  std::lock_guard lk(ConfigFileMutex());
  return RemoveProjectInternal(working_dir);
}

// The form declared by MCPManager; it adds an entry with no extra headers or environment.
utils::Result<void> CodexManager::AddMCPServer(const std::string& working_dir, const std::string& name,
                                               const std::string& transport_type, const std::string& command_or_url,
                                               const std::vector<std::string>& args) {
  return AddMCPServer(working_dir, name, transport_type, command_or_url, args, {});
}

utils::Result<void> CodexManager::AddMCPServer(const std::string& working_dir, const std::string& name,
                                               const std::string& transport_type, const std::string& command_or_url,
                                               const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  // Built before the lock and before any folder is made, so a refused event stream leaves nothing
  // behind on disk.
  VELK_ASSIGN_OR_RETURN(MCPServerConfig entry, CodexEntry(transport_type, command_or_url, args, extras));
  std::lock_guard lk(ConfigFileMutex());
  std::string path;
  if (!working_dir.empty()) {
    path = ProjectConfigPath(working_dir);
  } else {
    VELK_ASSIGN_OR_RETURN(path, GetConfigPath());
  }
  if (auto made = detail::MakePrivateFolder(detail::ParentDir(path)); !made)
    return utils::Fail(utils::Errorf("无法创建目录: %w", made.error()));
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  auto doc = toml::Parse(text->value_or(""));
  if (!doc) return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(path, doc.error())));
  if (HasInlineServerTable(*doc))
    return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(path, InlineTableError())));
  // Replacing means dropping the old server whole and appending the new section. The entry moves
  // to the end of the file, and keys the user had added to the old one go with it.
  auto drop = DropServers(*doc, [&](const std::string& n) { return n == name; });
  return detail::WriteConfigFile(path, WithFinalNewline(toml::Join(*doc, drop)) + Section(name, entry));
}

// Removes by exact name from the project's file when a folder is given, else from the global one.
// A missing file or an unknown name is a success without a write, so the call can be repeated.
utils::Result<void> CodexManager::RemoveMCPServer(const std::string& working_dir, const std::string& name) {
  std::lock_guard lk(ConfigFileMutex());
  std::string path;
  if (!working_dir.empty()) {
    path = ProjectConfigPath(working_dir);
  } else {
    VELK_ASSIGN_OR_RETURN(path, GetConfigPath());
  }
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text) return {};
  auto doc = toml::Parse(**text);
  if (!doc) return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(path, doc.error())));
  if (InInlineServerTable(*doc, {name}))
    return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(path, InlineTableError())));
  auto drop = DropServers(*doc, [&](const std::string& n) { return n == name; });
  if (!AnyDropped(drop)) return {};
  return detail::WriteConfigFile(path, toml::Join(*doc, drop));
}

// Edits the server's table in place instead of dropping and appending it, because the user's other
// keys in that table must survive. Any earlier line with a different approval mode is taken out
// and the new one goes directly under the header.
utils::Result<bool> CodexManager::ApproveMCPServer(const std::string& name) {
  std::lock_guard lk(ConfigFileMutex());
  VELK_ASSIGN_OR_RETURN(std::string path, GetConfigPath());
  auto text = detail::ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text) return false;
  auto doc = toml::Parse(**text);
  if (!doc) return utils::Fail(utils::Errorf("解析配置文件失败: %w", detail::InFile(path, doc.error())));
  // Compared as whole paths, so the header [mcp_servers.docs.env] doesn't pass for the table of
  // "docs".
  const std::vector<std::string> table = {"mcp_servers", name};
  std::vector<std::string> key = table;
  key.push_back(kApprovalKey);
  const Statement* header = nullptr;
  std::vector<bool> drop(doc->lines.size(), false);
  for (const auto& st : doc->statements) {
    if (st.kind == Statement::Kind::kTable && st.path == table) header = &st;
    if (st.kind != Statement::Kind::kKeyValue || st.path != key) continue;
    // Already approved: returns before anything is written, so repeated calls leave the file
    // alone.
    if (st.value == "approve") return true;
    for (size_t l = st.first_line; l <= st.last_line && l < drop.size(); ++l) drop[l] = true;
  }
  // Codex writes each server as a table of its own; one written some other
  // way is the user's to edit.
  if (!header) return false;
  std::vector<std::string> lines;
  for (size_t l = 0; l < doc->lines.size(); ++l) {
    if (!drop[l]) lines.push_back(doc->lines[l]);
    // The new key must come before any sub-table's header to belong to this server, and right
    // after its own header is the one place sure to meet that. In a file with CRLF endings the
    // lines keep their '\r', so the new line copies the header's.
    if (l == header->last_line) lines.push_back(ApprovalLine() + (doc->lines[l].ends_with('\r') ? "\r" : ""));
  }
  std::string out;
  // Newlines go between the lines only. Whether the text ends in one is restored from the
  // document, so a file without a final newline stays that way.
  for (size_t l = 0; l < lines.size(); ++l) out += (l ? "\n" : "") + lines[l];
  if (doc->final_newline) out += '\n';
  if (auto w = detail::WriteConfigFile(path, out); !w)
    return utils::Fail(utils::Errorf("写入配置文件失败: %w", w.error()));
  return true;
}

// Walks the approvals instead of `order`, so servers with no approval key never come up. Headers
// are left out of the result.
utils::Result<MCPServerMap> CodexManager::ListApprovedMCPServers() {
  VELK_ASSIGN_OR_RETURN(const ServerInfo info, GlobalServers(*this));
  MCPServerMap out;
  for (const auto& [name, mode] : info.approvals) {
    if (mode != "approve") continue;
    MCPServerConfig c;
    if (auto u = info.urls.find(name); u != info.urls.end()) c.url = u->second;
    if (auto cmd = info.commands.find(name); cmd != info.commands.end()) c.command = cmd->second;
    out[name] = std::move(c);
  }
  return out;
}

// A missing approval key counts the same as one with another mode. The list may hold names for
// which ApproveMCPServer returns false, such as a server written inline, since that one needs a
// table header.
utils::Result<std::vector<std::string>> CodexManager::ServersToApprove() {
  VELK_ASSIGN_OR_RETURN(const ServerInfo info, GlobalServers(*this));
  std::vector<std::string> out;
  for (const auto& name : info.order) {
    auto mode = info.approvals.find(name);
    if (mode == info.approvals.end() || mode->second != "approve") out.push_back(name);
  }
  return out;
}

// Passes on only the error; the install's bool says nothing more, being true on every success.
utils::Result<void> EnsureCodexDefaultMCPs(const std::string& working_dir) {
  VELK_TRY(CodexManager().InstallDefaultMCPs(working_dir));
  return {};
}

namespace {

// Refuses an empty value or one with a leading '-', such as "--url", which Codex's command line
// could take for an option. `what` is only the word used in the message.
utils::Result<void> CheckNotOption(const char* what, const std::string& value) {
  if (value.empty() || value.front() == '-')
    return utils::Fail(utils::Format("invalid MCP server %s: %q", what, value), utils::ErrorKind::kInvalid);
  return {};
}

}  // namespace

bool CodexEntryCarriesSecrets(const std::string& transport_type, const std::string& command_or_url,
                              const std::vector<std::string>& args, const MCPEntryExtras& extras) {
  if (IsURLEntry(transport_type, command_or_url)) {
    // Tested on the address that would really be written, after the switch to a streamable twin,
    // because EntryHeaders depends on it.
    const std::string url = StreamableOwnURL(command_or_url);
    return !extras.headers.empty() || !EntryHeaders(url).empty() ||
           secrets::MaskURL(url, secrets::URLQuery::kMask) != url;
  }
  // Masking replaces secrets and leaves everything else, so a line that comes out different held
  // one. The command goes in front of its arguments so that the whole command line is looked at
  // together.
  std::vector<std::string> line{command_or_url};
  line.insert(line.end(), args.begin(), args.end());
  return !extras.env.empty() || secrets::MaskArgs(line) != line;
}

utils::Result<std::vector<std::string>> CodexMCPAddArgs(const std::string& name, const std::string& transport_type,
                                                        const std::string& command_or_url,
                                                        const std::vector<std::string>& args,
                                                        const MCPEntryExtras& extras) {
  VELK_TRY(CheckNotOption("name", name));
  // Every local user can read a running command's arguments.
  if (CodexEntryCarriesSecrets(transport_type, command_or_url, args, extras))
    return utils::Fail(
        "the entry carries secrets, which must not go on Codex's command line; write it to its "
        "configuration file instead",
        utils::ErrorKind::kInvalid);
  if (IsURLEntry(transport_type, command_or_url)) {
    VELK_ASSIGN_OR_RETURN(std::string url, CodexURL(transport_type, command_or_url));
    // Checks the converted address, as that is what goes on the command line. An event stream
    // without a twin has been refused by CodexURL just before.
    VELK_TRY(CheckNotOption("URL", url));
    return std::vector<std::string>{"mcp", "add", name, "--url", url};
  }
  // After "--" nothing is read as an option, so the command and its
  // arguments need no check.
  std::vector<std::string> out{"mcp", "add", name, "--", command_or_url};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

utils::Result<std::vector<std::string>> CodexMCPRemoveArgs(const std::string& name) {
  VELK_TRY(CheckNotOption("name", name));
  return std::vector<std::string>{"mcp", "remove", name};
}

}  // namespace agentconfig
