/*
 * Manages a session's life and the commands around its turns. New finds the agent's program, Start
 * creates the record, and Close drops it and cancels a running turn. ClearContext,
 * ExecuteSlashCommand and Init open a session themselves when none is started, change the record
 * under mu_, and release that lock before a prompt goes to Send, because a turn takes exec_mu_
 * before mu_. What differs between agents, such as file names, reply texts and whether the id is
 * renewed, comes from the AgentRow.
 */
#include "agents/aicmd/persistent_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agents/aicmd/agent_installer.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/agentconfig/mcp_manager.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"

namespace aicmd {
namespace fs = std::filesystem;
using aicmd::Context;
using aicmd::Session;

utils::Result<std::unique_ptr<PersistentProvider>> PersistentProvider::New(AgentKind kind, std::string working_dir) {
  const AgentRow& row = RowFor(kind);
  auto found = FindAgentCommand(row.name);
  if (!found) return utils::Fail(utils::Errorf(row.not_found_format, found.error()));
  // By name each turn only while PATH has it; one under the user's own
  // prefix runs by its full path.
  std::string exe = row.lookup_each_turn && cmdutil::LookPath(row.name) ? row.name : *found;
  return std::unique_ptr<PersistentProvider>(new PersistentProvider(row, std::move(exe), std::move(working_dir)));
}

// The id is the agent's name and the UTC time in nanoseconds: an agent named codex at
// 1700000000000000000 gets codex-session-1700000000000000000.
std::string PersistentProvider::NewSessionID() const {
  return utils::Format("%s-session-%d", agent_.name, utils::Time::NowUtc().UnixNanos());
}

// Makes a new record instead of resetting the old one, so a pointer kept from an earlier session
// does not end up pointing at this one.
void PersistentProvider::StartLocked() {
  auto s = std::make_shared<Session>();
  s->id = NewSessionID();
  s->start_time = utils::Time::Now();
  session_ = std::move(s);
  started_ = true;
}

utils::Result<void> PersistentProvider::Start(const Context&) {
  // What was added to Codex before lives in its file, approved there; the
  // session shows it as if added now.
  std::vector<utils::Json> added;
  // Read before mu_ is taken, so that file access does not hold up IsRunning or GetSession; if the
  // session turns out to be started already, the list is dropped.
  if (agent_.kind == AgentKind::kCodex) added = StoredCodexAdditions();
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock that sets the flag, so of two concurrent calls only one can
    // start the session.
    if (started_) return utils::Fail("Provider already started");
    StartLocked();
    if (!added.empty()) session_->mcp_servers = std::move(added);
  }
  // Runs after the lock is released, and its failure is only logged: the session is already
  // started and stays usable.
  if (agent_.kind == AgentKind::kGemini && !working_dir_.empty()) {
    // The user who lists Gemini CLI's servers in the session's folder by
    // hand sees them enabled, as the session's own turns do.
    auto trusted = agentconfig::TrustGeminiFolder(working_dir_);
    if (!trusted)
      utils::Logf("%s Could not add %s to Gemini CLI's trusted folders: %v", Prefix("Start"), working_dir_,
                  trusted.error());
    else if (*trusted)
      utils::Logf(
          "%s Added the session folder %s to Gemini CLI's trusted folders, so that its MCP servers are enabled "
          "there",
          Prefix("Start"), working_dir_);
  }
  return {};
}

bool PersistentProvider::IsRunning() {
  std::lock_guard lk(mu_);
  return started_;
}

std::optional<Session> PersistentProvider::GetSession() {
  std::lock_guard lk(mu_);
  if (!session_) return std::nullopt;
  // The caller gets a copy made under the lock, so later turns do not change it while it is being
  // read.
  return *session_;
}

utils::Result<void> PersistentProvider::Close() {
  std::lock_guard lk(mu_);
  // A closed session's agent must not go on working through our tools.
  if (current_cancel_) current_cancel_->Cancel();
  // This gives up only the provider's own reference; anyone else holding the shared pointer keeps
  // the old record alive.
  session_.reset();
  started_ = false;
  return {};
}

utils::Result<void> PersistentProvider::ClearContext(const Context&) {
  std::lock_guard lk(mu_);
  // Unlike Start, this does not fail on the state it finds. After the block session_ is not null,
  // which the lines below rely on: StartLocked sets record and flag together, and Close clears
  // both.
  if (!started_) {
    if (!session_) StartLocked();
    started_ = true;
  }
  session_->turn_count = 0;
  if (agent_.clear_renews_id) session_->id = NewSessionID();
  return {};
}

bool PersistentProvider::IsTokenValid() const { return agent_.find_auth(working_dir_).usable; }

// True means that a terminal was started, not that the user has logged in; IsTokenValid tells
// that.
bool PersistentProvider::LaunchAuthWindow() const {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset, and either display system is enough.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    utils::Logf("[%s Auth] No display to open the login window; run %q in a terminal to log in", agent_.label,
                agent_.login_command);
    return false;
  }
  // The first terminal emulator found; each takes a title and the command
  // as separate arguments.
  for (const char* term : {"x-terminal-emulator", "xterm"}) {
    if (!cmdutil::LookPath(term)) continue;
    cmdutil::Command cmd;
    cmd.path = term;
    cmd.args = {"-T", agent_.auth_title, "-e"};
    // The agent's name is replaced by the executable New settled on, so that an agent found
    // outside PATH starts here too; the other words pass unchanged.
    for (const auto& part : agent_.auth_command) cmd.args.push_back(part == agent_.name ? executable_path_ : part);
    cmd.dir = working_dir_;
    // With a session of its own and no tie to the parent's death, the login window can outlive
    // this program.
    cmd.grouping = cmdutil::Grouping::kNewSession;
    cmd.parent_death = cmdutil::ParentDeath::kSurvive;
    auto proc = cmdutil::Start(cmd);
    if (!proc) {
      utils::Logf("[%s Auth] Unable to open authentication window: %v", agent_.label, proc.error());
      return false;
    }
    // Reaped off the caller's thread: the window lives as long as the user
    // needs it.
    if (auto r = proc->ReapInBackground(); !r) utils::Logf("[%s Auth] %v", agent_.label, r.error());
    return true;
  }
  utils::Logf("[%s Auth] Unable to open authentication window: %v", agent_.label,
              "no terminal emulator found (x-terminal-emulator, xterm)");
  return false;
}

// Sets `path` in every case, and creates the file only when nothing is there; an existing file is
// left untouched, even an empty one.
utils::Result<void> PersistentProvider::EnsureMemoryFile(std::string& path) {
  path = working_dir_.empty() ? agent_.memory_file : (fs::path(working_dir_) / agent_.memory_file).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  // O_EXCL refuses a file that appeared since the stat, and a dangling link, which stat reports as
  // missing, is not followed to create its target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return utils::Fail(utils::Errorf("Failed to create %s file: %w", agent_.memory_file,
                                     utils::Error::FromErrno("open " + path, errno)));
  ::close(fd);
  utils::Logf("%s Empty %s file created: %s", Prefix("/init"), agent_.memory_file, path);
  return {};
}

// Must be called without mu_, since it runs a whole turn through Send. `from_init` changes only
// how a failure is worded.
utils::Result<std::string> PersistentProvider::RunMemoryFileTurn(const Context& ctx, const StreamHandler& handler,
                                                                 bool from_init) {
  std::string prompt = agent_.init_sends_slash ? "/init" : InitPrompt(agent_.kind);
  auto r = Send(ctx, prompt, handler, true);
  if (!r) {
    const utils::Error err = std::holds_alternative<AIError>(r.error().cause)
                                 ? std::get<AIError>(r.error().cause).AsError()
                                 : std::get<utils::Error>(r.error().cause);
    if (from_init) return utils::Fail(utils::Errorf("Failed to execute /init command: %w", err));
    return utils::Fail(err);
  }
  return r->content;
}

utils::Result<std::string> PersistentProvider::ExecuteSlashCommand(const Context& ctx, const std::string& command) {
  std::unique_lock lk(mu_);
  if (!started_) {
    if (!session_) StartLocked();
    started_ = true;
  }
  const std::string_view text = utils::TrimView(command);
  if (text.empty() || text.front() != '/')
    return utils::Fail(utils::Format("slash command must start with '/': %s", text));
  const std::string trimmed(text);
  // Only the first word picks the command: "/clear now" gives "/clear". Without a space, find
  // returns npos and substr takes the whole text.
  const std::string word = trimmed.substr(0, trimmed.find(' '));

  if (word == "/init") {
    session_->turn_count = 0;
    if (!agent_.init_sends_slash) {
      std::string path;
      // On failure this returns with the lock still held, and the unique_lock's destructor
      // releases it.
      VELK_TRY(EnsureMemoryFile(path));
    }
    lk.unlock();
    return RunMemoryFileTurn(ctx, nullptr, false);
  }
  if (word == "/clear") {
    session_->turn_count = 0;
    if (agent_.clear_renews_id) session_->id = NewSessionID();
    return std::string("Context cleared. New session started.");
  }
  // Answered here only when the agent's row has a reply; otherwise /model goes to the agent like
  // any other command.
  if (word == "/model" && agent_.model_reply) return *agent_.model_reply;
  lk.unlock();
  // The whole trimmed text is sent, arguments included, and `false` keeps the current
  // conversation.
  auto r = Send(ctx, trimmed, nullptr, false);
  if (!r) {
    if (const auto* ai = r.error().AsAIError()) return utils::Fail(ai->AsError());
    return utils::Fail(std::get<utils::Error>(r.error().cause));
  }
  return r->content;
}

utils::Result<std::string> PersistentProvider::Init(const Context& ctx, const StreamHandler& handler) {
  std::unique_lock lk(mu_);
  if (!started_) {
    if (!session_) StartLocked();
    started_ = true;
  }
  session_->turn_count = 0;
  const std::string path =
      working_dir_.empty() ? agent_.memory_file : (fs::path(working_dir_) / agent_.memory_file).string();
  struct stat st {};
  // An empty file does not count as initialized, so one that EnsureMemoryFile left behind before a
  // failed turn is tried again.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
    lk.unlock();
    utils::Logf("%s %s already exists and is not empty, skipping initialization.", Prefix("/init"), agent_.memory_file);
    // An empty string is success with nothing done, which callers can tell from a failure.
    return std::string();
  }
  if (!agent_.init_sends_slash) {
    std::string created;
    VELK_TRY(EnsureMemoryFile(created));
  }
  lk.unlock();
  return RunMemoryFileTurn(ctx, handler, true);
}

}  // namespace aicmd
