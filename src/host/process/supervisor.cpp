#include "host/process/supervisor.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/config/config.h"
#include "host/http/loopback_sockets.h"
#include "host/logging/console.h"
#include "host/process/fixed_ports.h"
#include "host/process/process_identity.h"
#include "host/process/startup_failure.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/cmdutil/stdio.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "utils/thread_start.h"
#include "utils/write_all.h"

extern char** environ;

namespace host {

namespace {

// What the signal task needs of the loop: the child that runs now (not yet
// reaped) and the guard, cleared once the loop has returned.
struct ChildSlot {
  std::mutex mu;
  std::condition_variable reaped;  // pid went back to -1
  pid_t pid = -1;
  InstanceGuard* guard = nullptr;
  // A quit signal was passed on: the child's end is the supervisor's too.
  bool stopping = false;
};

// The child gets the signal and its chance to end in order (what it took
// in is stored first); its tree is killed only when it overstays `grace`.
void WatchSignals(sigset_t set, std::shared_ptr<ChildSlot> slot, std::chrono::milliseconds grace) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  std::unique_lock lock(slot->mu);
  if (slot->guard) {
    utils::Logf("[Supervisor] Received signal %v, shutting down...", cmdutil::SignalName(sig));
    if (auto r = slot->guard->MarkStopping(); !r)
      utils::Logf("[Supervisor] Failed to mark instance stopping: %v", r.error());
  }
  // No child to wait for; the lock goes with the process.
  if (!slot->guard || slot->pid <= 0) ::_exit(0);
  slot->stopping = true;
  // What the child leaves running as it ends comes to us instead of init,
  // so the loop can still end it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::kill(slot->pid, sig);
  if (slot->reaped.wait_for(lock, grace, [&] { return slot->pid <= 0; })) return;
  utils::Logf("[Supervisor] Child process still running %v after the signal; ending its process tree",
              utils::DurationText(grace));
  // Still unreaped, so the id is still the child's.
  KillChild(slot->pid);
}

// After a quit signal: the processes the child's tree left to us, but for
// the user's own (their browser), which outlive the program by every exit.
void EndAdoptedProcesses() {
  for (pid_t pid : cmdutil::ChildrenOf(::getpid())) {
    if (cmdutil::IsUserProcess(pid)) continue;
    KillChild(pid);
    ::waitpid(pid, nullptr, 0);
  }
}

// Ours, with MORVANE_CHILD=1 replacing any inherited value, and the
// listening sockets the child finds at 3, 4, ... when there are any.
std::vector<std::string> ChildEnvironment(size_t listen_fds) {
  const std::string prefix = std::string(kChildEnvVar) + "=";
  const std::string fds_prefix = std::string(kListenFdsEnvVar) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with(prefix) && !kv.starts_with(fds_prefix)) env.emplace_back(kv);
  }
  env.push_back(prefix + "1");
  if (listen_fds > 0) {
    std::vector<int> at(listen_fds);
    for (size_t i = 0; i < listen_fds; ++i) at[i] = 3 + static_cast<int>(i);
    env.push_back(fds_prefix + ListenFdsValue(at));
  }
  return env;
}

// At most this many sockets go with the go signal: three ports, two sides.
constexpr size_t kMaxListenFds = 16;

// The parked copy's go signal, with the listening sockets it brings.
bool ReceiveGo(int fd, std::vector<int>& listen_fds) {
  char go = 0;
  iovec iov{&go, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxListenFds)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != 1 || go != 'g') return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
    listen_fds.insert(listen_fds.end(), fds, fds + count);
  }
  return true;
}

bool SingleThreaded() {
  auto status = utils::ReadFile("/proc/self/status");
  return status && status->find("\nThreads:\t1\n") != std::string::npos;
}

// The copy's side: parked until the supervisor says go, then the child.
[[noreturn]] void RunParked(int go_fd, pid_t parent, const std::function<int()>& child_main,
                            const std::function<void()>& warm) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || ::getppid() != parent) ::_exit(127);
  // Nothing of the supervisor's but the go signal and the standard streams.
  if (go_fd > 3) ::close_range(3, go_fd - 1, 0);
  ::close_range(go_fd + 1, ~0U, 0);
  if (warm) warm();
  std::vector<int> listen_fds;
  if (!ReceiveGo(go_fd, listen_fds)) ::_exit(0);
  ::close(go_fd);

  cmdutil::ResetSignals();
  if (::setsid() < 0) ::_exit(127);
  for (int fd = 0; fd < 3; ++fd) {
    if (cmdutil::StdioUsable(fd)) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  ::setenv(kChildEnvVar, "1", 1);
  if (listen_fds.empty())
    ::unsetenv(kListenFdsEnvVar);
  else
    ::setenv(kListenFdsEnvVar, ListenFdsValue(listen_fds).c_str(), 1);
  ::_exit(child_main());
}

void MarkChildStartingOrLog(InstanceGuard& guard, pid_t pid) {
  if (auto r = guard.MarkChildStarting(pid); !r)
    utils::Logf("[Supervisor] Failed to update child pid metadata: %v", r.error());
}

void MarkStoppingOrLog(InstanceGuard& guard) {
  if (auto r = guard.MarkStopping(); !r) utils::Logf("[Supervisor] Failed to mark instance stopping: %v", r.error());
}

}  // namespace

std::unique_ptr<ParkedChild> ParkedChild::Park(std::function<int()> child_main, std::function<void()> warm) {
  if (!SingleThreaded()) return nullptr;
  // A socket rather than a pipe: the go signal brings the listening
  // sockets, made after the copy was parked.
  int go[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) < 0) return nullptr;
  const pid_t parent = ::getpid();
  std::fflush(nullptr);  // else the copy would write our buffered output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    RunParked(go[0], parent, child_main, warm);
  }
  ::close(go[0]);
  if (pid < 0) {
    ::close(go[1]);
    return nullptr;
  }
  return std::unique_ptr<ParkedChild>(new ParkedChild(pid, go[1]));
}

ParkedChild::~ParkedChild() {
  if (go_fd_ < 0) return;
  ::close(go_fd_);
  (void)cmdutil::Process(pid_).Wait();
}

utils::Result<cmdutil::Process> ParkedChild::Release(const std::vector<int>& listen_fds) {
  if (go_fd_ < 0) return utils::Fail("the parked child was released already");
  if (listen_fds.size() > kMaxListenFds) return utils::Fail("release parked child: too many listening sockets");
  char go = 'g';
  iovec iov{&go, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxListenFds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!listen_fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * listen_fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * listen_fds.size());
    std::memcpy(CMSG_DATA(c), listen_fds.data(), sizeof(int) * listen_fds.size());
  }
  ssize_t n;
  // A copy that died has closed the socket's other end: no SIGPIPE.
  while ((n = ::sendmsg(go_fd_, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(go_fd_);
  go_fd_ = -1;
  if (n == 1) return cmdutil::Process(pid_);
  (void)cmdutil::Process(pid_).Wait();
  return utils::Fail(utils::Error::FromErrno("release parked child", err));
}

bool IsChildRole() {
  const char* v = std::getenv(kChildEnvVar);
  return v && std::string_view(v) == "1";
}

// A link too long for the running instance to take makes a plain launch.
std::string DeepLinkArg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.find(kDeepLinkScheme) != std::string::npos && a.size() <= utils::kMaxDeepLinkBytes) return a;
  return "";
}

void KillChild(pid_t pid) {
  if (!cmdutil::KillProcessTree(pid)) ::kill(pid, SIGKILL);
}

void DoneSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return done_; });
}

void MaintainStartupHeartbeat(InstanceGuard& guard, int64_t child_pid, DoneSignal& done,
                              std::chrono::milliseconds interval) {
  while (done.WaitFor(interval)) {
    auto keep = guard.TouchStartingHeartbeat(child_pid);
    if (!keep) {
      utils::Logf("[Supervisor] Failed to refresh startup heartbeat: %v", keep.error());
      return;
    }
    if (!*keep) return;
  }
}

int Supervisor(const std::string& executable, const std::vector<std::string>& args, InstanceGuard& guard,
               const SupervisorOptions& opts, std::unique_ptr<ParkedChild> first, const std::vector<int>& listen_fds) {
  auto slot = std::make_shared<ChildSlot>();
  slot->guard = &guard;
  if (opts.handle_signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto watcher =
        utils::StartDetached("quit-signals", [set, slot, grace = opts.stop_grace] { WatchSignals(set, slot, grace); });
    if (!watcher) {
      // Blocked with nobody waiting for them, they would be lost: unblocked,
      // they end the supervisor at once.
      utils::Logf("[Supervisor] %v", watcher.error());
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }
  auto finish = [&] {
    std::lock_guard lock(slot->mu);
    slot->guard = nullptr;
  };

  for (;;) {
    utils::Log("[Supervisor] Starting child process...");
    cmdutil::Command cmd;
    cmd.path = executable;
    cmd.args = args;
    cmd.env = ChildEnvironment(listen_fds.size());
    cmd.pass_fds = listen_fds;
    cmdutil::ConfigureCommand(cmd);
    cmdutil::InheritStdio(cmd);

    utils::Result<cmdutil::Process> proc;
    {
      // Held across the start so a signal cannot miss a child just born.
      // The child marks itself ready in the same file: its start is on
      // record first, a parked copy's before it is let go.
      std::lock_guard lock(slot->mu);
      bool released = false;
      if (first) {
        MarkChildStartingOrLog(guard, first->pid());
        proc = first->Release(listen_fds);
        first.reset();
        released = proc.has_value();
        // The copy is gone; the executable itself still can start.
        if (!released) utils::Logf("[Supervisor] The prepared child could not run: %v", proc.error());
      }
      if (!released) {
        proc = cmdutil::Start(cmd);
        if (proc) MarkChildStartingOrLog(guard, proc->pid());
      }
      if (proc) slot->pid = proc->pid();
    }
    if (!proc) {
      utils::Logf("[Supervisor] Failed to start child process: %v", proc.error());
      Attention(utils::Format("VELK Agent could not start (%v); trying again.", proc.error()));
      std::this_thread::sleep_for(opts.retry_delay);
      continue;
    }
    const pid_t pid = proc->pid();
    DoneSignal done;
    auto heartbeat = utils::StartThread("heartbeat", [&guard, pid, &done, interval = opts.heartbeat_interval] {
      MaintainStartupHeartbeat(guard, pid, done, interval);
    });
    if (!heartbeat) utils::Logf("[Supervisor] The child's start is not kept fresh: %v", heartbeat.error());

    auto ended = proc->AwaitExit();
    utils::Result<cmdutil::ExitStatus> status;
    bool stopping;
    {
      std::lock_guard lock(slot->mu);
      slot->pid = -1;
      // Whatever the child left in its group goes with it. The child is
      // still unreaped here, so its group id cannot have been reused.
      if (ended) ::kill(-pid, SIGKILL);
      status = proc->Wait();
      stopping = slot->stopping;
    }
    slot->reaped.notify_all();
    done.Fire();
    if (heartbeat) heartbeat->join();

    if (stopping) {
      EndAdoptedProcesses();
      utils::Logf("[Supervisor] Child process ended after the signal (%v). Shutting down.",
                  status ? status->Text() : status.error().What());
      finish();
      return 0;
    }

    if (status) {
      if (status->code == 0) {
        MarkStoppingOrLog(guard);
        utils::Log("[Supervisor] Child process exited normally. Shutting down.");
        finish();
        return 0;
      }
      utils::Logf("[Supervisor] Child process crashed or exited with error: %v", status->Text());
      if (status->code != kExitStartupFailure)
        Attention(utils::Format("VELK Agent stopped unexpectedly (%s) and is starting again; app.log has the details.",
                                status->Text()));
      if (status->code == kExitStartupFailure) {
        MarkStoppingOrLog(guard);
        utils::Log("[Supervisor] Child startup failed. Stopping supervisor to avoid restart loop.");
        finish();
        return kExitStartupFailure;
      }
    } else {
      utils::Logf("[Supervisor] Child process wait error: %v", status.error());
    }
    utils::Log("[Supervisor] Restarting in 1 second...");
    std::this_thread::sleep_for(opts.restart_delay);
  }
}

int RunSupervisor(int argc, char** argv, const SupervisorOptions& opts) {
  // First, while the process still has one thread.
  std::unique_ptr<ParkedChild> parked = opts.child_main ? ParkedChild::Park(opts.child_main, opts.child_warm) : nullptr;
  // Every start that doesn't happen ends as a refused start does, so
  // scripts and service managers see one status for it.
  auto fail = [&](const utils::Error& err) {
    ShowStartupFailure(err, opts.acquire.show_message);
    return kExitStartupFailure;
  };

  auto dir = config::GetAppConfigDir();
  // fail() logs and shows the error: said once.
  if (!dir) return fail(dir.error());
  // Its own lines go beside the child's in app.log; from a terminal, only
  // there.
  std::vector<utils::LogOutput> outputs{[d = *dir](std::string_view line) { AppendToAppLog(d, line); }};
  if (!QuietConsole())
    outputs.insert(outputs.begin(), [](std::string_view line) { utils::WriteAll(STDERR_FILENO, line); });
  utils::SetLogOutputs(std::move(outputs));
  auto exe = ProcessExecutablePath(::getpid());
  if (!exe) return fail(exe.error());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string link = DeepLinkArg(args);

  // Headless there is no window to bring forward: a person at a terminal
  // gets the address instead.
  auto handed_over = [&] {
    ShowSignedInAddress(ReadLocalToken(*dir));
    return 0;
  };

  // The token a running instance must prove it holds before it is handed
  // anything.
  AcquireOptions acquire = opts.acquire;
  if (acquire.target.local_token.empty()) acquire.target.local_token = ReadLocalToken(*dir);

  // A plain second launch goes straight to a running instance; a deep link
  // is handed over by the acquisition.
  if (link.empty()) {
    auto meta = ReadInstanceMetadata(*dir);
    bool worth_trying = meta ? meta->status == kStatusReady : meta.error().Is(utils::ErrorKind::kNotExist);
    if (worth_trying) {
      auto r = TryReachablePrimaryHandoff("", acquire.target);
      if (!r && PortNotOurs(r.error())) return fail(r.error());
      if (r && *r == HandoffResult::kHandedOver) return handed_over();
      if (r && *r == HandoffResult::kOlderInstance) {
        ShowOlderInstanceMessage(opts.acquire);
        return 0;
      }
    }
  }

  auto acquired = AcquirePrimaryInstance(*dir, *exe, link, acquire);
  if (!acquired) return fail(acquired.error());
  if (acquired->handed_off) return handed_over();
  InstanceGuard& guard = *acquired->guard;

  // The fixed ports are the supervisor's from here to its end: each child
  // gets them, so no restart frees one.
  std::vector<LoopbackSockets> ports;
  std::vector<int> listen_fds;
  FixedPortOptions port_opts;
  port_opts.closed_wait = opts.closed_port_wait;
  port_opts.say = [](const std::string& line) {
    utils::Log(line);
    Attention(line);
  };
  // Waiting is not hanging: a second launch keeps waiting for us.
  port_opts.waiting = [&guard, last = std::chrono::steady_clock::time_point()]() mutable {
    if (std::chrono::steady_clock::now() - last < std::chrono::seconds(2)) return;
    last = std::chrono::steady_clock::now();
    (void)guard.TouchStartingHeartbeat(0);
  };
  for (const std::uint16_t port : opts.ports) {
    auto opened = OpenFixedPort(port, port_opts);
    if (!opened) {
      MarkStoppingOrLog(guard);
      if (auto r = guard.Release(); !r) utils::Logf("Failed to release instance lock: %v", r.error());
      return fail(opened.error());
    }
    listen_fds.push_back(opened->v4.Get());
    if (opened->v6) listen_fds.push_back(opened->v6.Get());
    ports.push_back(std::move(*opened));
  }

  const int code = Supervisor(*exe, args, guard, opts, std::move(parked), listen_fds);
  if (auto r = guard.Release(); !r) utils::Logf("Failed to release instance lock: %v", r.error());
  return code;
}

}  // namespace host
