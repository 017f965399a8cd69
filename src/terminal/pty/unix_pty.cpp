// The Linux pseudo terminal: forkpty with the shell as leader of its own
// session and process group. Closing hangs the terminal up, gives the
// shell time to leave, then kills its group and whatever is left of its
// session.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "terminal/pty/pty.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/kernel/process_table.h"
#include "utils/log.h"
#include "utils/thread_start.h"

extern char** environ;

namespace pty {

const utils::Error& ErrEOF() {
  static const utils::Error e("EOF");
  return e;
}

bool IsEOF(const utils::Error& err) { return err.Root().What() == ErrEOF().What(); }

const utils::Error& ErrReadInterrupted() {
  static const utils::Error e("read interrupted");
  return e;
}

bool IsReadInterrupted(const utils::Error& err) { return err.Root().What() == ErrReadInterrupted().What(); }

namespace {

using namespace std::chrono_literals;

constexpr auto kCloseWait = 2000ms;

std::string ErrnoText(int err) { return std::strerror(err); }

// The kernel kills a child with PR_SET_PDEATHSIG when the *thread* that
// forked it ends, and connection threads end long before their shells
// must. So every shell is forked from this one thread, which lives as
// long as the process.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher* launcher = new Launcher();  // never destroyed: its thread runs to the end
    return *launcher;
  }

  utils::Result<void> Run(std::function<void()> job) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    auto done = task->get_future();
    {
      std::lock_guard lock(mu_);
      // Started on first use; a start that failed is tried again next time.
      if (!running_) {
        VELK_TRY(utils::StartDetached("pty-launch", [this] { Serve(); }));
        running_ = true;
      }
      jobs_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    done.get();
    return {};
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  bool running_ = false;  // under mu_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

struct Spawned {
  pid_t pid = -1;
  int master = -1;
};

// What the child reports through the error pipe when it can't run the shell.
struct ChildFailure {
  int stage;  // 1 chdir, 2 exec
  int err;
};

utils::Result<Spawned> Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                             std::uint16_t cols, std::uint16_t rows) {
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env_store.emplace_back(*e);
  // The other end is a terminal emulator of the xterm family.
  env_store.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = program;
  std::vector<std::string> arg_store = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return utils::Fail(utils::Format("创建伪控制台失败: %v", ErrnoText(errno)));

  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  const pid_t parent = ::getpid();
  const int start_umask = utils::StartUmask();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::close(err_pipe[0]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // The user's shell keeps the umask the user started us with.
    if (start_umask >= 0) ::umask(static_cast<mode_t>(start_umask));
    ChildFailure failure{1, 0};
    if (dir && ::chdir(dir) < 0) {
      failure.err = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      failure = {2, errno};
    }
    [[maybe_unused]] auto n = ::write(err_pipe[1], &failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_err = errno;
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return utils::Fail(utils::Format("创建伪控制台失败: %v", ErrnoText(fork_err)));
  }
  // Children that other threads start must not keep the terminal open.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  ChildFailure failure{};
  ssize_t n;
  do n = ::read(err_pipe[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::close(master);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (failure.stage == 1) return utils::Fail(utils::Format("chdir %s: %v", cwd, ErrnoText(failure.err)));
    return utils::Fail(utils::Format("fork/exec %s: %v", program, ErrnoText(failure.err)));
  }
  return Spawned{pid, master};
}

// Waits up to `limit` for the shell to end, leaving it unreaped so that
// its pid, which is also its session's id, can't be reused meanwhile.
bool AwaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Kills every process still in the shell's session: jobs it put in groups
// of their own and orphans its exit left behind. The session id can't be
// reused while any of them lives, so nothing else is hit.
void KillSession(pid_t sid) {
  const pid_t self = ::getpid();
  for (const auto& p : kernel::Processes())
    if (p.sid == sid && p.pid > 1 && p.pid != self) ::kill(p.pid, SIGKILL);
}

class UnixPTY final : public PTY {
 public:
  ~UnixPTY() override { (void)Close(); }

  utils::Result<void> Start(const std::string& program, const std::string& cwd, std::uint16_t cols,
                            std::uint16_t rows) override {
    return StartCommand(program, {}, cwd, cols, rows);
  }

  utils::Result<void> StartCommand(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& cwd, std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu_);
    if (started_) return utils::Fail("PTY 已经启动");
    if (closed_) return utils::Fail("PTY 已经关闭");
    std::string path = program;
    if (path.find('/') == std::string::npos) {
      auto found = cmdutil::LookPath(path);
      if (!found) return utils::Fail(utils::Errorf("fork/exec %s: %w", program, found.error()));
      path = *found;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int intr = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || intr < 0) {
      const int err = errno;
      if (wake >= 0) ::close(wake);
      if (intr >= 0) ::close(intr);
      return utils::Fail(utils::Format("创建伪控制台失败: %v", ErrnoText(err)));
    }
    utils::Result<Spawned> spawned = utils::Fail("not run");
    if (auto launched = Launcher::Get().Run([&] { spawned = Spawn(path, args, cwd, cols, rows); }); !launched)
      spawned = utils::Fail(utils::Errorf("fork/exec %s: %w", program, launched.error()));
    if (!spawned) {
      ::close(wake);
      ::close(intr);
      return utils::Fail(spawned.error());
    }
    cols_ = cols;
    rows_ = rows;
    pid_ = spawned->pid;
    master_ = spawned->master;
    wake_ = wake;
    intr_ = intr;
    started_ = true;
    return {};
  }

  utils::Result<std::string> Read() override {
    int master, wake, intr;
    std::uint64_t gen;
    {
      std::lock_guard lock(mu_);
      if (!started_) return utils::Fail("PTY 未启动");
      if (closed_) return utils::Fail(ErrEOF());
      master = master_;
      wake = wake_;
      intr = intr_;
      gen = read_gen_;
      ++busy_;
    }
    auto result = ReadOnce(master, wake, intr, gen);
    Done();
    return result;
  }

  void InterruptReads() override {
    std::lock_guard lock(mu_);
    if (!started_ || closed_) return;
    ++read_gen_;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(intr_, &one, sizeof one);
  }

  void ResumeReads() override {
    std::lock_guard lock(mu_);
    if (!started_ || closed_) return;
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(intr_, &count, sizeof count);
  }

  utils::Result<std::size_t> Write(std::string_view data, std::chrono::milliseconds timeout) override {
    int master, wake;
    {
      std::lock_guard lock(mu_);
      if (!started_) return utils::Fail("PTY 未启动");
      if (closed_) return utils::Fail("PTY 已关闭");
      master = master_;
      wake = wake_;
      ++busy_;
    }
    auto result = WriteAll(master, wake, data, std::chrono::steady_clock::now() + timeout);
    Done();
    return result;
  }

  utils::Result<void> Resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu_);
    if (!started_) return utils::Fail("PTY 未启动");
    if (closed_) return utils::Fail("PTY 已关闭");
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master_, TIOCSWINSZ, &ws) < 0)
      return utils::Fail(utils::Format("TIOCSWINSZ 失败: %v", ErrnoText(errno)));
    cols_ = cols;
    rows_ = rows;
    return {};
  }

  utils::Result<void> Wait() override {
    VELK_TRY(WaitStatus());
    return {};
  }

  utils::Result<cmdutil::ExitStatus> WaitStatus() override {
    pid_t pid;
    {
      std::lock_guard lock(mu_);
      if (!started_) return utils::Fail("PTY 未启动");
      if (closed_) return utils::Fail("PTY 已关闭");
      pid = pid_;
    }
    // Leaves the shell unreaped: Close reaps it, and until then its pid
    // can't be reused under us.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
        cmdutil::ExitStatus st;
        if (info.si_code == CLD_EXITED)
          st.code = info.si_status;
        else
          st.signal = info.si_status;
        return st;
      }
      if (errno == EINTR) continue;
      if (errno == ECHILD) return cmdutil::ExitStatus{};
      return utils::Fail(utils::Format("等待进程失败: %v", ErrnoText(errno)));
    }
  }

  int Pid() const override {
    std::lock_guard lock(mu_);
    return pid_;
  }

  utils::Result<void> Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (!started_) return {};

    // Wake pending reads and writes and let them drop the descriptor
    // before it goes; they return at once, so this wait is short.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    idle_.wait(lock, [this] { return busy_ == 0; });
    // The last close of the master hangs the terminal up: the shell and
    // its foreground job get SIGHUP.
    ::close(master_);
    ::close(wake_);
    ::close(intr_);
    master_ = wake_ = intr_ = -1;

    std::optional<utils::Error> failure;
    bool gone = AwaitExit(pid_, kCloseWait);
    if (!gone) {
      if (::kill(-pid_, SIGKILL) < 0 && errno != ESRCH)
        failure = utils::Error(utils::Format("kill process group %d failed: %v", pid_, ErrnoText(errno)));
      gone = AwaitExit(pid_, kCloseWait);
    }
    if (!gone) {
      if (auto killed = cmdutil::KillProcessTree(pid_); !killed && !failure) failure = killed.error();
      gone = AwaitExit(pid_, kCloseWait);
    }
    KillSession(pid_);
    if (gone) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else {
      // It will go eventually; someone has to reap it then.
      if (auto reaper = cmdutil::Process(pid_).ReapInBackground(); !reaper)
        utils::Logf("[PTY] shell %d not reaped: %v", pid_, reaper.error());
    }
    if (failure) return utils::Fail(*failure);
    return {};
  }

 private:
  void Done() {
    std::lock_guard lock(mu_);
    if (--busy_ == 0) idle_.notify_all();
  }

  utils::Result<std::string> ReadOnce(int master, int wake, int intr, std::uint64_t gen) {
    std::array<char, kReadChunk> buf;
    nfds_t watched = 3;
    for (;;) {
      pollfd fds[3] = {{master, POLLIN, 0}, {wake, POLLIN, 0}, {intr, POLLIN, 0}};
      if (::poll(fds, watched, -1) < 0) {
        if (errno == EINTR) continue;
        return utils::Fail(utils::Format("读取 PTY 输出失败: %v", ErrnoText(errno)));
      }
      if (fds[1].revents) return utils::Fail(ErrEOF());
      if (watched == 3 && fds[2].revents && !fds[0].revents) {
        std::lock_guard lock(mu_);
        if (read_gen_ != gen) return utils::Fail(ErrReadInterrupted());
        // An interrupt meant for reads older than this one.
        watched = 2;
        continue;
      }
      if (!fds[0].revents) continue;
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
      // EIO: every holder of the terminal's other side has gone.
      if (n == 0 || errno == EIO) return utils::Fail(ErrEOF());
      if (errno == EAGAIN || errno == EINTR) continue;
      return utils::Fail(utils::Format("读取 PTY 输出失败: %v", ErrnoText(errno)));
    }
  }

  static utils::Result<std::size_t> WriteAll(int master, int wake, std::string_view data,
                                             std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(master, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return utils::Fail(utils::Format("write pty: %v", ErrnoText(errno)));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return utils::Fail("write pty: i/o timeout", utils::ErrorKind::kTimeout);
      pollfd fds[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) < 0 && errno != EINTR)
        return utils::Fail(utils::Format("write pty: %v", ErrnoText(errno)));
      if (fds[1].revents) return utils::Fail("PTY 已关闭");
    }
    return done;
  }

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable idle_;
  int busy_ = 0;  // reads and writes using master_ right now
  int master_ = -1;
  int wake_ = -1;               // eventfd that Close signals
  int intr_ = -1;               // eventfd that InterruptReads signals
  std::uint64_t read_gen_ = 0;  // InterruptReads calls so far
  pid_t pid_ = 0;
  bool started_ = false;
  bool closed_ = false;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
};

}  // namespace

std::unique_ptr<PTY> NewPTY() { return std::make_unique<UnixPTY>(); }

}  // namespace pty
