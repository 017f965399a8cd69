#include "utils/cmdutil/command.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "utils/format.h"
#include "utils/fs.h"
#include "utils/text.h"
#include "utils/thread_start.h"

extern char** environ;

namespace cmdutil {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void ReportAndExit(int err_fd, int err) {
  while (::write(err_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Only async-signal-safe calls from here on: the parent may have other
// threads holding locks that the forked copy would never see released.
[[noreturn]] void ExecChild(const Command& cmd, const char* path, char* const* argv, char* const* envp, int fds[3],
                            int* pass, size_t pass_count, pid_t parent, int err_fd) {
  const int first_free = 3 + static_cast<int>(pass_count);
  // The error pipe must outlive the places the passed descriptors take.
  if (err_fd < first_free) {
    const int moved = ::fcntl(err_fd, F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) ReportAndExit(err_fd, errno);
    err_fd = moved;
  }
  auto fail = [err_fd](int err) { ReportAndExit(err_fd, err); };

  ResetSignals();

  if (cmd.grouping == Grouping::kNewSession) {
    if (::setsid() < 0) fail(errno);
  } else if (::setpgid(0, 0) < 0) {
    fail(errno);
  }

  if (cmd.parent_death == ParentDeath::kKill) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail(errno);
    // The parent may have gone before the request took hold.
    if (::getppid() != parent) ::_exit(127);
  }

  // Passed descriptors go above every place they are to take, so that no
  // dup2 below clobbers one still to be placed.
  for (size_t i = 0; i < pass_count; ++i) {
    pass[i] = ::fcntl(pass[i], F_DUPFD_CLOEXEC, first_free);
    if (pass[i] < 0) fail(errno);
  }
  // A source below 3 that belongs elsewhere would be clobbered by an
  // earlier dup2; move it out of the way first.
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 3 && fds[i] != i) {
      fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) fail(errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(fds[i], i) < 0) {
      fail(errno);
    }
  }

  if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) < 0) fail(errno);
  // The program gets the umask the user started us with, not our own.
  if (const int mask = utils::StartUmask(); mask >= 0) ::umask(static_cast<mode_t>(mask));
  for (size_t i = 0; i < pass_count; ++i)
    if (::dup2(pass[i], 3 + static_cast<int>(i)) < 0) fail(errno);
  // Nothing else of ours leaks into the program (lock files, sockets).
  ::close_range(static_cast<unsigned>(first_free), ~0U, CLOSE_RANGE_CLOEXEC);

  ::execve(path, argv, envp);
  ReportAndExit(err_fd, errno);
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return utils::Format("exit status %d", code);
  return "signal: " + SignalName(signal);
}

std::string SignalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = utils::Lower(name[0]);
  return name;
}

utils::Result<ExitStatus> Process::Wait() {
  if (pid_ <= 0) return utils::Fail("wait: process not started");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return utils::Fail(utils::Error::FromErrno(utils::Format("wait %d", pid_), errno));
  }
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

utils::Result<void> Process::ReapInBackground() const {
  return utils::StartDetached("reap", [p = *this]() mutable { (void)p.Wait(); });
}

utils::Result<void> Process::AwaitExit() {
  if (pid_ <= 0) return utils::Fail("wait: process not started");
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno == EINTR) continue;
    return utils::Fail(utils::Error::FromErrno(utils::Format("wait %d", pid_), errno));
  }
}

bool Process::Exited() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

utils::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return utils::Fail("exec: no command", utils::ErrorKind::kNotExist);
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return utils::Fail(utils::Format("exec: %q: not an executable file", name), utils::ErrorKind::kNotExist);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return utils::Fail(utils::Format("exec: %q: executable file not found in $PATH", name), utils::ErrorKind::kNotExist);
}

utils::Result<Process> Start(const Command& cmd) {
  VELK_ASSIGN_OR_RETURN(std::string path, LookPath(cmd.path));

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.path);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s;
  if (cmd.env) {
    env_s = *cmd.env;
  } else {
    for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
  }
  if (cmd.owner == Owner::kUser) env_s.push_back(std::string(kUserProcessEnvVar) + "=1");
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  int null_fd = -1;
  if (cmd.stdin_fd < 0 || cmd.stdout_fd < 0 || cmd.stderr_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return utils::Fail(utils::Error::FromErrno("open /dev/null", errno));
  }
  int fds[3] = {cmd.stdin_fd < 0 ? null_fd : cmd.stdin_fd, cmd.stdout_fd < 0 ? null_fd : cmd.stdout_fd,
                cmd.stderr_fd < 0 ? null_fd : cmd.stderr_fd};

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) {
    int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    return utils::Fail(utils::Error::FromErrno("pipe", err));
  }

  // The child's copy is rewritten in place.
  std::vector<int> pass = cmd.pass_fds;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err_pipe[0]);
    ExecChild(cmd, path.c_str(), argv.data(), envp.data(), fds, pass.data(), pass.size(), parent, err_pipe[1]);
  }
  int fork_err = errno;
  ::close(err_pipe[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return utils::Fail(utils::Error::FromErrno("fork/exec " + path, fork_err));
  }

  // The pipe closes on a successful exec; otherwise it carries the errno.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return utils::Fail(utils::Error::FromErrno("fork/exec " + path, child_err));
  }
  return Process(pid);
}

void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& set) {
  auto name_of = [](std::string_view item) { return item.substr(0, item.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view item(*e);
    bool replaced = false;
    for (const auto& s : set) replaced = replaced || name_of(s) == name_of(item);
    if (!replaced) out.emplace_back(item);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

void ConfigureCommand(Command& cmd) { cmd.grouping = Grouping::kNewSession; }

void ConfigureUserCommand(Command& cmd) {
  ConfigureCommand(cmd);
  cmd.parent_death = ParentDeath::kSurvive;
  cmd.owner = Owner::kUser;
}

}  // namespace cmdutil
