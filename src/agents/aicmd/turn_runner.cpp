// One chat turn: the agent runs as a child of its own session, the prompt
// goes to its standard input and its JSON lines are read as they come. One
// poll loop on the caller's thread writes the prompt, reads both output
// streams and watches the caller's context and the idle limit, so a turn
// never depends on a helper thread to end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/aicmd/persistent_provider.h"
#include "agents/aicmd/pipe_read.h"
#include "agents/aicmd/stream_parsers.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "core/secrets/redact.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/cmdutil/sigpipe_guard.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace aicmd {
namespace {

using aicmd::CommandResult;
using aicmd::ErrorCode;
using aicmd::NewAIError;
using aicmd::SendFailure;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTick{50};
// Standard error is only needed for the failure text: keep its end.
constexpr size_t kStderrKeep = 64u << 10;
// What a failed turn quotes of the error the agent reported.
constexpr size_t kReportedErrorKeep = 4u << 10;
// How long standard error may still take once the agent has exited (a
// grandchild can hold it open).
constexpr auto kStderrDrain = std::chrono::seconds(2);

}  // namespace

// A member of the turn, so not in the file's anonymous namespace.
struct TurnPipe {
  int r = -1, w = -1;
  ~TurnPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Lines of JSON answers are never read as login prompts: an answer may
// quote a prompt's words.
bool IsJsonObjectLine(std::string_view line) {
  line = utils::TrimView(line);
  if (line.empty() || line.front() != '{') return false;
  auto doc = utils::ParseJson(line);
  return doc && doc->is_object();
}

}  // namespace

// One run of the agent: its child, the pipes, and what its output said so
// far. Every way out, a throwing handler's too, ends the agent's tree and
// reaps it; the normal way has done so already.
class PersistentProvider::Turn {
 public:
  Turn(PersistentProvider& provider, const std::string& prefix, std::unique_lock<std::mutex>& lk,
       std::shared_ptr<aicmd::Session> session, const aicmd::Context& turn_ctx, const StreamHandler& handler)
      : self_(provider),
        agent_(provider.agent_),
        prefix_(prefix),
        lk_(lk),
        session_(std::move(session)),
        turn_ctx_(turn_ctx),
        handler_(handler) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (reaped_) return;
    (void)cmdutil::KillProcessTree(pid_);
    ::kill(pid_, SIGKILL);
    (void)proc_->Wait();
    if (!lk_.owns_lock()) lk_.lock();
    EndTurnLocked();
    turn_ctx_.Cancel();
  }

  // How the agent signs in for this turn: a refusal of the user's own key
  // is never answered with login advice.
  void SetAuth(agentconfig::AgentAuth auth) { auth_ = std::move(auth); }
  // Said after a failed turn's reasons: what in the user's set-up may stop
  // the agent, as far as the session can tell.
  void SetFailureHint(std::string hint) { failure_hint_ = std::move(hint); }

  // Whether this turn's session is still the live record; writes go only there.
  bool Live() const { return self_.session_ == session_; }
  void EndTurnLocked() {
    if (Live()) self_.current_cancel_.reset();
  }

  // Starts the agent with its three pipes; `env`: "KEY=value" added to
  // its environment.
  utils::Result<void> Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
      return utils::Fail(utils::Errorf("Failed to get stdin pipe: %w", utils::Error::FromErrno("pipe", errno)));
    in_.r = fds[0], in_.w = fds[1];
    if (::pipe2(fds, O_CLOEXEC) < 0)
      return utils::Fail(utils::Errorf("Failed to get stdout pipe: %w", utils::Error::FromErrno("pipe", errno)));
    out_.r = fds[0], out_.w = fds[1];
    if (::pipe2(fds, O_CLOEXEC) < 0)
      return utils::Fail(utils::Errorf("Failed to get stderr pipe: %w", utils::Error::FromErrno("pipe", errno)));
    err_.r = fds[0], err_.w = fds[1];

    cmdutil::Command cmd;
    cmd.path = self_.executable_path_;
    cmd.args = args;
    cmd.dir = self_.working_dir_;
    if (!env.empty()) cmd.env = cmdutil::EnvironWith(env);
    cmd.stdin_fd = in_.r;
    cmd.stdout_fd = out_.w;
    cmd.stderr_fd = err_.w;
    cmdutil::ConfigureCommand(cmd);
    auto started = cmdutil::Start(cmd);
    CloseFd(in_.r);
    CloseFd(out_.w);
    CloseFd(err_.w);
    if (!started) return utils::Fail(utils::Errorf("Failed to start command: %w", started.error()));
    proc_ = *started;
    pid_ = proc_->pid();
    reaped_ = false;
    for (int fd : {in_.w, out_.r, err_.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    idle_deadline_ = Clock::now() + self_.idle_limit_;
    sigpipe_.emplace();
    return {};
  }

  // Phase 1: the prompt goes in, lines come out, until the output ends or
  // the turn is stopped.
  void Exchange(const std::string& prompt) {
    size_t written = 0;
    bool out_open = true;
    while (out_open) {
      if (turn_ctx_.Done()) {
        OnCancel("Priority Check");
        break;
      }
      const auto now = Clock::now();
      if (now >= idle_deadline_) {
        OnIdle();
        break;
      }
      pollfd p[3];
      int n = 0;
      p[n++] = {out_.r, POLLIN, 0};
      const int err_slot = err_.r >= 0 ? n : -1;
      if (err_.r >= 0) p[n++] = {err_.r, POLLIN, 0};
      const int in_slot = in_.w >= 0 ? n : -1;
      if (in_.w >= 0) p[n++] = {in_.w, POLLOUT, 0};
      const auto wait = std::min<Clock::duration>(kTick, idle_deadline_ - now);
      const int ready =
          ::poll(p, n, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (in_slot >= 0 && p[in_slot].revents) WritePrompt(prompt, p[in_slot].revents, written);
      if (err_slot >= 0 && p[err_slot].revents && !ReadOnce(err_.r, stderr_text_, kStderrKeep)) CloseFd(err_.r);
      if (p[0].revents) {
        const bool open = ReadOnce(out_.r, pending_, 0, self_.output_read_);
        if (!TakeLines(!open)) break;  // login prompt or too much output: the agent is already killed
        if (!open) out_open = false;
      }
    }
    CloseFd(in_.w);
  }

  // Phase 2: the agent's end. The caller's context and the idle limit still
  // hold, also after a login error, and both streams are drained so the
  // agent never blocks on them.
  void AwaitExit() {
    while (!proc_->Exited()) {
      if (!stopped_) {
        if (turn_ctx_.Done()) {
          OnCancel("Select Case");
        } else if (Clock::now() >= idle_deadline_) {
          OnIdle();
        }
      }
      pollfd p[2];
      int n = 0;
      if (out_.r >= 0) p[n++] = {out_.r, POLLIN, 0};
      if (err_.r >= 0) p[n++] = {err_.r, POLLIN, 0};
      if (n == 0) {
        ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kTick).count() / 5));
        continue;
      }
      if (::poll(p, n, static_cast<int>(kTick.count() / 5)) > 0) {
        for (int i = 0; i < n; ++i) {
          if (!p[i].revents) continue;
          if (p[i].fd == out_.r) {
            std::string drop;
            if (!ReadOnce(out_.r, drop, 0, self_.output_read_)) CloseFd(out_.r);
            if (!drop.empty()) idle_deadline_ = Clock::now() + self_.idle_limit_;
          } else if (!ReadOnce(err_.r, stderr_text_, kStderrKeep)) {
            CloseFd(err_.r);
          }
        }
      }
    }
    status_ = proc_->Wait();
    reaped_ = true;
    // Standard error to its end now that the agent is gone, within a bound.
    const auto drain_until = Clock::now() + kStderrDrain;
    while (err_.r >= 0 && Clock::now() < drain_until) {
      pollfd p{err_.r, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && !ReadOnce(err_.r, stderr_text_, kStderrKeep)) CloseFd(err_.r);
    }
  }

  // The turn's answer, or why it has none; mu_ held.
  CommandResult Result(const aicmd::Context& ctx) {
    CommandResult result{content_, raw_, std::nullopt};
    if (stopped_) {
      utils::Logf("%s Canceled/timed out, total %d lines read", prefix_, line_count_);
      result.error = StoppedError(ctx);
    } else if (overflow_) {
      result.error = NewAIError(ErrorCode::kProcessFailed,
                                utils::Format("Agent output larger than %d bytes", self_.output_limit_));
    } else if (line_overflow_) {
      result.error = NewAIError(ErrorCode::kProcessFailed,
                                utils::Format("Agent output line longer than %d bytes", agent_.max_line));
    } else if (login_ || AgentAsksLogin()) {
      result.content = LoginAnswer();
      result.error = NewAIError(ErrorCode::kAuthRequired, "Authentication required");
    } else if (!status_ || !status_->Success()) {
      const utils::Error exit_err = status_ ? utils::Error(status_->Text()) : status_.error();
      const std::string reasons = Reasons(StderrPart::kWhole);
      result.error = NewAIError(ErrorCode::kProcessFailed, "Process execution failed",
                                utils::Errorf("%w. %s", exit_err, reasons.empty() ? "Stderr: " : reasons));
    } else if (const std::string failed = FailedAnswer(); !failed.empty()) {
      // The agent's exit says success, its words say the model refused.
      result.error = NewAIError(ErrorCode::kProcessFailed, "Model request failed",
                                utils::Error(Masked(agent_.label + " reported: " + Quoted(failed))));
    } else {
      if (Live()) {
        ++session_->turn_count;
        if (agent_.log_turn_start) utils::Logf("%s Completed, TurnCount updated to %d", prefix_, session_->turn_count);
      }
      if (result.content.empty()) result.content = result_text_;
    }
    return result;
  }

 private:
  static std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
  static std::string Masked(std::string_view text) { return secrets::RedactSecrets(text); }

  void WritePrompt(const std::string& prompt, short revents, size_t& written) {
    if (revents & POLLOUT) {
      const ssize_t w = ::write(in_.w, prompt.data() + written, prompt.size() - written);
      if (w > 0)
        written += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR)
        written = prompt.size();  // reader gone
    } else {
      written = prompt.size();
    }
    if (written >= prompt.size()) CloseFd(in_.w);
  }

  // A turn the caller, the idle limit or the session ended; the first two
  // carry the agent's last word, which often says why it went silent.
  aicmd::AIError StoppedError(const aicmd::Context& ctx) {
    const std::string reasons = Reasons(StderrPart::kLastError);
    if (ctx.Done()) {
      if (Live()) ++session_->turn_count;
      return NewAIError(ErrorCode::kCanceled, "Operation canceled",
                        reasons.empty() ? ctx.Err() : utils::Errorf("%w. %s", ctx.Err(), reasons));
    }
    if (idle_) {
      return NewAIError(ErrorCode::kIdleTimeout,
                        utils::Format("AI generation idle timeout (%v no output)", self_.idle_limit_),
                        reasons.empty() ? std::nullopt : std::optional(utils::Error(reasons)));
    }
    if (!Live()) return NewAIError(ErrorCode::kCanceled, "Session closed");
    return NewAIError(ErrorCode::kCanceled, "Process interrupted by new session");
  }

  // What the agent itself said went wrong, each part under where it came
  // from, masked: the error its output reported, then its standard error
  // (whole, or its last error line), then the session's hint.
  enum class StderrPart { kWhole, kLastError };
  std::string Reasons(StderrPart part) const {
    std::vector<std::string> parts;
    if (!reported_.empty()) parts.push_back(agent_.label + " reported: " + Quoted(reported_));
    if (reported_.empty() || !agent_.reported_error_replaces_stderr) {
      if (part == StderrPart::kWhole && !stderr_text_.empty()) {
        parts.push_back("Stderr: " + stderr_text_);
      } else if (part == StderrPart::kLastError) {
        if (const std::string line = LastErrorLine(stderr_text_); !line.empty())
          parts.push_back("Stderr: " + Quoted(line));
      }
    }
    if (!failure_hint_.empty()) parts.push_back(failure_hint_);
    std::string out;
    for (const auto& p : parts) out += (out.empty() || out.ends_with('\n') ? "" : ". ") + p;
    return Masked(out);
  }

  // The agent's own verdict that a login is the fix: it said so in an
  // error, or ended with its status for it; never for the user's own key.
  bool AgentAsksLogin() const {
    if (auth_.own_key) return false;
    if (asked_login_) return true;
    if (!status_ || status_->Success()) return false;
    if (agent_.login_exit_status >= 0 && status_->code == agent_.login_exit_status) return true;
    return agent_.asks_login && agent_.asks_login(LastErrorLine(stderr_text_));
  }

  // The login answer: the window's or the command to run, and the agent's
  // own words when it gave the verdict.
  std::string LoginAnswer() {
    if (!login_) login_window_ = self_.LaunchAuthWindow();
    std::string answer = login_window_ ? agent_.login_detected_message : NoLoginWindowMessage(agent_);
    if (login_) return answer;
    const std::string said = reported_.empty() ? LastErrorLine(stderr_text_) : reported_;
    if (!said.empty()) answer += "\n\n" + agent_.label + " said: " + Masked(Quoted(said));
    return answer;
  }

  // A successful run whose result says it failed, or whose answer is the
  // agent's report of a refused model request: that text.
  std::string FailedAnswer() const {
    if (failed_result_) return reported_;
    const std::string& answer = content_.empty() ? result_text_ : content_;
    const std::string_view trimmed = utils::TrimView(answer);
    if (!agent_.failed_answer_prefix.empty() && trimmed.starts_with(agent_.failed_answer_prefix))
      return Bounded(std::string(trimmed));
    return {};
  }

  static std::string Bounded(std::string text) {
    if (text.size() <= kReportedErrorKeep) return text;
    return utils::ValidUtf8(std::string_view(text).substr(0, kReportedErrorKeep)) + "...";
  }

  void KillTree(std::string_view failure_log) {
    if (auto k = cmdutil::KillProcessTree(pid_); !k) utils::Logf("%s %s: %v", prefix_, failure_log, k.error());
    ::kill(pid_, SIGKILL);
  }
  void OnCancel(std::string_view where) {
    utils::Logf("%s ========== CONTEXT CANCELED (%s) ==========", prefix_, where);
    utils::Logf("%s Context error: %v", prefix_, turn_ctx_.Err());
    utils::Logf(where == "Priority Check" ? "%s Killing process tree for PID: %d" : "%s Process PID: %d", prefix_,
                pid_);
    KillTree("KillProcessTree failed");
    stopped_ = true;
  }
  void OnIdle() {
    utils::Logf("%s Idle timeout (%v), killing process tree (PID: %d)", prefix_, self_.idle_limit_, pid_);
    KillTree("Failed to kill process tree");
    stopped_ = idle_ = true;
  }

  // One output line; false when the turn must stop reading (a login prompt).
  bool OnLine(std::string line) {
    // What is kept of a turn is bounded: an agent that goes on past the
    // limit is ended (content_ and result_text_ only take from lines).
    if (raw_.size() + line.size() + 1 > self_.output_limit_) {
      utils::Logf("%s Output larger than %d bytes, killing process tree (PID: %d)", prefix_, self_.output_limit_, pid_);
      KillTree("KillProcessTree failed");
      overflow_ = true;
      return false;
    }
    raw_ += line;
    raw_ += '\n';
    idle_deadline_ = Clock::now() + self_.idle_limit_;
    ++line_count_;
    NoteReportedError(line);
    // Lines of JSON answers are never read as login prompts: an answer may
    // quote a prompt's words.
    if (!agent_.login_markers.empty() && !IsJsonObjectLine(line) &&
        std::any_of(agent_.login_markers.begin(), agent_.login_markers.end(),
                    [&](const std::string& m) { return line.find(m) != std::string::npos; })) {
      utils::Logf("%s Detected authentication required", prefix_);
      // The whole tree: once the agent alone is dead its children can no
      // longer be found under it.
      KillTree("KillProcessTree failed");
      login_window_ = self_.LaunchAuthWindow();
      login_ = true;
      return false;
    }
    if (agent_.system_lines) NoteSystemLine(line, *agent_.system_lines);
    auto read = agent_.read_line(line);
    if (!read) {
      if (agent_.log_parse_errors) utils::Logf("%s Failed to parse line %d: %v", prefix_, line_count_, read.error());
      return true;
    }
    if (!read->thread_id.empty()) NoteThreadID(read->thread_id);
    if (read->text.empty()) return true;
    if (agent_.hold_result_text && HasTypeMarker(line, "result")) {
      result_text_ = std::move(read->text);
      return true;
    }
    content_ += read->text;
    if (handler_) handler_(read->text);
    return true;
  }

  void NoteReportedError(std::string_view line) {
    auto reported = ReportedError(line);
    if (!reported) return;
    reported_ = Bounded(std::move(reported->message));
    failed_result_ = failed_result_ || reported->failed_result;
    if (agent_.asks_login && agent_.asks_login(reported_)) asked_login_ = true;
  }

  void NoteSystemLine(std::string_view line, RecordFormat format) {
    auto report = ReadSystemLine(line, format);
    if (!report) return;
    std::lock_guard g(self_.mu_);
    if (!Live()) return;
    if (report->tools) session_->tools = std::move(report->tools);
    if (report->mcp_servers) session_->mcp_servers = std::move(report->mcp_servers);
  }

  void NoteThreadID(const std::string& id) {
    // The id goes on the next turn's command line: one that reads as an
    // option is never taken.
    if (id.front() == '-') {
      utils::Logf("%s Ignoring thread id that reads as an option: %q", prefix_, id);
      return;
    }
    std::lock_guard g(self_.mu_);
    if (Live()) session_->id = id;
  }

  // A line past the bound ends the turn as a failure: what follows it
  // can't be read, and an answer without it would pass for a whole one.
  bool LineTooLong() {
    utils::Logf("%s Scanner error: %v", prefix_, "line too long");
    KillTree("KillProcessTree failed");
    line_overflow_ = true;
    pending_.clear();
    return false;
  }

  // Splits what came into lines; false when reading must stop.
  bool TakeLines(bool at_end) {
    const size_t max_line = agent_.max_line;
    size_t start = 0;
    for (;;) {
      const size_t nl = pending_.find('\n', std::max(start, scanned_));
      if (nl == std::string::npos) break;
      if (turn_ctx_.Done()) {
        pending_.erase(0, start);
        scanned_ = 0;
        return true;  // the loop's own check ends the turn
      }
      std::string line = pending_.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_line) return LineTooLong();
      if (!OnLine(std::move(line))) {
        pending_.clear();
        return false;
      }
    }
    pending_.erase(0, start);
    // A long line comes in many reads: what was searched is not searched again.
    scanned_ = pending_.size();
    if (pending_.size() > max_line) return LineTooLong();
    if (at_end && !pending_.empty()) {
      std::string last = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      if (!last.empty() && last.back() == '\r') last.pop_back();
      return OnLine(std::move(last));
    }
    return true;
  }

  PersistentProvider& self_;
  const AgentRow& agent_;
  const std::string& prefix_;
  std::unique_lock<std::mutex>& lk_;
  const std::shared_ptr<aicmd::Session> session_;
  const aicmd::Context& turn_ctx_;
  const StreamHandler& handler_;
  agentconfig::AgentAuth auth_;

  TurnPipe in_, out_, err_;
  std::optional<cmdutil::Process> proc_;
  pid_t pid_ = -1;
  bool reaped_ = true;  // nothing to reap until the agent starts
  utils::Result<cmdutil::ExitStatus> status_ = utils::Fail("not waited for");
  std::optional<cmdutil::SigpipeGuard> sigpipe_;

  std::string raw_, content_, result_text_, pending_, stderr_text_;
  std::string reported_;  // the last error the agent's output reported
  size_t scanned_ = 0;    // bytes of pending_ known to hold no line end
  int line_count_ = 0;
  bool stopped_ = false, idle_ = false, login_ = false, login_window_ = false, overflow_ = false,
       line_overflow_ = false;
  bool failed_result_ = false;  // a result line said the turn failed
  bool asked_login_ = false;    // an error the agent reported asked for a login
  Clock::time_point idle_deadline_;
  std::string failure_hint_;
};

std::vector<std::string> PersistentProvider::TurnArgs(const aicmd::Session& s,
                                                      const agentconfig::AgentAuth& auth) const {
  std::vector<std::string> args =
      s.turn_count > 0 && !agent_.later_args.empty() ? agent_.later_args : agent_.first_args;
  for (auto& a : args)
    if (a == "{session}") a = s.id;
  if (agent_.auth_type_flag && !auth.type.empty()) {
    const auto at = args.begin() + static_cast<std::ptrdiff_t>(std::min(agent_.first_args.size(), args.size()));
    args.insert(at, {agent_.auth_type_flag, auth.type});
  }
  return args;
}

SendResult PersistentProvider::Send(const aicmd::Context& ctx, const std::string& prompt, const StreamHandler& handler,
                                    bool new_session) {
  const std::string P = Prefix("Send");
  std::unique_lock lk(mu_);
  if (!started_) return std::unexpected(SendFailure{NewAIError(ErrorCode::kProcessFailed, agent_.not_started)});
  if (new_session) {
    if (current_cancel_) {
      utils::Logf("%s New session requested, killing running process...", P);
      current_cancel_->Cancel();
    }
    session_->turn_count = 0;
    if (agent_.new_session_renews_id) session_->id = NewSessionID();
    utils::Log(agent_.new_session_log);
  }
  lk.unlock();

  std::unique_lock turn_lock(exec_mu_);
  lk.lock();
  // The session may have been closed while this turn waited.
  if (!started_ || !session_)
    return std::unexpected(SendFailure{NewAIError(ErrorCode::kProcessFailed, agent_.not_started)});
  const std::shared_ptr<aicmd::Session> session = session_;
  if (new_session) session->turn_count = 0;
  const aicmd::Context turn_ctx = ctx.WithCancel();
  current_cancel_ = turn_ctx;
  Turn turn(*this, P, lk, session, turn_ctx, handler);

  agentconfig::AgentAuth auth = agent_.find_auth(working_dir_);
  if (!auth.usable) {
    utils::Log(agent_.no_auth_log);
    utils::Logf("%s Token expired or missing, actively popping up authentication window", P);
    const bool window = LaunchAuthWindow();
    turn.EndTurnLocked();
    lk.unlock();
    turn_ctx.Cancel();
    return CommandResult{window ? agent_.login_file_message : NoLoginWindowMessage(agent_), "",
                         NewAIError(ErrorCode::kAuthRequired, "Authentication required")};
  }
  utils::Logf("[%s Auth] Auth type %s, from %s", agent_.label, auth.type.empty() ? "of its own" : auth.type,
              auth.source);
  std::vector<std::string> args = TurnArgs(*session, auth);
  const int turn_count = session->turn_count;
  lk.unlock();
  if (agent_.log_turn_start)
    utils::Logf("%s Starting to send message, TurnCount=%d, input length=%d", P, turn_count, prompt.size());

  const TurnSetup setup = agent_.prepare_turn ? agent_.prepare_turn(working_dir_, P) : TurnSetup{};
  args.insert(args.end() - (!args.empty() && args.back() == "-" ? 1 : 0), setup.args.begin(), setup.args.end());
  turn.SetAuth(std::move(auth));
  turn.SetFailureHint(setup.failure_hint);
  if (auto started = turn.Start(args, setup.env); !started) {
    lk.lock();
    turn.EndTurnLocked();
    lk.unlock();
    turn_ctx.Cancel();
    return std::unexpected(SendFailure{started.error()});
  }
  turn.Exchange(prompt);
  turn.AwaitExit();
  // The agent may have rewritten its own files with the umask's mode.
  agentconfig::KeepAgentFilesPrivate(agent_.name, working_dir_);

  lk.lock();
  turn.EndTurnLocked();
  turn_ctx.Cancel();
  return turn.Result(ctx);
}

}  // namespace aicmd
