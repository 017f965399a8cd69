// The seam between the conversation services and the AI agent command
// lines: one agent session (PersistentCommander) and one installer of a
// command line or prerequisite (Installer), with the records they pass.
// The flow editor's AI, the universal chat, the session routes and the
// dependency routes use these; the agent packages implement them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcpclient/agentconfig/mcp_manager.h"
#include "mcpclient/context.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace aicmd {

using Context = mcpclient::Context;

enum class ErrorCode : int {
  kAuthRequired = 1,
  kIdleTimeout = 2,
  kCanceled = 3,
  kProcessFailed = 4,
};

// The failure of a turn. Its text is the message, then ": " and the cause's
// text when there is a cause.
struct AIError {
  ErrorCode code = ErrorCode::kProcessFailed;
  std::string message;
  std::optional<utils::Error> wrapped;
  bool retryable = false;

  std::string Error() const;
  // The same text as a plain error whose cause stays reachable.
  utils::Error AsError() const;
};

AIError NewAIError(ErrorCode code, std::string message, std::optional<utils::Error> cause = std::nullopt);

struct Session {
  std::string id;
  utils::Time start_time;
  int turn_count = 0;
  std::optional<std::vector<std::string>> tools;  // null until the agent reported
  std::optional<std::vector<utils::Json>> mcp_servers;
};
// Keys are the field names: "ID", "StartTime" (RFC 3339 with nanoseconds),
// "TurnCount", "Tools", "MCPServers".
utils::Json ToJson(const Session& s);

struct CommandResult {
  std::string content;
  std::string raw;
  std::optional<AIError> error;
};

// A failed turn's error as its user should read it: a login's error with
// the agent's own answer of what to do, any other as it is. `r` failed.
utils::Error TurnFailure(const CommandResult& r);

// Why Send gave no result: the session was not started (an AIError of code
// 4) or the process could not be set up or started (a plain error).
struct SendFailure {
  std::variant<AIError, utils::Error> cause;
  std::string Text() const;
  const AIError* AsAIError() const { return std::get_if<AIError>(&cause); }
};
using SendResult = std::expected<CommandResult, SendFailure>;

struct MCPServerInfo {
  std::string name;
  std::string transport;
  std::string url;
  std::string command;
  std::string status;
  std::optional<std::vector<std::string>> tools;  // null: not obtained
};
utils::Json ToJson(const MCPServerInfo& s);

// An MCP server's address or command as logs and the UI may show it: an
// address's user-info and query values masked.
std::string ShownMCPTarget(std::string_view command_or_url);

using StreamHandler = std::function<void(const std::string& text)>;

class PersistentCommander {
 public:
  virtual ~PersistentCommander() = default;
  // `extras` carries a URL entry's request headers or a command's
  // environment.
  virtual utils::Result<void> AddMCP(const Context& ctx, const std::string& name, const std::string& transport_type,
                                     const std::string& command_or_url, const std::vector<std::string>& args,
                                     const agentconfig::MCPEntryExtras& extras = {}) = 0;
  virtual utils::Result<void> ClearContext(const Context& ctx) = 0;
  // Ends the session and the running turn's agent with its whole tree.
  virtual utils::Result<void> Close() = 0;
  virtual utils::Result<std::string> ExecuteSlashCommand(const Context& ctx, const std::string& command) = 0;
  virtual std::optional<Session> GetSession() = 0;
  virtual utils::Result<std::string> Init(const Context& ctx, const StreamHandler& handler) = 0;
  virtual bool IsRunning() = 0;
  virtual utils::Result<std::vector<MCPServerInfo>> ListMCP(const Context& ctx) = 0;
  virtual utils::Result<void> RemoveMCP(const Context& ctx, const std::string& name) = 0;
  virtual SendResult Send(const Context& ctx, const std::string& prompt, const StreamHandler& handler,
                          bool new_session) = 0;
  virtual utils::Result<void> Start(const Context& ctx) = 0;
};

// "windows", "macos" or "linux".
using OSType = std::string;

struct DependencyInfo {
  std::string name;
  bool installed = false;
  std::string version;
  std::string install_command;
  std::string install_hint;
};
// {"name", "installed", "version", "installCommand", "installHint"}.
utils::Json ToJson(const DependencyInfo& d);

struct InstallProgress {
  std::string stage;
  std::string message;
  double percent = 0;
  bool is_completed = false;
  bool is_error = false;
  std::string output{};  // the installer's last line of output, when one came
};

struct InstallResult {
  bool success = false;
  std::string message;
  std::string version;
  bool need_restart = false;
  std::string error_details;
};

using InstallHandler = std::function<void(const InstallProgress&)>;
// Asks the user; `secret` answers (passwords) are never shown or logged.
// An empty answer means none was given.
using InputHandler = std::function<std::string(const std::string& prompt, bool secret)>;

// What an install gives back: the result, and an error when it failed.
struct InstallOutcome {
  InstallResult result;
  std::optional<utils::Error> error;
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual utils::Result<std::vector<DependencyInfo>> CheckDependencies(const Context& ctx, const OSType& os) = 0;
  virtual std::map<std::string, std::string> GetInstallCommands(const OSType& os) = 0;
  virtual std::string GetName() = 0;
  virtual InstallOutcome Install(const Context& ctx, const OSType& os, const InstallHandler& progress,
                                 const InputHandler& input) = 0;
  virtual utils::Result<void> InstallDependency(const Context& ctx, const std::string& name,
                                                const InstallHandler& progress, const InputHandler& input) = 0;
  struct Installed {
    bool installed = false;
    std::string version;
  };
  virtual utils::Result<Installed> IsInstalled(const Context& ctx) = 0;
};

}  // namespace aicmd
