// A second program for the process tests, so that locks, signals and the
// supervisor's child are exercised across real processes. Without
// MORVANE_CHILD it holds the instance lock (VELK_HELPER_MODE=hold-lock) or
// runs the supervisor, whose first child is its parked copy; as the child
// it does what VELK_HELPER_CHILD says.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/config/config.h"
#include "host/process/instance_files.h"
#include "host/process/instance_guard.h"
#include "host/process/process_identity.h"
#include "host/process/supervisor.h"
#include "utils/cmdutil/command.h"
#include "utils/fs.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

// The tree child's other two forms take the quit signals themselves: the
// one that came goes to VELK_HELPER_PIDS.signal, then the child ends with
// 0 ("tree-takes-signal") or stays on ("tree-ignores-signal").
void TakeQuitSignals(bool end) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, end] {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    (void)utils::WriteFileAtomic(Env("VELK_HELPER_PIDS") + ".signal", std::to_string(sig));
    if (end) ::_exit(0);
  }).detach();
}

int RunChild() {
  std::string what = Env("VELK_HELPER_CHILD");
  if (what.rfind("exit:", 0) == 0) return std::atoi(what.c_str() + 5);
  if (what == "tree-takes-signal" || what == "tree-ignores-signal") {
    TakeQuitSignals(what == "tree-takes-signal");
    what = "tree";
  }
  if (what == "tree") {
    auto dir = config::GetAppConfigDir();
    if (!dir) return 3;
    // Whether the supervisor had recorded this child before it ran.
    auto meta = host::ReadInstanceMetadata(*dir);
    const bool recorded = meta && meta->child_pid == ::getpid();
    cmdutil::Command sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.args = {"30"};
    sleeper.parent_death = cmdutil::ParentDeath::kSurvive;
    auto p = cmdutil::Start(sleeper);
    if (!p) return 3;
    // The user's own, as their browser is: no end of ours takes it.
    cmdutil::Command users = sleeper;
    users.grouping = cmdutil::Grouping::kNewSession;
    users.owner = cmdutil::Owner::kUser;
    auto u = cmdutil::Start(users);
    if (!u) return 3;
    std::string pids = std::to_string(::getpid()) + " " + std::to_string(p->pid()) + " " + (recorded ? "1" : "0") +
                       " " + std::to_string(u->pid()) + "\n";
    if (!utils::WriteFileAtomic(Env("VELK_HELPER_PIDS"), pids)) return 3;
    if (!host::MarkInstanceReady(*dir, ::getpid())) return 3;
    SleepForever();
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (host::IsChildRole()) return RunChild();

  if (Env("VELK_HELPER_MODE") == "hold-lock" && argc == 3) {
    auto exe = host::ProcessExecutablePath(::getpid());
    auto guard = host::TryAcquireInstanceGuard(argv[1], exe.value_or(""), ::getpid());
    bool held = guard && *guard;
    if (!utils::WriteFileAtomic(argv[2], held ? "1" : "0")) return 3;
    if (!held) return 1;
    SleepForever();
  }

  host::SupervisorOptions opts;
  opts.acquire.target.port = std::atoi(Env("VELK_HELPER_PORT").c_str());
  opts.acquire.wait = std::chrono::milliseconds(200);
  opts.acquire.metadata_wait = std::chrono::milliseconds(300);
  opts.acquire.recovery_wait = std::chrono::milliseconds(200);
  opts.acquire.poll = std::chrono::milliseconds(20);
  opts.restart_delay = std::chrono::milliseconds(20);
  opts.retry_delay = std::chrono::milliseconds(20);
  opts.heartbeat_interval = std::chrono::milliseconds(50);
  if (!Env("VELK_HELPER_GRACE_MS").empty())
    opts.stop_grace = std::chrono::milliseconds(std::atoi(Env("VELK_HELPER_GRACE_MS").c_str()));
  std::string messages = Env("VELK_HELPER_MESSAGES");
  opts.acquire.show_message = [messages](const std::string& title, const std::string&) {
    auto old = utils::ReadFile(messages);
    utils::WriteFileAtomic(messages, old.value_or("") + title + "\n");
  };
  opts.child_main = RunChild;
  // The program's own ports are the program tests'.
  opts.ports.clear();
  return host::RunSupervisor(argc, argv, opts);
}
