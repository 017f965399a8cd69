/*
 * Recognises running Chrome processes through /proc, restarts the user's Chrome and handles the
 * marker file that asks for a restart. The running check and RestartChrome go by the executable's
 * name, which takes in helper processes too; ProfileBrowser goes by command lines, since it must
 * tell one profile's browser from another's. Process lists are snapshots, so a pid may vanish
 * between two steps and failed lookups are passed over. The marker functions share one file name
 * and must be given the same folder: a marker set earlier is announced and then removed by
 * NotifyRestartIfMarked.
 */
#include "browser/profile/chrome_process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "browser/profile/chrome_launcher.h"
#include "core/eventbus/bus.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/kernel/process_table.h"
#include "utils/log.h"
#include "utils/time.h"

namespace browser {

using utils::Errorf;
using utils::Fail;
using utils::Result;
namespace fs = std::filesystem;

namespace {

// Executable names of Chrome's processes as /proc shows them.
bool IsChromeExecutable(const std::string& base) {
  // Whole names are compared, so a companion program such as chrome_crashpad_handler is not taken
  // for Chrome.
  static const std::set<std::string> names = {"chrome", "chromium", "chromium-browser", "google-chrome",
                                              "google-chrome-stable"};
  return names.contains(base);
}

// A process of our user's; never pid 1 or ourselves.
bool Ours(pid_t pid) { return pid > 1 && pid != ::getpid() && kernel::ProcessOwner(pid) == ::geteuid(); }

// Applies the rule of Ours to the whole process table, with the owner taken from the table's own
// entries.
std::vector<pid_t> OwnProcesses() {
  std::vector<pid_t> out;
  for (const auto& p : kernel::Processes())
    if (p.pid > 1 && p.pid != ::getpid() && p.uid == ::geteuid()) out.push_back(p.pid);
  return out;
}

std::vector<pid_t> ChromeProcesses() {
  std::vector<pid_t> out;
  for (pid_t pid : OwnProcesses()) {
    std::error_code ec;
    // The link can't be read once the process has ended or when access to it is denied; such a
    // process is left out.
    fs::path exe = fs::read_symlink(utils::Format("/proc/%d/exe", pid), ec);
    if (ec) continue;
    std::string base = exe.filename().string();
    // A replaced binary reads "chrome (deleted)".
    if (auto sp = base.find(" (deleted)"); sp != std::string::npos) base.resize(sp);
    if (IsChromeExecutable(base)) out.push_back(pid);
  }
  return out;
}

// A browser's own process, not one of its helpers ("--type=renderer").
bool IsBrowserProcess(const std::vector<std::string>& args) {
  // An empty argument list passes as well, but both callers also look for a certain argument,
  // which an empty list can't hold.
  return std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--type="); });
}

// The live holder of Chromium's lock on `dir` ("<host>-<pid>"), or 0. A
// process of another host or user, or one that doesn't name the folder
// (its id reused since), holds nothing here.
pid_t LockHolder(const fs::path& dir) {
  std::error_code ec;
  const std::string lock = fs::read_symlink(dir / "SingletonLock", ec).string();
  // Split at the last dash, because host names may contain dashes: "my-host-4242" gives host
  // "my-host" and pid 4242.
  const size_t dash = lock.rfind('-');
  if (ec || dash == std::string::npos) return 0;
  // The zeroed array and the length of one less keep the name terminated even if it is cut off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || lock.substr(0, dash) != host) return 0;
  // Text without digits gives 0, which Ours rejects.
  const pid_t pid = static_cast<pid_t>(std::strtol(lock.c_str() + dash + 1, nullptr, 10));
  if (!Ours(pid)) return 0;
  auto args = cmdutil::ProcStrings(pid, "cmdline");
  if (!args || !IsBrowserProcess(*args)) return 0;
  const bool names_dir = std::any_of(args->begin(), args->end(),
                                     [&](const std::string& a) { return a.find(dir.string()) != std::string::npos; });
  return names_dir ? pid : 0;
}

// Signal 0 tests for existence without sending anything; EPERM means the process is there but not
// ours to signal.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<std::string> GetChromePath(std::string_view search_path) {
  auto found = FindChromePath(search_path);
  if (!found) return Fail("chrome not found", utils::ErrorKind::kNotExist);
  return found;
}

bool IsChromeRunning() { return !ChromeProcesses().empty(); }

pid_t ProfileBrowser(const fs::path& user_data_dir, const fs::path& plugin_dir) {
  if (!user_data_dir.empty())
    if (pid_t holder = LockHolder(user_data_dir)) return holder;
  // Compared as a whole argument in the form BuildArgs writes for a single extension folder, so
  // plugin_dir must be spelled as it was at launch.
  const std::string extension = "--load-extension=" + plugin_dir.string();
  for (pid_t pid : OwnProcesses()) {
    auto args = cmdutil::ProcStrings(pid, "cmdline");
    if (args && IsBrowserProcess(*args) && std::find(args->begin(), args->end(), extension) != args->end()) return pid;
  }
  return 0;
}

bool DefaultHeadless() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (v && *v) return false;
  }
  return true;
}

bool DefaultNoSandbox() { return ::geteuid() == 0; }

Result<void> RestartChrome(std::string_view search_path) {
  if (auto pids = ChromeProcesses(); !pids.empty()) {
    // SIGTERM lets Chrome save the session it is asked to restore below.
    std::string failures;
    for (pid_t pid : pids) {
      // ESRCH means the process ended by itself after the list was made, which is what is wanted
      // here.
      if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
        if (!failures.empty()) failures += "; ";
        failures += utils::Format("pid %d: %s", pid, std::strerror(errno));
      }
    }
    // Gives up before starting anything, as a Chrome that could not be signalled is still running.
    if (!failures.empty()) return Fail(utils::Format("failed to kill chrome: %v, output: %s", "kill failed", failures));
    // Polls every 100 ms for up to 5 seconds and goes on as soon as all are gone. Those left over
    // get SIGKILL. The steady clock keeps the limit right if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && std::any_of(pids.begin(), pids.end(), Alive))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (pid_t pid : pids)
      if (Alive(pid)) ::kill(pid, SIGKILL);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  auto exe = GetChromePath(search_path);
  if (!exe) return Fail(Errorf("failed to start chrome: %v", exe.error()));
  cmdutil::Command cmd;
  cmd.path = *exe;
  // No user-data folder is passed, so Chrome opens its default profile.
  cmd.args = {"--restore-last-session"};
  if (DefaultHeadless()) cmd.args.push_back("--headless");
  if (DefaultNoSandbox()) cmd.args.push_back("--no-sandbox");
  cmdutil::ConfigureUserCommand(cmd);
  auto proc = cmdutil::Start(cmd);
  if (!proc) return Fail(Errorf("failed to start chrome: %v", proc.error()));
  if (auto r = proc->ReapInBackground(); !r) utils::Logf("chrome restarted, not reaped: %v", r.error());
  return {};
}

Result<void> CreateRestartMarker(const fs::path& dir) {
  auto r = utils::WriteFile(dir / kRestartMarkerName, utils::Time::Now().Format(), 0644);
  if (!r) return Fail(Errorf("创建标记文件失败: %v", r.error()));
  return {};
}

bool CheckRestartMarker(const fs::path& dir) {
  std::error_code ec;
  // With ec given, a folder that can't be examined reads as having no marker instead of throwing.
  return fs::exists(dir / kRestartMarkerName, ec);
}

Result<void> RemoveRestartMarker(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kRestartMarkerName, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(Errorf("删除标记文件失败: %v", utils::Error(ec.message())));
  return {};
}

bool NotifyRestartIfMarked(const fs::path& dir, eventbus::EventBus* bus) {
  if (!CheckRestartMarker(dir)) return false;
  utils::Log("Found Chrome restart marker file, sending event notice to frontend");
  (bus ? *bus : eventbus::GetInstance()).Publish("chrome-restart-required", nullptr);
  // Removed after the notice is published. If removal fails, the marker stays and the next check
  // announces it again.
  if (auto r = RemoveRestartMarker(dir); !r)
    utils::Logf("Failed to delete Chrome restart marker file: %v", r.error());
  else
    utils::Log("Chrome restart marker file deleted");
  return true;
}

}  // namespace browser
