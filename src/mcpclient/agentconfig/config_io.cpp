/*
 * Holds the file and JSON work shared by the managers that keep their servers in JSON files:
 * cleaning paths, reading, replacing files atomically with owner-only access, and finding the
 * servers under a key of one or two parts. The install and remove functions follow one path: read
 * the text, parse it, decide on typed MCPServerConfig values, change the raw JSON so that unknown
 * keys survive, then let RenderConfig turn the difference into text. Because of that, a copy of
 * the JSON must be taken before the first change. No function here takes a lock.
 */
#include "mcpclient/agentconfig/config_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace agentconfig::detail {

using utils::Json;

// Works on the text alone and never looks at the disk, so symbolic links aren't resolved.
// "/a/../../b" gives "/b", as nothing lies above the root, while "a/../../b" gives "../b". An
// empty path becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs up to and including p.size(), so that the text after the last slash is handled too; for
  // "a/" that is an empty part, which is skipped.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." that was kept can't be cancelled by the next one: "../.." has to stay as two steps
      // up.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Empty parts are skipped, and if nothing is left the result is "", not the "." that CleanPath
// would give. A doubled slash, as from "/" and "x", is cleaned up at the end.
std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

// Purely textual: "a.json" gives ".", "/a.json" gives "/". A trailing slash isn't ignored, so
// "/a/b/" gives "/a/b".
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps apart three outcomes: the text, an empty optional when the file doesn't exist, and an
// error for anything else. Callers rely on this, since treating an unreadable file as missing
// would let them overwrite it.
utils::Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().Is(utils::ErrorKind::kNotExist)) return std::optional<std::string>();
  return utils::Fail(text.error());
}

namespace {

utils::Result<void> WriteAllTo(int fd, std::string_view data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so the loop goes on from the offset reached. A call
    // interrupted by a signal wrote nothing and is simply repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(utils::Error::FromErrno("write " + name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Replaces the file as a whole: the data goes to a temporary file beside it, which is synced and
// then renamed over the target. A reader sees the old content or the new, never a part, and a
// failure before the rename leaves the old file intact.
utils::Result<void> WriteConfigFile(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat lst {};
  // A rename onto a symbolic link would replace the link itself. Writing to the file it leads to
  // keeps the link, for instance one into a folder of managed settings.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = real.string();
  }
  // Owner only, whatever the umask and whatever the file had.
  constexpr unsigned kMode = 0600;
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  // The rename would otherwise put a plain file in the place of a device, pipe or socket.
  if (exists && !S_ISREG(st.st_mode)) return utils::Fail("write " + path + ": not a regular file");

  std::string dir = ParentDir(target);
  std::string base = target.substr(target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
  // In the target's own folder, because rename works only within one file system. mkostemp
  // overwrites the six X's, so `tmp` holds the real name afterwards.
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return utils::Fail(utils::Error::FromErrno("create temporary file in " + dir, errno));
  auto r = WriteAllTo(fd, data, tmp);
  if (r && ::fchmod(fd, kMode) != 0) r = utils::Fail(utils::Error::FromErrno("chmod " + tmp, errno));
  // Keep the owner too where we may (a root process editing a user's file).
  if (r && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) (void)::fchown(fd, st.st_uid, st.st_gid);
  // Before the rename: in the other order a crash could leave the new name pointing at data that
  // never reached the disk.
  if (r && ::fsync(fd) != 0) r = utils::Fail(utils::Error::FromErrno("sync " + tmp, errno));
  ::close(fd);
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0)
    r = utils::Fail(utils::Error::FromErrno("rename " + tmp + " " + target, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename itself must reach the disk before we call the write done.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that can't be opened or synced isn't reported, as the new content is already in place
  // by then.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// For the paths where a file is left unwritten; WriteConfigFile sets the mode itself. A file with
// 0644 goes to 0600. Failure is only logged, since the configuration is still usable.
void KeepFilePrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) == 0600) return;
  if (::chmod(path.c_str(), 0600) != 0) utils::Logf("[agentconfig] chmod %s: %s", path, std::strerror(errno));
}

void KeepFolderPrivate(const std::string& dir) {
  struct stat st {};
  // Takes away the group's and others' bits and leaves the owner's and the special ones: 0755
  // becomes 0700. A folder that is closed to them already isn't touched.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    utils::Logf("[agentconfig] chmod %s: %s", dir, std::strerror(errno));
}

// The mode given to MakeDirs is for folders it creates; the second step narrows `dir` itself if it
// was there before with wider access. Its parents aren't narrowed.
utils::Result<void> MakePrivateFolder(const std::string& dir) {
  VELK_TRY(utils::MakeDirs(dir, 0700));
  KeepFolderPrivate(dir);
  return {};
}

namespace {

// One level only: the values stay as they are.
void SortMap(Json& obj) {
  if (!obj.is_object()) return;
  std::vector<std::pair<std::string, Json>> items;
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  obj = Json::object();
  for (auto& [k, v] : items) obj[k] = std::move(v);
}

}  // namespace

namespace {

// The MCP key's two parts: "mcp.servers" -> ("mcp", "servers").
std::pair<std::string, std::string> SplitKey(std::string_view mcp_key) {
  // Only the first dot splits: "a.b.c" gives "a" and "b.c". An empty second part tells the callers
  // that the servers lie directly under the root.
  const size_t dot = mcp_key.find('.');
  if (dot == std::string_view::npos) return {std::string(mcp_key), ""};
  return {std::string(mcp_key.substr(0, dot)), std::string(mcp_key.substr(dot + 1))};
}

// Returns a pointer into `root`, valid only while that part of it isn't changed. Null means a key
// is missing or something on the way isn't an object; a key that holds JSON null is found and
// returned.
const Json* FindServers(const Json& root, std::string_view mcp_key) {
  auto [outer, inner] = SplitKey(mcp_key);
  if (!root.is_object()) return nullptr;
  auto it = root.find(outer);
  if (it == root.end()) return nullptr;
  if (inner.empty()) return &*it;
  if (!it->is_object()) return nullptr;
  auto in = it->find(inner);
  return in == it->end() ? nullptr : &*in;
}

Json* FindServers(Json& root, std::string_view mcp_key) {
  // as_const selects the const overload; without it this function would call itself. Casting the
  // result back is allowed because `root` isn't const here.
  return const_cast<Json*>(FindServers(std::as_const(root), mcp_key));
}

}  // namespace

// A copy, so changes to it have no effect until SetServersAt puts it back. A missing key and a
// null value look the same to the caller.
Json ServersAt(const Json& root, std::string_view mcp_key) {
  const Json* found = FindServers(root, mcp_key);
  return found ? *found : Json();
}

void SetServersAt(Json& root, std::string_view mcp_key, Json servers) {
  auto [outer, inner] = SplitKey(mcp_key);
  if (inner.empty()) {
    root[outer] = std::move(servers);
    return;
  }
  // With the key "mcp.servers", an empty root becomes {"mcp": {"servers": ...}}. An outer value
  // that isn't an object can't hold the inner key and is replaced.
  if (!root.contains(outer) || !root[outer].is_object()) root[outer] = Json::object();
  root[outer][inner] = std::move(servers);
}

// With a two-part key only the inner one goes; the outer object stays, even if that leaves it
// empty, since it may hold other settings.
void EraseServersAt(Json& root, std::string_view mcp_key) {
  auto [outer, inner] = SplitKey(mcp_key);
  if (inner.empty()) {
    root.erase(outer);
  } else if (root.contains(outer) && root[outer].is_object()) {
    root[outer].erase(inner);
  }
}

// Sorts a copy, leaving the caller's value alone. Sorted are the root's keys and the server names,
// and with kSorted also the projects, their keys and their server names. The keys inside a
// server's entry keep their order.
std::string DumpConfig(const Json& root, std::string_view mcp_key, Projects projects) {
  Json out = root;
  SortMap(out);
  if (Json* servers = FindServers(out, mcp_key)) SortMap(*servers);
  if (auto it = out.find("projects"); projects == Projects::kSorted && it != out.end() && it->is_object()) {
    SortMap(*it);
    for (auto& project : *it) {
      SortMap(project);
      if (auto s = project.find(mcp_key); project.is_object() && s != project.end()) SortMap(*s);
    }
  }
  return utils::DumpJsonIndent(out, true);
}

utils::Result<Json> ParseConfigJson(std::string_view text) { return utils::ParseJsonKeepNumberText(text); }

utils::Result<Json> ParseConfigText(const std::string& path, std::string_view text, jsonc::Dialect dialect) {
  auto parsed = jsonc::Parse(text, dialect);
  if (!parsed) return utils::Fail(path + ": " + parsed.error().What(), utils::ErrorKind::kInvalid);
  return parsed;
}

// The number of levels from the root down to one server's entry: "mcpServers" then name makes 2,
// "mcp" then "servers" then name makes 3.
int EditDepth(std::string_view mcp_key) { return mcp_key.find('.') == std::string_view::npos ? 2 : 3; }

// Without usable old text the whole file is written out fresh. Otherwise the old text is edited by
// the difference between `before` and `after`, so `before` must be what that text held before any
// change.
std::string RenderConfig(const std::optional<std::string>& text, jsonc::Dialect dialect, const Json& before,
                         const Json& after, std::string_view mcp_key, int depth) {
  if (!text || IsBlank(*text) || !before.is_object()) return DumpConfig(after, mcp_key);
  return jsonc::Edit(*text, dialect, before, after, depth);
}

// The test keeps the path from appearing twice when an error from ParseConfigText, which already
// begins with it, passes through here.
utils::Error InFile(const std::string& path, const utils::Error& e) {
  if (e.What().starts_with(path + ": ")) return e;
  return utils::Errorf("%s: %w", path, e);
}

// Null counts as no servers. One malformed entry fails the whole call, with its name in the error,
// so callers never act on a partial list.
utils::Result<MCPServerMap> ParseServers(const Json& servers) {
  MCPServerMap out;
  if (servers.is_null()) return out;
  if (!servers.is_object()) return utils::Fail(utils::TypeMismatch(servers, "an object"));
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    auto c = MCPServerConfig::FromJson(*it);
    if (!c) return utils::Fail(utils::Errorf("%s: %w", it.key(), c.error()));
    out[it.key()] = std::move(*c);
  }
  return out;
}

// Gives the typed servers together with the raw JSON they came from. A file that holds just null
// returns an empty result, and `check` isn't run for it.
utils::Result<TypedFile> ParseTypedFile(const std::string& path, std::string_view text, const std::string& mcp_key,
                                        const TypedCheck& check, jsonc::Dialect dialect) {
  auto parsed = ParseConfigText(path, text, dialect);
  if (!parsed) return utils::Fail(parsed.error());
  TypedFile out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return utils::Fail(utils::TypeMismatch(path, *parsed, "an object"));
  out.root = std::move(*parsed);
  // `root` is there for the caller to change; `read` stays as the file had it, for RenderConfig to
  // compare with.
  out.read = out.root;
  if (const Json* at = FindServers(out.root, mcp_key)) {
    auto servers = ParseServers(*at);
    if (!servers) return utils::Fail(InFile(path, utils::Errorf("%s: %w", mcp_key, servers.error())));
    out.servers = std::move(*servers);
  }
  if (check)
    if (auto checked = check(out.root); !checked) return utils::Fail(InFile(path, checked.error()));
  return out;
}

namespace {

bool ModernizeAll(const ProjectFlavor& f, Json& obj) {
  bool changed = false;
  if (!obj.is_object()) return false;
  // The call stands before `changed` on purpose: the other way round, || would skip every entry
  // after the first one that changed.
  for (auto& entry : obj) changed = ModernizeEntry(f.form, entry) || changed;
  return changed;
}

}  // namespace

// Brings the entries up to the flavor's current form before storing them. With drop_empty, an
// object with no servers left is removed along with its key.
void PutServers(const ProjectFlavor& f, Json& root, Json obj) {
  ModernizeAll(f, obj);
  if (f.drop_empty && obj.empty()) {
    EraseServersAt(root, f.mcp_key);
    return;
  }
  SetServersAt(root, f.mcp_key, std::move(obj));
}

// Drops the program's own servers from a project file and modernizes the entries that stay. The
// typed servers decide what goes, and the raw object is what gets edited.
utils::Result<void> RemoveLocalEntriesFromProjectFile(const ProjectFlavor& f, const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取项目配置文件失败: %w", text.error()));
  if (!*text) return {};
  auto file = ParseTypedFile(path, **text, f.mcp_key, f.check, f.dialect);
  if (!file) return utils::Fail(utils::Errorf("解析项目配置文件失败: %w", file.error()));
  Json obj = ServersAt(file->root, f.mcp_key);
  if (obj.is_null()) {
    KeepFilePrivate(path);
    return {};
  }
  bool removed = false;
  for (const auto& [name, c] : file->servers) {
    if (!IsLocalEntry(name, c)) continue;
    utils::Logf("%s 从项目目录移除 MCP 服务器: %s (url: %s)", f.log_prefix, name, c.url.empty() ? c.http_url : c.url);
    obj.erase(name);
    removed = true;
  }
  const bool settled = f.settle && f.settle(file->root);
  // If nothing was removed, modernized or settled, the text stays as it is and only the file's
  // mode is put right.
  if (!ModernizeAll(f, obj) && !removed && !settled) {
    KeepFilePrivate(path);
    return {};
  }
  PutServers(f, file->root, std::move(obj));
  const std::string out = RenderConfig(*text, f.dialect, file->read, file->root, f.mcp_key, EditDepth(f.mcp_key));
  if (auto w = WriteConfigFile(path, out); !w) return utils::Fail(utils::Errorf("写入项目配置文件失败: %w", w.error()));
  utils::Logf("%s 成功从项目目录移除 localhost MCP 服务器: %s", f.log_prefix, path);
  return {};
}

namespace {

std::map<std::string, MCPServerConfig> Defaults(const GlobalJSONFlavor& f, std::string_view token) {
  std::map<std::string, MCPServerConfig> out;
  for (const auto& e : DefaultMCPEntries()) out.emplace(e.key, DefaultEntry(f.form, e, token));
  return out;
}

// True if an entry at the program's own address isn't exactly one of the defaults, or if a default
// is missing or differs. The first loop catches leftovers under old names: with both of two
// defaults correct, a third local entry still forces a rewrite.
bool NeedsRewrite(const MCPServerMap& servers, const std::map<std::string, MCPServerConfig>& defaults) {
  for (const auto& [name, c] : servers) {
    if (!IsLocalEntry(name, c)) continue;
    auto d = defaults.find(name);
    if (d == defaults.end() || c != d->second) return true;
  }
  for (const auto& [key, def] : defaults) {
    auto have = servers.find(key);
    if (have == servers.end() || have->second != def) return true;
  }
  return false;
}

std::string ShownURL(const MCPServerConfig& c) { return c.url.empty() ? c.http_url : c.url; }

}  // namespace

// Puts the default servers into a manager's global file, but writes only when something differs,
// so it can be called at every start. A file that can't be parsed or has the wrong shape is
// refused, not replaced.
utils::Result<bool> InstallDefaultsInGlobalFile(const GlobalJSONFlavor& f, const std::string& path) {
  const std::string& p = f.log_prefix;
  if (f.json_file_manager) {
    utils::Logf("%s 使用全局配置路径: %s", p, path);
    if (auto made = MakePrivateFolder(ParentDir(path)); !made)
      return utils::Fail(utils::Errorf(f.folder_error, made.error()));
  }
  auto text = ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  Json root = Json::object();
  // A missing file, blank text and a plain null all count as an empty object to build on.
  if (*text && !IsBlank(**text)) {
    auto parsed = ParseConfigText(path, **text, f.dialect);
    if (!parsed) return utils::Fail(utils::Errorf("解析配置文件失败: %w", parsed.error()));
    if (!parsed->is_null() && !parsed->is_object())
      return utils::Fail(utils::Errorf("解析配置文件失败: %w", utils::TypeMismatch(path, *parsed, "an object")));
    if (parsed->is_object()) root = std::move(*parsed);
  }
  // Copied before `settle` gets hold of `root`, otherwise its changes wouldn't show up in the
  // comparison that RenderConfig makes.
  const Json read = root;
  Json servers_json = ServersAt(root, f.mcp_key);
  auto servers = ParseServers(servers_json);
  if (!servers) return utils::Fail(utils::Errorf("解析 " + f.mcp_key + " 失败: %w", InFile(path, servers.error())));
  VELK_ASSIGN_OR_RETURN(std::string token, EntryToken());

  const auto defaults = Defaults(f, token);
  // Run ahead of the test below, so that it takes place even when the servers alone would need a
  // rewrite.
  const bool settled = f.settle && f.settle(root);
  if (!NeedsRewrite(*servers, defaults) && !settled) {
    if (f.json_file_manager) utils::Logf("%s 所有默认 MCP 服务器已存在且配置正确，跳过更新", p);
    KeepFilePrivate(path);
    return true;
  }

  // Entries are edited in the file's own object so that the user's entries
  // keep their place and every key we don't manage.
  Json obj = servers_json.is_object() ? servers_json : Json::object();
  for (const auto& [name, c] : *servers) {
    if (!IsLocalEntry(name, c)) continue;
    if (f.json_file_manager) utils::Logf("%s 移除旧的 localhost MCP 服务器: %s (url: %s)", p, name, ShownURL(c));
    // Local entries go first, so that one under an outdated name doesn't remain beside the new
    // defaults. The loop runs over the typed map, so erasing from `obj` doesn't disturb it.
    obj.erase(name);
  }
  for (const auto& e : DefaultMCPEntries()) {
    // Replaces the whole entry, including a user's own one under a default's name. `at` finds
    // every key, because Defaults builds its map from the same list.
    obj[e.key] = EntryJson(f.form, defaults.at(e.key));
    utils::Logf("%s 添加 MCP 服务器: %s", p, e.key);
  }
  SetServersAt(root, f.mcp_key, std::move(obj));
  const std::string out = RenderConfig(*text, f.dialect, read, root, f.mcp_key, EditDepth(f.mcp_key));
  if (auto w = WriteConfigFile(path, out); !w) return utils::Fail(utils::Errorf("写入配置文件失败: %w", w.error()));
  if (f.json_file_manager) utils::Logf("%s 成功配置默认 MCP 服务器到 %s", p, path);
  return true;
}

// Takes out the entries at the program's own address and leaves the rest. Every case with nothing
// to remove, from a missing file to a missing servers key, returns true without a write.
utils::Result<bool> RemoveDefaultsFromGlobalFile(const GlobalJSONFlavor& f, const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return utils::Fail(utils::Errorf("读取配置文件失败: %w", text.error()));
  if (!*text) return true;
  auto parsed = ParseConfigText(path, **text, f.dialect);
  if (!parsed) return utils::Fail(utils::Errorf("解析配置文件失败: %w", parsed.error()));
  if (parsed->is_null()) return true;
  if (!parsed->is_object())
    return utils::Fail(utils::Errorf("解析配置文件失败: %w", utils::TypeMismatch(path, *parsed, "an object")));
  const Json read = *parsed;
  Json& root = *parsed;
  // Points into the parsed root, so erasing through `obj` changes `root` directly and nothing has
  // to be put back. `read` was copied before this and keeps the old state.
  Json* at = FindServers(root, f.mcp_key);
  if (!at) return true;
  Json& obj = *at;
  auto servers = ParseServers(obj);
  if (!servers) return utils::Fail(utils::Errorf("解析 " + f.mcp_key + " 失败: %w", InFile(path, servers.error())));
  if (obj.is_null()) return true;

  bool removed = false;
  for (const auto& [name, c] : *servers) {
    if (!IsLocalEntry(name, c)) continue;
    utils::Logf("%s 移除 MCP 服务器: %s (url: %s)", f.log_prefix, name, ShownURL(c));
    obj.erase(name);
    removed = true;
  }
  if (!removed) return true;
  if (auto w = WriteConfigFile(path, RenderConfig(*text, f.dialect, read, root, f.mcp_key, EditDepth(f.mcp_key))); !w)
    return utils::Fail(utils::Errorf("写入配置文件失败: %w", w.error()));
  utils::Logf("%s 成功移除默认 MCP 服务器", f.log_prefix);
  return true;
}

}  // namespace agentconfig::detail
