// File and JSON plumbing shared by the configuration managers: reading a
// file that may be missing, replacing one without ever leaving it half
// written, path cleaning, and the default-entry upkeep of global JSON
// files that Claude Code and the four JSON-file agents share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcpclient/agentconfig/jsonc.h"
#include "mcpclient/agentconfig/mcp_manager.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/text.h"

namespace agentconfig::detail {

// Lexical cleaning: no "." or ".." elements, no doubled or trailing "/";
// "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty parts with "/" and cleans the result; all empty
// gives "".
std::string JoinPath(const std::vector<std::string_view>& parts);
std::string ParentDir(const std::string& path);

// The file's content, or nullopt when it does not exist.
utils::Result<std::optional<std::string>> ReadConfigFile(const std::string& path);
// Replaces the file through a temporary file in the same folder and a
// rename, so a crash leaves the old or the new content, never a cut one.
// The file is 0600 afterwards, new or not: these files carry the MCP token
// and the entries' secrets. A link is written through to the file it names.
utils::Result<void> WriteConfigFile(const std::string& path, std::string_view data);
// Puts a file the program keeps a secret in back to 0600: the command
// lines rewrite their own files with the umask's mode. A missing file is
// no error.
void KeepFilePrivate(const std::string& path);
// The command line's own folder that holds such a file, made when missing
// and kept 0700, so that another user can't read the file even in the
// moment between a command line's rewrite and our next pass.
utils::Result<void> MakePrivateFolder(const std::string& dir);
// The same for a folder that exists; a missing one is left missing.
void KeepFolderPrivate(const std::string& dir);

using utils::IsBlank;
// Two-space indent, <, > and & escaped, no final line break. The keys of
// the root and of its MCP object (and, with kSorted, of Claude Code's
// "projects", each project and each project's MCP object) come in
// ascending byte order; every other value keeps its own order, and numbers
// read with ParseConfigJson keep their text.
enum class Projects { kCarried, kSorted };
std::string DumpConfig(const utils::Json& root, std::string_view mcp_key, Projects projects = Projects::kCarried);
// An agent's JSON file as read for writing back (numbers keep their text).
utils::Result<utils::Json> ParseConfigJson(std::string_view text);
// The same as the agent reads it; a failure names the file, the line and
// the column.
utils::Result<utils::Json> ParseConfigText(const std::string& path, std::string_view text, jsonc::Dialect dialect);
// How deep an edit of a file goes for its MCP key: the root's members, the
// MCP object's entries, each entry replaced whole.
int EditDepth(std::string_view mcp_key);
// What to write: the file's own text with the members that changed edited
// in place (`before` is what it held), or, for a file that had no content,
// `after` laid out as DumpConfig lays it out.
std::string RenderConfig(const std::optional<std::string>& text, jsonc::Dialect dialect, const utils::Json& before,
                         const utils::Json& after, std::string_view mcp_key, int depth);

// Where a file keeps its MCP object: under a top-level key ("mcpServers",
// "mcp"), or under a key of such an object ("mcp.servers", OpenClaw's).
// A missing place reads as null; writing one makes the objects on the way.
utils::Json ServersAt(const utils::Json& root, std::string_view mcp_key);
void SetServersAt(utils::Json& root, std::string_view mcp_key, utils::Json servers);
void EraseServersAt(utils::Json& root, std::string_view mcp_key);

// Every entry of an MCP object (null: none), checked as MCPServerConfig.
utils::Result<MCPServerMap> ParseServers(const utils::Json& servers);
// `e` as "<path>: <e>", so that whoever reads it knows which file to fix.
utils::Error InFile(const std::string& path, const utils::Error& e);

// A project file in its typed view: a JSON object (null counts as empty)
// whose MCP object holds valid entries. Keys beside the MCP object are
// kept in `root` so that writing the file back loses none of them.
struct TypedFile {
  utils::Json root = utils::Json::object();
  utils::Json read;  // the root as the file held it
  MCPServerMap servers;
};
// Checks one manager's own typed keys besides the MCP object ("$version"
// must be an integer, "$schema" a string); may be empty.
using TypedCheck = std::function<utils::Result<void>(const utils::Json& root)>;
utils::Result<TypedFile> ParseTypedFile(const std::string& path, std::string_view text, const std::string& mcp_key,
                                        const TypedCheck& check, jsonc::Dialect dialect);

// How a manager writes the MCP object of a project file back.
struct ProjectFlavor {
  std::string log_prefix;
  std::string mcp_key;
  TypedCheck check;
  // OpenCode and OpenClaw leave the MCP object out once it has no entries.
  bool drop_empty = false;
  EntryForm form = EntryForm::kClaude;
  jsonc::Dialect dialect = jsonc::Dialect::kJson;
  // Brings the file's other top-level members to the form the agent's
  // current release writes ("$version", "$schema"), so that it has no
  // reason to rewrite the file itself; true when something changed.
  std::function<bool(utils::Json& root)> settle;
};
// Stores `obj` under the MCP key (or drops the key, see drop_empty), each
// entry the program wrote in an older form brought to the current one.
void PutServers(const ProjectFlavor& f, utils::Json& root, utils::Json obj);

// The project clean-up: deletes every local entry from the project file at
// `path` and brings older entries to the current form; writes only when
// something changed.
utils::Result<void> RemoveLocalEntriesFromProjectFile(const ProjectFlavor& f, const std::string& path);

// How one manager keeps its default entries in its global JSON file.
struct GlobalJSONFlavor {
  std::string log_prefix;  // "[GeminiManager]"
  std::string mcp_key;     // "mcpServers", "mcp" or "mcp.servers"
  // The form of the default entries written and compared.
  EntryForm form = EntryForm::kClaude;
  // The four JSON-file managers log the path, create the folder and say
  // when nothing needed doing; Claude Code does none of that.
  bool json_file_manager = true;
  std::string folder_error;  // "无法创建 .gemini 目录: %w"
  jsonc::Dialect dialect = jsonc::Dialect::kJson;
  // As ProjectFlavor's.
  std::function<bool(utils::Json& root)> settle;
};

// The global-file steps of InstallDefaultMCPs: the file holds exactly the
// default entries as its local entries afterwards.
utils::Result<bool> InstallDefaultsInGlobalFile(const GlobalJSONFlavor& flavor, const std::string& path);
// The steps of RemoveDefaultMCPs after the path is known.
utils::Result<bool> RemoveDefaultsFromGlobalFile(const GlobalJSONFlavor& flavor, const std::string& path);

}  // namespace agentconfig::detail
