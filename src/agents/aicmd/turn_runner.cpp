// One chat turn: the agent runs as a child of its own session, the prompt
// goes to its standard input and its JSON lines are read as they come. One
// poll loop on the caller's thread writes the prompt, reads both output
// streams and watches the caller's context and the idle limit, so a turn
// never depends on a helper thread to end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/aicmd/persistent_provider.h"
#include "agents/aicmd/pipe_read.h"
#include "agents/aicmd/stream_parsers.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/cmdutil/sigpipe_guard.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/log.h"

namespace aicmd {
namespace {

using interfaces::AIError;
using interfaces::CommandResult;
using interfaces::ErrorCode;
using interfaces::NewAIError;
using interfaces::SendFailure;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTick{50};
// Standard error is only needed for the failure text: keep its end.
constexpr size_t kStderrKeep = 64u << 10;
// How long standard error may still take once the agent has exited (a
// grandchild can hold it open).
constexpr auto kStderrDrain = std::chrono::seconds(2);

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to Wait, so its pid can't be reused meanwhile.
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Runs `f` however the scope is left.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};

// Lines of JSON answers are never read as login prompts: an answer may
// quote a prompt's words.
bool IsJsonObjectLine(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != '{') return false;
  auto doc = utils::ParseJson(line);
  return doc && doc->is_object();
}

}  // namespace

interfaces::SendResult PersistentProvider::Send(const interfaces::Context& ctx, const std::string& prompt,
                                                const interfaces::StreamHandler& handler, bool new_session) {
  const std::string P = Prefix("Send");
  const bool codex = agent_.kind == AgentKind::kCodex;

  std::unique_lock lk(mu_);
  if (!started_) return std::unexpected(SendFailure{NewAIError(ErrorCode::kProcessFailed, agent_.not_started)});
  if (new_session) {
    if (current_cancel_) {
      utils::Logf("%s New session requested, killing running process...", P);
      current_cancel_->Cancel();
    }
    session_->TurnCount = 0;
    if (codex) session_->ID = NewSessionID();
    utils::Log(agent_.new_session_log);
  }
  lk.unlock();

  std::unique_lock turn(exec_mu_);
  lk.lock();
  // The session may have been closed while this turn waited.
  if (!started_ || !session_)
    return std::unexpected(SendFailure{NewAIError(ErrorCode::kProcessFailed, agent_.not_started)});
  const std::shared_ptr<interfaces::Session> session = session_;
  if (new_session) session->TurnCount = 0;
  const interfaces::Context turn_ctx = ctx.WithCancel();
  current_cancel_ = turn_ctx;
  // Whether `session` is still the live record; writes go only there.
  const auto live = [&] { return session_ == session; };
  const auto end_turn_locked = [&] {
    if (live()) current_cancel_.reset();
  };

  if (!agent_.login_file.empty() && !isTokenValid()) {
    utils::Logf("%s Token expired or missing, actively popping up authentication window", P);
    const bool window = launchAuthWindow();
    end_turn_locked();
    lk.unlock();
    turn_ctx.Cancel();
    return CommandResult{window ? agent_.login_file_message : NoLoginWindowMessage(agent_), "",
                         NewAIError(ErrorCode::kAuthRequired, "Authentication required")};
  }

  const int turn_count = session->TurnCount;
  std::vector<std::string> args;
  if (codex) {
    args = turn_count > 0 ? std::vector<std::string>{"exec", "resume", session->ID, "--json", "-"} : agent_.first_args;
  } else {
    args = turn_count > 0 ? agent_.later_args : agent_.first_args;
  }
  lk.unlock();
  if (agent_.kind == AgentKind::kClaude)
    utils::Logf("%s Starting to send message, TurnCount=%d, input length=%d", P, turn_count, prompt.size());

  const auto setup_failure = [&](utils::Error err) -> interfaces::SendResult {
    lk.lock();
    end_turn_locked();
    lk.unlock();
    turn_ctx.Cancel();
    return std::unexpected(SendFailure{std::move(err)});
  };
  Pipe in, out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0)
    return setup_failure(utils::Errorf("Failed to get stdin pipe: %w", utils::Error::FromErrno("pipe", errno)));
  in.r = fds[0], in.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) < 0)
    return setup_failure(utils::Errorf("Failed to get stdout pipe: %w", utils::Error::FromErrno("pipe", errno)));
  out.r = fds[0], out.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) < 0)
    return setup_failure(utils::Errorf("Failed to get stderr pipe: %w", utils::Error::FromErrno("pipe", errno)));
  err.r = fds[0], err.w = fds[1];

  cmdutil::Command cmd;
  cmd.path = executable_path_;
  cmd.args = args;
  cmd.dir = working_dir_;
  cmd.stdin_fd = in.r;
  cmd.stdout_fd = out.w;
  cmd.stderr_fd = err.w;
  cmdutil::ConfigureCommand(cmd);
  auto started = cmdutil::Start(cmd);
  CloseFd(in.r);
  CloseFd(out.w);
  CloseFd(err.w);
  if (!started) return setup_failure(utils::Errorf("Failed to start command: %w", started.error()));
  cmdutil::Process proc = *started;
  const pid_t pid = proc.pid();
  // Every way out of the turn, a throwing handler's too, ends the agent's
  // tree and reaps it; the normal way has done so already.
  bool reaped = false;
  OnExit reap{[&] {
    if (reaped) return;
    (void)cmdutil::KillProcessTree(pid);
    ::kill(pid, SIGKILL);
    (void)proc.Wait();
    if (!lk.owns_lock()) lk.lock();
    end_turn_locked();
    turn_ctx.Cancel();
  }};
  for (int fd : {in.w, out.r, err.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string raw, content, result_text, pending, stderr_text, codex_last_error;
  int line_count = 0;
  bool stopped = false, idle = false, login = false, discarding = false, out_open = true;
  bool login_window = false;
  size_t written = 0;
  auto idle_deadline = Clock::now() + idle_limit_;
  cmdutil::SigpipeGuard sigpipe;

  const auto kill_tree = [&](std::string_view failure_log) {
    if (auto k = cmdutil::KillProcessTree(pid); !k) utils::Logf("%s %s: %v", P, failure_log, k.error());
    ::kill(pid, SIGKILL);
  };
  const auto on_cancel = [&](std::string_view where) {
    utils::Logf("%s ========== CONTEXT CANCELED (%s) ==========", P, where);
    utils::Logf("%s Context error: %v", P, turn_ctx.Err());
    utils::Logf(where == "Priority Check" ? "%s Killing process tree for PID: %d" : "%s Process PID: %d", P, pid);
    kill_tree("KillProcessTree failed");
    stopped = true;
  };
  const auto on_idle = [&] {
    utils::Logf("%s Idle timeout (%v), killing process tree (PID: %d)", P, idle_limit_, pid);
    kill_tree("Failed to kill process tree");
    stopped = idle = true;
  };

  // One output line; false when the turn must stop reading (a login prompt).
  const auto on_line = [&](std::string line) -> bool {
    raw += line;
    raw += '\n';
    idle_deadline = Clock::now() + idle_limit_;
    ++line_count;
    if (codex) {
      auto ev = ParseCodexEvent(line);
      if (!ev) {
        utils::Logf("%s Failed to parse line %d: %v", P, line_count, ev.error());
        return true;
      }
      if (*ev && !(*ev)->ThreadID.empty()) {
        // The id goes on the next turn's command line: one that reads as
        // an option is never taken.
        if ((*ev)->ThreadID.front() == '-') {
          utils::Logf("%s Ignoring thread id that reads as an option: %q", P, (*ev)->ThreadID);
        } else {
          std::lock_guard g(mu_);
          if (live()) session->ID = (*ev)->ThreadID;
        }
      }
      if (*ev && (*ev)->Type == "error" && (*ev)->ErrorMessage) {
        codex_last_error = *(*ev)->ErrorMessage;
        if (isAuthError(codex_last_error)) login = true;
      }
      if (std::string text = ExtractCodexContent(*ev); !text.empty()) {
        content += text;
        if (handler) handler(text);
      }
      return true;
    }
    const bool plain = !IsJsonObjectLine(line);
    const bool marker = plain && std::any_of(agent_.login_markers.begin(), agent_.login_markers.end(),
                                             [&](const std::string& m) { return line.find(m) != std::string::npos; });
    if (!marker) {
      const RecordFormat format = agent_.kind == AgentKind::kGemini ? RecordFormat::kGemini : RecordFormat::kClaude;
      if (auto report = ReadSystemLine(line, format)) {
        std::lock_guard g(mu_);
        if (live()) {
          if (report->tools) session->Tools = std::move(report->tools);
          if (report->mcp_servers) session->MCPServers = std::move(report->mcp_servers);
        }
      }
    }
    if (marker) {
      utils::Logf("%s Detected authentication required", P);
      ::kill(pid, SIGKILL);
      login_window = launchAuthWindow();
      login = true;
      return false;
    }
    utils::Result<std::string> text = agent_.kind == AgentKind::kGemini ? ParseGeminiLine(line)
                                      : agent_.kind == AgentKind::kQwen
                                          ? ParseClaudeLine(line, "Failed to parse Qwen response")
                                          : ParseClaudeLine(line, "Failed to parse Claude response");
    if (!text) {
      if (agent_.kind != AgentKind::kClaude) utils::Logf("%s Failed to parse line %d: %v", P, line_count, text.error());
      return true;
    }
    if (text->empty()) return true;
    if (agent_.hold_result_text && HasTypeMarker(line, "result")) {
      result_text = *text;
      return true;
    }
    content += *text;
    if (handler) handler(*text);
    return true;
  };

  // Splits what came into lines; false when reading must stop.
  const auto take_lines = [&](bool at_end) -> bool {
    size_t start = 0;
    for (;;) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (turn_ctx.Done()) {
        pending.erase(0, start);
        return true;  // the loop's own check ends the turn
      }
      std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > agent_.max_line) {
        utils::Logf("%s Scanner error: %v", P, "bufio.Scanner: token too long");
        discarding = true;
        pending.clear();
        return true;
      }
      if (!on_line(std::move(line))) {
        pending.clear();
        return false;
      }
    }
    pending.erase(0, start);
    if (pending.size() > agent_.max_line) {
      utils::Logf("%s Scanner error: %v", P, "bufio.Scanner: token too long");
      discarding = true;
      pending.clear();
    } else if (at_end && !pending.empty()) {
      std::string last = std::move(pending);
      pending.clear();
      if (!last.empty() && last.back() == '\r') last.pop_back();
      return on_line(std::move(last));
    }
    return true;
  };

  // Phase 1: the prompt goes in, lines come out, until the output ends or
  // the turn is stopped.
  while (out_open) {
    if (turn_ctx.Done()) {
      on_cancel("Priority Check");
      break;
    }
    const auto now = Clock::now();
    if (now >= idle_deadline) {
      on_idle();
      break;
    }
    pollfd p[3];
    int n = 0;
    p[n++] = {out.r, POLLIN, 0};
    const int err_slot = err.r >= 0 ? n : -1;
    if (err.r >= 0) p[n++] = {err.r, POLLIN, 0};
    const int in_slot = in.w >= 0 ? n : -1;
    if (in.w >= 0) p[n++] = {in.w, POLLOUT, 0};
    const auto wait = std::min<Clock::duration>(kTick, idle_deadline - now);
    const int ready = ::poll(p, n, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (in_slot >= 0 && p[in_slot].revents) {
      if (p[in_slot].revents & POLLOUT) {
        const ssize_t w = ::write(in.w, prompt.data() + written, prompt.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) written = prompt.size();  // reader gone
      } else {
        written = prompt.size();
      }
      if (written >= prompt.size()) CloseFd(in.w);
    }
    if (err_slot >= 0 && p[err_slot].revents && !ReadOnce(err.r, stderr_text, kStderrKeep)) CloseFd(err.r);
    if (p[0].revents) {
      const size_t before = pending.size();
      const bool open = ReadOnce(out.r, pending);
      if (discarding) {
        if (pending.size() > before) idle_deadline = Clock::now() + idle_limit_;
        pending.clear();
      } else if (!take_lines(!open)) {
        break;  // login prompt: the agent is already killed
      }
      if (!open) out_open = false;
    }
  }
  CloseFd(in.w);

  // Phase 2: the agent's end. The caller's context and the idle limit still
  // hold, also after a login error, and both streams are drained so the
  // agent never blocks on them.
  while (!Exited(pid)) {
    if (!stopped) {
      if (turn_ctx.Done()) {
        on_cancel("Select Case");
      } else if (Clock::now() >= idle_deadline) {
        on_idle();
      }
    }
    pollfd p[2];
    int n = 0;
    if (out.r >= 0) p[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) p[n++] = {err.r, POLLIN, 0};
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kTick).count() / 5));
      continue;
    }
    if (::poll(p, n, static_cast<int>(kTick.count() / 5)) > 0) {
      for (int i = 0; i < n; ++i) {
        if (!p[i].revents) continue;
        if (p[i].fd == out.r) {
          std::string drop;
          if (!ReadOnce(out.r, drop)) CloseFd(out.r);
          if (!drop.empty()) idle_deadline = Clock::now() + idle_limit_;
        } else if (!ReadOnce(err.r, stderr_text, kStderrKeep)) {
          CloseFd(err.r);
        }
      }
    }
  }
  auto status = proc.Wait();
  reaped = true;
  // Standard error to its end now that the agent is gone, within a bound.
  const auto drain_until = Clock::now() + kStderrDrain;
  while (err.r >= 0 && Clock::now() < drain_until) {
    pollfd p{err.r, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && !ReadOnce(err.r, stderr_text, kStderrKeep)) CloseFd(err.r);
  }

  lk.lock();
  end_turn_locked();
  turn_ctx.Cancel();

  CommandResult result{content, raw, std::nullopt};
  if (stopped) {
    utils::Logf("%s Canceled/timed out, total %d lines read", P, line_count);
    if (ctx.Done()) {
      if (live()) ++session->TurnCount;
      result.Error = NewAIError(ErrorCode::kCanceled, "Operation canceled", ctx.Err());
    } else if (idle) {
      result.Error = NewAIError(ErrorCode::kIdleTimeout,
                                utils::Format("AI generation idle timeout (%v no output)", idle_limit_));
    } else {
      result.Error = NewAIError(ErrorCode::kCanceled, "Process interrupted by new session");
    }
    return result;
  }
  if (login) {
    if (codex) login_window = launchAuthWindow();
    result.Content = login_window ? agent_.login_detected_message : NoLoginWindowMessage(agent_);
    result.Error = NewAIError(ErrorCode::kAuthRequired, "Authentication required");
    return result;
  }
  const bool failed = !status || !status->Success();
  if (failed) {
    const utils::Error exit_err = status ? utils::Error(status->Text()) : status.error();
    const std::string detail = codex && !codex_last_error.empty() ? codex_last_error : stderr_text;
    result.Error = NewAIError(ErrorCode::kProcessFailed, "Process execution failed",
                              utils::Errorf("%w. Stderr: %s", exit_err, detail));
    return result;
  }
  if (live()) {
    ++session->TurnCount;
    if (agent_.kind == AgentKind::kClaude) utils::Logf("%s Completed, TurnCount updated to %d", P, session->TurnCount);
  }
  if (result.Content.empty()) result.Content = result_text;
  return result;
}

}  // namespace aicmd
