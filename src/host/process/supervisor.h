// The two roles of the one executable. Without MORVANE_CHILD=1 the process
// is the supervisor: it hands a second launch to the running instance, or
// takes the single-instance lock and runs the application as a child of
// itself, restarting it after a crash. With it, the process is that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/process/instance_guard.h"
#include "host/process/primary_instance.h"
#include "host/process/startup_failure.h"
#include "utils/cmdutil/command.h"

namespace host {

inline constexpr const char* kChildEnvVar = "MORVANE_CHILD";
inline constexpr const char* kDeepLinkScheme = "velkhub://";
// The child's exit code for a failed start; the supervisor stops on it.
inline constexpr int kExitStartupFailure = 78;

// True exactly when MORVANE_CHILD is "1".
bool IsChildRole();

// The first argument containing "velkhub://", whole; empty when none.
// `args` excludes the program path.
std::string DeepLinkArg(const std::vector<std::string>& args);

struct SupervisorOptions {
  AcquireOptions acquire;                         // also the hand-off target and the message box
  std::chrono::milliseconds restart_delay{1000};  // after a crash
  std::chrono::milliseconds retry_delay{5000};    // after a failed start
  std::chrono::milliseconds heartbeat_interval{2000};
  // Off in tests that drive the loop inside a test process.
  bool handle_signals = true;
  // After a quit signal, passed on to the child, how long the child has to
  // end in order before its process tree is killed.
  std::chrono::milliseconds stop_grace{5000};
  // The child's work. When set, RunSupervisor parks a copy of itself at its
  // start, while it has one thread, and lets it run this as the first
  // child: the first start then skips loading the program again. Restarts
  // after a crash start the executable afresh.
  std::function<int()> child_main;
  // What the parked copy may do before it is let go, beside the supervisor:
  // work in its own memory only, never on the user's files, which another
  // instance may own.
  std::function<void()> child_warm;
  // The ports it holds for its children from its start to its end.
  std::vector<std::uint16_t> ports{std::begin(kFixedPorts), std::end(kFixedPorts)};
  // How long a fixed port blocked only by connections another program
  // closed is waited for: the kernel keeps them for a minute.
  std::chrono::milliseconds closed_port_wait{65'000};
};

// A copy of this process made while it has one thread, waiting to run
// `child_main` as the supervisor's child. The copy never sees the
// descriptors and threads the supervisor makes later (the instance lock).
class ParkedChild {
 public:
  // None when the process has other threads (a copy could inherit a lock
  // one of them holds, never to be released) or fork fails.
  static std::unique_ptr<ParkedChild> Park(std::function<int()> child_main, std::function<void()> warm = {});
  // A copy never released ends without running anything, and is reaped.
  ~ParkedChild();
  ParkedChild(const ParkedChild&) = delete;
  ParkedChild& operator=(const ParkedChild&) = delete;

  // Lets the copy run as a start of the executable would: a session of its
  // own, MORVANE_CHILD=1, default signals, standard streams that exist,
  // and `listen_fds` (copies of them, named in VELK_LISTEN_FDS). At most
  // once; the process is then the caller's to wait for.
  utils::Result<cmdutil::Process> Release(const std::vector<int>& listen_fds = {});
  pid_t pid() const { return pid_; }

 private:
  ParkedChild(pid_t pid, int go_fd) : pid_(pid), go_fd_(go_fd) {}
  pid_t pid_;
  int go_fd_;
};

// Ends the child and its descendants; the child alone when that fails.
void KillChild(pid_t pid);

// The done signal of one child run.
class DoneSignal {
 public:
  void Fire();
  // False once fired; otherwise waits up to `d` and answers true.
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The heartbeat of one child run: refreshes it every `interval` until
// `done` fires, the child is no longer starting, or a refresh fails.
void MaintainStartupHeartbeat(InstanceGuard& guard, int64_t child_pid, DoneSignal& done,
                              std::chrono::milliseconds interval);

// Runs `executable` with `args` as the child (MORVANE_CHILD=1 added) until
// it ends for good: exit code 0 or 78. Any other end restarts it after
// restart_delay; a failed start is retried after retry_delay. A quit signal
// (with handle_signals) is passed on to the child, which then ends in its
// own order; its tree is killed after stop_grace, and the processes it
// leaves behind when it ends. Call it on the main thread: the child is
// killed when the starting thread ends. With `first`, the first child is
// that copy, released; when it can't be, the executable is started.
// Returns the program's exit code: the child's failed start (78) passes
// through, so that scripts and service managers see it; every other end is
// 0. Every child gets `listen_fds`, the listening sockets the supervisor
// holds for it, so no restart frees their ports.
int Supervisor(const std::string& executable, const std::vector<std::string>& args, InstanceGuard& guard,
               const SupervisorOptions& opts = {}, std::unique_ptr<ParkedChild> first = nullptr,
               const std::vector<int>& listen_fds = {});

// The supervisor role from start to end, on the main thread; returns the
// process's exit code: 0, or 78 when no start happened (no configuration
// folder or executable path, a fixed port another program holds, a
// listener that did not prove itself, the child's failed start, or a launch
// that could neither hand over nor start supervising).
int RunSupervisor(int argc, char** argv, const SupervisorOptions& opts = {});

}  // namespace host
