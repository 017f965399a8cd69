/*
 * Reads and writes the desktop clipboard by running an outside program once per operation. The
 * display settings are taken first, PickTool chooses a program for that display and direction, and
 * RunTool starts it with in-memory files as its three streams, polls until it exits or the time
 * limit passes, and hands back its exit status and output. The callers turn an unsuccessful exit
 * into an error, and reading gives a clipboard without text an error kind of its own.
 */
#include "browser/clipboard/local_executor.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/text.h"

extern char** environ;

namespace browser {

namespace {

using namespace std::chrono_literals;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An anonymous in-memory file: the child's streams go through it, so no
// pipe can fill up or be held open by a tool that stays in the background.
utils::Result<int> MemFile(std::string_view content) {
  int fd = ::memfd_create("velk-clipboard", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(utils::Error::FromErrno("memfd_create", errno));
  size_t done = 0;
  // One write may take only part of the data, so each round continues behind the bytes already
  // stored.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return std::unexpected(utils::Error::FromErrno("write clipboard data", err));
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // The offset is back at 0 here, otherwise the child would start reading behind the data. The
  // caller now owns the descriptor.
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Our environment with the display variables of `env`.
std::vector<std::string> ChildEnvironment(const ClipboardEnvironment& env) {
  // Both variables are dropped first and put back only when set. With display ":1" and no Wayland
  // display, the child gets DISPLAY=:1 and no WAYLAND_DISPLAY at all, even if this process has
  // one, so the tool can't reach a display other than the one PickTool judged by.
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=")) continue;
    out.emplace_back(kv);
  }
  if (!env.display.empty()) out.push_back("DISPLAY=" + env.display);
  if (!env.wayland_display.empty()) out.push_back("WAYLAND_DISPLAY=" + env.wayland_display);
  return out;
}

struct ToolRun {
  cmdutil::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the program to its end and collects its output. An error result means it could not be run
// or timed out; a program that ran and failed is a normal result, and the caller must look at its
// status. Only the started process is waited for, so one that leaves a background copy serving the
// clipboard counts as finished once the first process exits.
utils::Result<ToolRun> RunTool(const ClipboardEnvironment& env, const std::string& program,
                               std::vector<std::string> args, std::string_view input) {
  VELK_ASSIGN_OR_RETURN(int inFd, MemFile(input));
  Fd in(inFd);
  VELK_ASSIGN_OR_RETURN(int outFd, MemFile(""));
  Fd out(outFd);
  VELK_ASSIGN_OR_RETURN(int errFd, MemFile(""));
  Fd err(errFd);

  cmdutil::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.env = ChildEnvironment(env);
  cmd.stdin_fd = in.get();
  cmd.stdout_fd = out.get();
  cmd.stderr_fd = err.get();
  VELK_ASSIGN_OR_RETURN(cmdutil::Process proc, cmdutil::Start(cmd));

  const auto deadline = std::chrono::steady_clock::now() + env.timeout;
  int status = 0;
  auto pause = 2ms;
  for (;;) {
    // WNOHANG returns 0 while the child still runs. Asking before the deadline check means a child
    // that ended during the last sleep still counts as finished.
    pid_t r = ::waitpid(proc.pid(), &status, WNOHANG);
    if (r == proc.pid()) break;
    if (r < 0 && errno != EINTR) return std::unexpected(utils::Error::FromErrno("wait for " + program, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(proc.pid(), SIGKILL);
      // The killed child must still be reaped, or it would stay behind as a zombie; a signal only
      // interrupts this wait, so it is repeated.
      while (::waitpid(proc.pid(), &status, 0) < 0 && errno == EINTR) {
      }
      return utils::Fail(utils::Format("%s did not finish within %v", program, env.timeout),
                         utils::ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(pause);
    // The waits grow 2, 4, 8, 16 and then stay at 20 ms: quick tools return almost at once, slow
    // ones cost few wake-ups.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ToolRun run;
  if (WIFEXITED(status))
    run.status.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    run.status.signal = WTERMSIG(status);
  run.out = ReadAll(out.get());
  run.err = utils::Trim(ReadAll(err.get()));
  return run;
}

enum class Direction { kRead, kWrite };

struct Tool {
  bool wayland = false;
  std::string program;
};

// Wayland wins when both displays are set, but xclip is still tried if the Wayland program is not
// found and DISPLAY is set. Reading and writing look for different Wayland programs, so the two
// directions can end up with different tools.
utils::Result<Tool> PickTool(const ClipboardEnvironment& env, Direction dir) {
  if (env.wayland_display.empty() && env.display.empty())
    return utils::Fail("clipboard unavailable: no display (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  if (!env.wayland_display.empty()) {
    if (auto p = cmdutil::LookPath(dir == Direction::kRead ? env.wl_paste : env.wl_copy)) return Tool{true, *p};
  }
  if (!env.display.empty()) {
    if (auto p = cmdutil::LookPath(env.xclip)) return Tool{false, *p};
  }
  return utils::Fail("clipboard unavailable: install wl-clipboard (Wayland) or xclip (X11)");
}

utils::Error ToolFailure(const Tool& tool, const ToolRun& run) {
  std::string text = std::filesystem::path(tool.program).filename().string() + ": " + run.status.Text();
  if (!run.err.empty()) text += ": " + run.err;
  return utils::Error(text);
}

// The tools' words for a clipboard without text.
bool SaysNoText(const std::string& err) {
  // Plain case-sensitive substring matches on the error output, so they depend on the tools' exact
  // wording.
  for (const char* s : {"not available", "Nothing is copied", "No selection", "No suitable type"})
    if (err.find(s) != std::string::npos) return true;
  return false;
}

// X11 programs ask for text as UTF8_STRING, Wayland ones by MIME type.
utils::Result<void> Write(const ClipboardEnvironment& env, const char* waylandType, const char* x11Target,
                          std::string_view data) {
  VELK_ASSIGN_OR_RETURN(Tool tool, PickTool(env, Direction::kWrite));
  std::vector<std::string> args = tool.wayland
                                      ? std::vector<std::string>{"--type", waylandType}
                                      : std::vector<std::string>{"-selection", "clipboard", "-t", x11Target, "-i"};
  VELK_ASSIGN_OR_RETURN(ToolRun run, RunTool(env, tool.program, std::move(args), data));
  if (!run.status.Success()) return std::unexpected(ToolFailure(tool, run));
  return {};
}

}  // namespace

// An unset variable leaves its field empty, and PickTool treats one set to an empty string the
// same way.
ClipboardEnvironment ClipboardEnvironment::FromProcess() {
  ClipboardEnvironment env;
  if (const char* w = std::getenv("WAYLAND_DISPLAY")) env.wayland_display = w;
  if (const char* d = std::getenv("DISPLAY")) env.display = d;
  return env;
}

utils::Result<std::string> LocalExecutor::GetClipboard() {
  // Taken once, so the choice of tool and its run see the same display.
  const ClipboardEnvironment e = env();
  VELK_ASSIGN_OR_RETURN(Tool tool, PickTool(e, Direction::kRead));
  std::vector<std::string> args = tool.wayland
                                      ? std::vector<std::string>{"--no-newline", "--type", "text"}
                                      : std::vector<std::string>{"-selection", "clipboard", "-o", "-t", "UTF8_STRING"};
  VELK_ASSIGN_OR_RETURN(ToolRun run, RunTool(e, tool.program, std::move(args), ""));
  // Success is tested before the error text, so a warning printed by a successful run can't turn
  // its text into an error.
  if (run.status.Success()) return run.out;
  if (SaysNoText(run.err))
    return utils::Fail("element not found: the clipboard holds no text", utils::ErrorKind::kNotExist);
  return std::unexpected(ToolFailure(tool, run));
}

utils::Result<void> LocalExecutor::SetClipboard(const std::string& text) {
  return Write(env(), "text/plain;charset=utf-8", "UTF8_STRING", text);
}

utils::Result<void> LocalExecutor::SetClipboardFiles(const std::vector<std::string>& paths) {
  // Refused before any tool starts, so an empty list leaves the present clipboard content alone.
  if (paths.empty()) return utils::Fail("no files to copy", utils::ErrorKind::kInvalid);
  return Write(env(), "text/uri-list", "text/uri-list", FileUriList(paths));
}

std::string FileUriList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    const std::string path = (ec ? std::filesystem::path(p) : abs).lexically_normal().string();
    out += "file://" + utils::PercentEncode(path, "/") + "\r\n";
  }
  return out;
}

}  // namespace browser
