/*
 * Runs a server as a child process and exchanges JSON messages with it, one per line, over pipes.
 * Launch makes the pipes and one thread, whose Run starts the child, reads its output until that
 * ends and then waits for its exit. Start only lets that thread begin reading stdout, so the
 * handlers have to be set before it; stderr is read from the beginning. Send writes on the
 * caller's thread under `write_mu_`, while `mu_` guards the launch result, the start flag and the
 * stderr tail. Close ends the process tree, joins the thread and only then reaps the child.
 */
#include "mcpclient/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/cmdutil/sigpipe_guard.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace mcpclient {

namespace {

constexpr size_t kStderrTail = 4096;
// A line this long without a newline is not an MCP message.

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // -1 marks it closed, so after a failed Launch the destructor's Close can pass over the same
  // fields without closing a number that is in use elsewhere by then.
  fd = -1;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string ExitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return utils::Format("exit status %d", info.si_status);
  cmdutil::ExitStatus st;
  st.signal = info.si_status;
  return st.Text();
}

}  // namespace

utils::Result<std::unique_ptr<StdioTransport>> StdioTransport::Launch(const StdioOptions& opts) {
  if (opts.command.empty()) return utils::Fail("stdio transport: no command");
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these ends out of other programs started meanwhile; a stray copy of a write
  // end would hold back the end of file.
  if (::pipe2(in, O_CLOEXEC) < 0) return utils::Fail(utils::Error::FromErrno("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return utils::Fail(utils::Error::FromErrno("pipe", e));
  }
  if (::pipe2(err, O_CLOEXEC) < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return utils::Fail(utils::Error::FromErrno("pipe", e));
  }
  std::unique_ptr<StdioTransport> t(new StdioTransport());
  t->stdin_fd_ = in[1];
  t->stdout_fd_ = out[0];
  t->stderr_fd_ = err[0];
  for (int fd : {in[1], out[0], err[0]}) SetNonBlocking(fd);

  std::array<int, 3> child{in[0], out[1], err[1]};
  StdioTransport* self = t.get();
  auto thread = utils::StartThread("mcp-stdio", [self, opts, child]() mutable { self->Run(opts, child.data()); });
  if (!thread) {
    for (int fd : child) ::close(fd);
    CloseFd(t->stdin_fd_);
    CloseFd(t->stdout_fd_);
    CloseFd(t->stderr_fd_);
    return utils::Fail(utils::Errorf("stdio transport: %w", thread.error()));
  }
  t->thread_ = std::move(*thread);

  std::unique_lock lk(t->mu_);
  t->cv_.wait(lk, [&] { return t->launched_; });
  if (t->launch_error_) {
    utils::Error e = *t->launch_error_;
    lk.unlock();
    t->thread_.join();
    CloseFd(t->stdin_fd_);
    CloseFd(t->stdout_fd_);
    CloseFd(t->stderr_fd_);
    return utils::Fail(e);
  }
  return t;
}

StdioTransport::~StdioTransport() { Close(); }

void StdioTransport::SetHandlers(MessageHandler on_message, ClosedHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
}

void StdioTransport::Run(StdioOptions opts, int child_fds[3]) {
  cmdutil::Command cmd;
  cmd.path = opts.command;
  cmd.args = std::move(opts.args);
  cmd.env = std::move(opts.env);
  cmd.dir = std::move(opts.dir);
  cmd.stdin_fd = child_fds[0];
  cmd.stdout_fd = child_fds[1];
  cmd.stderr_fd = child_fds[2];
  cmd.grouping = cmdutil::Grouping::kNewProcessGroup;
  // A Linux parent-death signal follows the thread that started the child, not the whole process,
  // so this thread has to last as long as the server.
  cmd.parent_death = cmdutil::ParentDeath::kKill;
  auto proc = cmdutil::Start(cmd);
  // As long as this process held the write end of stdout, ReadLoop would never see its end of
  // file.
  for (int i = 0; i < 3; ++i) ::close(child_fds[i]);
  {
    std::lock_guard lk(mu_);
    launched_ = true;
    if (!proc)
      launch_error_ = proc.error();
    else
      pid_ = proc->pid();
  }
  cv_.notify_all();
  if (!proc) return;

  ReadLoop();

  // Wait for the end without reaping, so the pid and its group stay ours
  // until Close has ended the whole tree.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (on_closed_) {
    std::string tail = StderrTail();
    // A server that exits with 1 after writing "bad option" to stderr gives "server process
    // exited: exit status 1: bad option".
    std::string text = "server process exited: " + ExitText(info);
    if (closing_)
      text = "transport closed";
    else if (!tail.empty())
      text += ": " + tail;
    on_closed_(utils::Error(text));
  }
}

void StdioTransport::ReadLoop() {
  std::string pending;
  bool err_open = true;
  char buf[65536];
  while (!closing_) {
    bool started;
    {
      std::lock_guard lk(mu_);
      started = started_;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int out_idx = -1, err_idx = -1;
    if (started) {
      fds[n] = {stdout_fd_, POLLIN, 0};
      out_idx = static_cast<int>(n++);
    }
    if (err_open) {
      fds[n] = {stderr_fd_, POLLIN, 0};
      err_idx = static_cast<int>(n++);
    }
    // Start doesn't wake poll, so until then the shorter 10 ms timeout is what notices the flag;
    // with no descriptor in the set, poll is just that pause.
    int r = ::poll(fds, n, started ? 100 : 10);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;

    if (err_idx >= 0 && fds[err_idx].revents) {
      ssize_t got = ::read(stderr_fd_, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard lk(mu_);
        stderr_tail_.append(buf, static_cast<size_t>(got));
        // With 4000 bytes held and 500 more read, the oldest 404 go and 4096 stay.
        if (stderr_tail_.size() > kStderrTail) stderr_tail_.erase(0, stderr_tail_.size() - kStderrTail);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A closed pipe stays ready for poll, so leaving it in the set would make the loop spin.
        err_open = false;
      }
    }
    if (out_idx >= 0 && fds[out_idx].revents) {
      ssize_t got = ::read(stdout_fd_, buf, sizeof buf);
      if (got == 0) return;
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      pending.append(buf, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (utils::IsBlank(line)) continue;
        auto msg = utils::ParseJson(line);
        if (!msg) {
          utils::Logf("[MCPClient] ignoring a line that is not JSON from %d: %v", pid_, msg.error());
          continue;
        }
        if (on_message_) on_message_(*msg);
      }
      // Of `{"a":1}`, a newline and `{"b"`, the first 8 bytes go and `{"b"` waits for the next
      // read; the limit below thus measures only an unfinished line.
      pending.erase(0, start);
      if (pending.size() > kMaxMessageBytes) {
        utils::Logf("[MCPClient] server %d wrote an endless line; closing", pid_);
        return;
      }
    }
  }
}

std::string StdioTransport::StderrTail() {
  std::lock_guard lk(mu_);
  std::string t = stderr_tail_;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

utils::Result<void> StdioTransport::Start(const Context&) {
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  cv_.notify_all();
  return {};
}

utils::Result<void> StdioTransport::Send(const utils::Json& message, const Context& ctx) {
  std::string line = utils::DumpJson(message, utils::DumpOptions{-1, false});
  line += '\n';
  // Held for the whole message, so that two messages written in pieces can't mix.
  std::lock_guard lk(write_mu_);
  if (stdin_fd_ < 0 || closing_) return utils::Fail("transport closed");
  cmdutil::SigpipeGuard guard;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(stdin_fd_, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return utils::Fail(utils::Error::FromErrno("write to server", errno));
    // The server isn't reading; wait for room, within the caller's time.
    if (ctx.Done()) return utils::Fail(ctx.Err());
    // Close needs `write_mu_` to go on, so a write stuck on a full pipe has to notice it here,
    // about 50 ms later at most.
    if (closing_) return utils::Fail("transport closed");
    pollfd p{stdin_fd_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return {};
}

void StdioTransport::Close() {
  if (closing_.exchange(true)) return;
  cv_.notify_all();
  {
    std::lock_guard lk(write_mu_);
    CloseFd(stdin_fd_);
  }
  // Has to come before the join, as the thread may sit in waitid until the server has exited. The
  // child isn't reaped yet, so its pid can't have passed to another process.
  if (pid_ > 0) (void)cmdutil::KillProcessTree(pid_);
  if (thread_.joinable()) thread_.join();
  if (pid_ > 0 && !reaped_) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // ReadLoop polls and reads these two, so they stay open until its thread is joined.
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

}  // namespace mcpclient
