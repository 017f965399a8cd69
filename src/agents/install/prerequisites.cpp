/*
 * Checks for Node.js, npm and ffmpeg and installs them through apt-get, reporting progress on the
 * way. Two runners do the work: RunCommand reads a program through a pipe, RunAtTerminal gives it
 * a pseudo-terminal so that password prompts can be answered. AptInstall picks between them by how
 * root rights are obtained, and the installer classes wrap the checks and installs in the common
 * installer interface. Program output goes through LineCutter to a LineHandler, which FollowOutput
 * turns into progress events. Both runners watch the context, so a cancelled install ends its
 * program.
 */
#include "agents/install/prerequisites.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "terminal/pty/pty.h"
#include "utils/cmdutil/command.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

// POSIX leaves this declaration to the program. RunCommand copies the list when it has variables
// to add.
extern char** environ;

namespace install {
namespace {

constexpr std::size_t kTailBytes = 500;
// What RunCommand keeps of a program's output, and how long it still reads
// after killing the program's tree: a descendant that left the tree's group
// may hold the output open for as long as it likes.
constexpr std::size_t kRunOutputLimit = 8u << 20;
constexpr auto kReadAfterKill = std::chrono::seconds(2);
// What is kept of a terminal's recent output to find a prompt split across
// two reads.
constexpr std::size_t kPromptWindow = 512;

// Without a line feed, find gives npos and the whole text is returned.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The longest line passed on: a progress line is short, a longer one is
// cut rather than held whole.
constexpr std::size_t kLineLimit = 300;

// Cuts a program's output into lines for a LineHandler: a line ends at
// "\n" or at "\r" (a progress line drawn over itself); terminal colour
// codes and blank lines are dropped.
class LineCutter {
 public:
  // Keeps a reference, so the handler must outlive the cutter; both runners pass a parameter that
  // lasts for their whole call.
  explicit LineCutter(const LineHandler& h) : h_(h) {}
  // Chunks may split a line anywhere, so the rest waits in pending_ for the next call. Up to 1200
  // bytes are held for a line of at most 300, which leaves room for colour codes removed later;
  // what comes beyond that is dropped until the line ends. A CR LF pair flushes twice, and the
  // second, blank line is discarded.
  void Feed(std::string_view chunk) {
    if (!h_) return;
    for (char c : chunk) {
      if (c == '\n' || c == '\r')
        Flush();
      else if (pending_.size() < 4 * kLineLimit)
        pending_ += c;
    }
  }
  // Also called by the runners at the end of the output, for a last line that has no line feed.
  void Flush() {
    if (!h_) return;
    std::string line;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] == '\x1b' && i + 1 < pending_.size() && pending_[i + 1] == '[') {
        // Skips to the final byte of the escape sequence, and the loop's own step passes over it:
        // for ESC [ 3 2 m the index starts at 3 and stops at m. A sequence cut off at the end runs
        // to the end of the buffer and is dropped.
        i += 2;
        while (i < pending_.size() && !(pending_[i] >= '@' && pending_[i] <= '~')) ++i;
        continue;
      }
      line += pending_[i];
    }
    pending_.clear();
    const auto text = utils::TrimView(line);
    if (text.empty()) return;
    // Cut, if at all, before a character, not inside one.
    size_t end = std::min(text.size(), kLineLimit);
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The view points into a local string, so a handler that keeps the line must copy it, as
    // FollowOutput does.
    h_(text.substr(0, end));
  }

 private:
  const LineHandler& h_;
  std::string pending_;
};

std::string DefaultNodeHint() {
  return utils::Format(
      "Please install Node.js (>= 18) first.\nWindows/Linux: Visit %s to download and install\nmacOS: Recommended to "
      "run brew install node",
      kNodeSite);
}

// The effective user counts here, since it decides what a started program may do.
bool IsRoot() { return ::geteuid() == 0; }

}  // namespace

// An empty handler means nobody is listening; this and the two helpers below then do nothing, so
// callers need no check.
void Report(const InstallHandler& h, std::string stage, std::string message, double percent) {
  if (h) h(InstallProgress{.stage = std::move(stage), .message = std::move(message), .percent = percent});
}

void ReportCompleted(const InstallHandler& h, std::string message, std::string stage) {
  if (h)
    h(InstallProgress{.stage = std::move(stage), .message = std::move(message), .percent = 100, .is_completed = true});
}

void ReportError(const InstallHandler& h, std::string message) {
  if (h) h(InstallProgress{.stage = "error", .message = std::move(message), .is_error = true});
}

// Returns a handler that turns each output line into a progress event between from and to. The
// total number of lines is unknown, so the share is n / (n + 10): from 20 to 95, the first line
// gives 26, the tenth 57 and the ninetieth 87. The end value itself is not reached, which leaves
// the last step to the completion report.
LineHandler FollowOutput(const InstallHandler& h, std::string stage, std::string message, double from, double to) {
  // An empty handler comes back for an empty one, and LineCutter then skips its work.
  if (!h) return {};
  // The count is shared because a std::function may be copied; each copy would otherwise count
  // from its own start.
  auto lines = std::make_shared<int>(0);
  return [h, stage = std::move(stage), message = std::move(message), from, to, lines](std::string_view line) {
    const double n = ++*lines;
    // Halfway after ten lines, and on toward the end however many come.
    const double percent = std::floor(from + (to - from) * n / (n + 10));
    h(InstallProgress{.stage = stage, .message = message, .percent = percent, .output = std::string(line)});
  };
}

// Starts the program with its output on a pipe and reads until the pipe ends, the context is done
// or the time after a kill runs out. The output read so far is returned along with an error, so
// callers can show why a program failed.
RunOutput RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, bool merge_stderr, const std::vector<std::string>& extra_env,
                     const LineHandler& on_line) {
  RunOutput out;
  LineCutter lines(on_line);
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; one that inherited the
  // write end would hold the output open.
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    out.error = utils::Error::FromErrno("pipe", errno);
    return out;
  }
  cmdutil::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.dir = dir;
  cmd.stdout_fd = fds[1];
  if (merge_stderr) cmd.stderr_fd = fds[1];
  // The extra variables are added to a copy of this process's environment, so the program still
  // finds PATH and the rest.
  if (!extra_env.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cmd.env = std::move(env);
  }
  cmdutil::ConfigureCommand(cmd);
  // The write end is closed here right after the start, whether it worked or not. As long as this
  // process held it, the read below would not see the end of the output.
  auto proc = cmdutil::Start(cmd);
  ::close(fds[1]);
  if (!proc) {
    ::close(fds[0]);
    out.error = proc.error();
    return out;
  }
  bool killed = false, too_much = false;
  std::chrono::steady_clock::time_point read_until;
  for (;;) {
    // The kill happens once and reading goes on for a short while, to collect what the program
    // wrote before it ended.
    if (!killed && ctx.Done()) {
      (void)cmdutil::KillProcessTree(proc->pid());
      killed = true;
      read_until = std::chrono::steady_clock::now() + kReadAfterKill;
    }
    if (killed && std::chrono::steady_clock::now() >= read_until) {
      utils::Logf("[RunCommand] %s: output still open %v after the kill, not read further", program, kReadAfterKill);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 50 ms at a time. A timeout or an interrupted poll goes back to the top, where
    // the context is looked at again, so a silent program can be cancelled too.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // The line handler sees every chunk, including those past the limit that are not kept.
      lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
      // Read on to the end, so the program never blocks on a full pipe, but
      // keep no more than the limit.
      if (out.output.size() + static_cast<size_t>(n) > kRunOutputLimit)
        too_much = true;
      else
        out.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read is tried again; a return of zero is the end of the output and leaves the
    // loop, as does any other error.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  lines.Flush();
  ::close(fds[0]);
  // A program may close its output and still not end: the context bounds
  // that wait too.
  while (!killed && !proc->Exited()) {
    if (ctx.Done()) {
      (void)cmdutil::KillProcessTree(proc->pid());
      killed = true;
      break;
    }
    ::usleep(10'000);
  }
  // A failed wait or a bad exit status goes before the size error, so output over the limit is
  // reported as the error only for a program that succeeded. A killed program ends up here as well
  // and yields its status text.
  auto status = proc->Wait();
  if (!status)
    out.error = status.error();
  else if (!status->Success())
    out.error = utils::Error(status->Text());
  else if (too_much)
    out.error = utils::Error(utils::Format("output larger than %d bytes", kRunOutputLimit));
  if (too_much) utils::Logf("[RunCommand] %s: output larger than %d bytes, the rest dropped", program, kRunOutputLimit);
  return out;
}

// Runs a program that may ask questions. This thread reads the terminal and answers prompts, while
// a second one closes the terminal when the context is done, because a blocking read can't look at
// the context itself.
RunOutput RunAtTerminal(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const PromptAnswers& answers, const LineHandler& on_line) {
  RunOutput out;
  LineCutter lines(on_line);
  auto term = pty::NewPTY();
  if (auto started = term->StartCommand(program, args, "", 120, 40); !started) {
    out.error = utils::Errorf("pty start failed: %w", started.error());
    return out;
  }
  // Ends the terminal when the context does; reads then end.
  std::atomic<bool> finished{false};
  // The thread uses locals of this function by reference, so it has to be joined before they go
  // away.
  auto watch = utils::StartThread("install-watch", [&] {
    while (!finished.load()) {
      if (ctx.Done()) {
        (void)term->Close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Without the watcher a cancelled context could not end the reads below, so the run is given up.
  if (!watch) {
    (void)term->Close();
    out.error = utils::Errorf("watch the terminal: %w", watch.error());
    return out;
  }
  std::string window;
  // The first of the markers in the window: where it ends, and whether it
  // asks for a password; npos when none is there.
  const auto next_prompt = [&window]() -> std::pair<size_t, bool> {
    static constexpr std::pair<std::string_view, bool> kMarkers[] = {{"Press RETURN", false},
                                                                     {"Press ENTER", false},
                                                                     {kSudoPrompt, true},
                                                                     {"Password:", true},
                                                                     {"password for", true}};
    size_t at = std::string::npos, end = std::string::npos;
    bool password = false;
    for (const auto& [marker, secret] : kMarkers) {
      const size_t found = window.find(marker);
      // npos is the largest value, so a marker that is not found can't win, and the one nearest
      // the front of the window does. With an ENTER prompt followed by a password prompt, the
      // ENTER prompt is answered first.
      if (found < at) at = found, end = found + marker.size(), password = secret;
    }
    return {end, password};
  };
  for (;;) {
    auto chunk = term->Read();
    if (!chunk) break;
    // The output may grow to 16 MiB before it is cut back to its last 8 MiB, so the costly move to
    // the front happens rarely and not on each read.
    out.output += *chunk;
    lines.Feed(*chunk);
    // Only the end is kept of a long run: that is where its failure shows.
    if (out.output.size() > 2 * kRunOutputLimit) out.output.erase(0, out.output.size() - kRunOutputLimit);
    window += *chunk;
    if (window.size() > kPromptWindow) window.erase(0, window.size() - kPromptWindow);
    // Each prompt is answered once, in the order they came: the window
    // goes on after it.
    for (;;) {
      const auto [end, password] = next_prompt();
      if (end == std::string::npos) break;
      // Removing everything through the marker keeps the same prompt from matching again; text
      // behind it stays, since it may hold the next prompt.
      window.erase(0, end);
      if (!password) {
        (void)term->Write("\n");
        continue;
      }
      // The input handler is called on the reading thread, so no output is read until it returns.
      // Without a handler, or with an empty answer, nothing is written.
      const std::string answer = answers.input ? answers.input(answers.password_prompt, true) : std::string();
      if (!answer.empty()) (void)term->Write(answer + "\n");
    }
  }
  lines.Flush();
  auto status = term->WaitStatus();
  // Set only after the wait, so the watcher can still close the terminal while the program is slow
  // to end.
  finished = true;
  watch->join();
  (void)term->Close();
  if (ctx.Done())
    out.error = ctx.Err();
  else if (!status)
    out.error = status.error();
  else if (!status->Success())
    out.error = utils::Error(status->Text());
  return out;
}

// Looks the name up without running it, so it says nothing about whether the program works.
bool IsCommandAvailable(const std::string& name) { return cmdutil::LookPath(name).has_value(); }

// The pkexec answer is given without looking for the program; callers ask CanInstallPackages
// first, which makes sure that one of the routes exists.
Elevation PackageElevation() {
  if (IsRoot()) return Elevation::kNone;
  return IsCommandAvailable("sudo") ? Elevation::kSudo : Elevation::kPkexec;
}

// Updates the package lists and then installs. As root these are two plain runs that need no
// prompt; otherwise both go into a single elevated command, so that one authorisation covers them.
RunOutput AptInstall(const Context& ctx, const std::vector<std::string>& packages, const InputHandler& input,
                     Elevation how, const LineHandler& on_line) {
  if (how == Elevation::kNone) {
    // Started through env, which sets the variables and then runs apt-get; the package names stay
    // separate arguments and no shell reads them.
    std::vector<std::string> install = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C", "apt-get", "install", "-y", "-q"};
    install.insert(install.end(), packages.begin(), packages.end());
    auto update =
        RunCommand(ctx, "apt-get", {"update", "-q"}, "", true, {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"}, on_line);
    // A failed update is returned as the result and nothing is installed.
    if (update.error) return update;
    return RunCommand(ctx, "env", install, "", true, {}, on_line);
  }
  PromptAnswers answers{input, "Please enter the administrator password to install packages:"};
  // One elevated shell-free command line: the update and the install run
  // one after the other through sh's "&&" with fixed words only. The C
  // locale keeps the prompts in the words looked for, for sudo and pkexec
  // as for what runs under them (which may reset the environment).
  std::string line = "LC_ALL=C apt-get update -q && LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get install -y -q";
  for (const auto& p : packages) line += " " + p;  // package names are ours, never the user's
  // With sudo the whole run reads: env LC_ALL=C sudo -p PROMPT sh -c LINE. The -p text is
  // kSudoPrompt, the same marker RunAtTerminal looks for, so the two must stay equal.
  std::vector<std::string> args = {"LC_ALL=C"};
  if (how == Elevation::kSudo)
    args.insert(args.end(), {"sudo", "-p", std::string(kSudoPrompt)});
  else
    args.push_back("pkexec");
  args.insert(args.end(), {"sh", "-c", line});
  return RunAtTerminal(ctx, "env", args, answers, on_line);
}

// Sets installed only when node answers with a version of 18 or higher and npm answers too. In the
// other cases the hint tells the user what to do, and the version is filled in as soon as node has
// answered.
DependencyInfo CheckNpm(const Context& ctx) {
  DependencyInfo info{"npm", false, "", "", DefaultNodeHint()};
  // The error stream is not merged, so a warning can't get into the version text.
  auto node = RunCommand(ctx, "node", {"--version"}, "", false);
  if (node.error) {
    if (CanInstallPackages()) info.install_hint = "APT detected, can automatically install Node.js 18+.";
    return info;
  }
  info.version = utils::Trim(node.output);
  if (!info.version.starts_with("v")) return info;
  const std::string rest = info.version.substr(1);
  const std::string major_text = rest.substr(0, rest.find('.'));
  if (major_text.empty() || major_text.find_first_not_of("0123456789") != std::string::npos) return info;
  // For v18.19.0 the text before the first dot is 18. The digits were checked above and the cut to
  // six keeps the number within an int, so stoi can't throw.
  const int major = std::stoi(major_text.substr(0, 6));
  if (major <= 17) {
    info.install_hint = utils::Format("Current Node.js version (%s) is too low, v18+ is required.", info.version);
    return info;
  }
  if (RunCommand(ctx, "npm", {"--version"}, "", false).error) {
    info.install_hint = "Node.js detected but npm not found, please reinstall Node.js.";
    return info;
  }
  info.installed = true;
  return info;
}

// Being on the path is not enough: the program must also run. The version is the first line it
// prints, not a bare number.
DependencyInfo CheckFfmpeg(const Context& ctx) {
  DependencyInfo info{"ffmpeg", false, "", "", "Please install ffmpeg manually or use a package manager."};
  if (!IsCommandAvailable("ffmpeg")) return info;
  auto run = RunCommand(ctx, "ffmpeg", {"-version"}, "", false);
  if (run.error) return info;
  info.installed = true;
  info.version = FirstLine(utils::Trim(run.output));
  return info;
}

// Needs both apt-get and a way to root rights, the same three ways that PackageElevation chooses
// from.
bool CanInstallPackages() {
  if (!IsCommandAvailable("apt-get")) return false;
  return IsRoot() || IsCommandAvailable("sudo") || IsCommandAvailable("pkexec");
}

// Installs both packages whether node is absent, too old or lacks npm. A node that already runs
// changes only the wording and the starting percentage. Each failure goes to the progress handler
// and into the returned error, as a caller may watch either.
utils::Result<void> InstallNode(const Context& ctx, const InstallHandler& progress, const InputHandler& input) {
  const bool present = !RunCommand(ctx, "node", {"--version"}, "", false).error;
  if (!CanInstallPackages()) {
    const std::string hint = DefaultNodeHint();
    ReportError(progress, hint);
    return utils::Fail(
        "Node.js cannot be installed automatically here (apt-get with root, sudo or pkexec is needed). " + hint);
  }
  const std::string label = present ? "upgrade" : "install";
  utils::Logf("Starting Node.js %s via APT", label);
  const std::string doing = present ? "Upgrading Node.js via APT..." : "Installing/repairing Node.js via APT...";
  const double from = present ? 10 : 20;
  Report(progress, "installing_dependency", doing, from);
  // Output lines move the bar up toward 95; 100 is left for the completion report.
  auto run = AptInstall(ctx, {"nodejs", "npm"}, input, PackageElevation(),
                        FollowOutput(progress, "installing_dependency", doing, from, 95));
  utils::Logf("APT %s result: err=%v, output:\n%s", label, run.error ? run.error->What() : std::string("<nil>"),
              OutputTail(run.output));
  if (run.error) {
    ReportError(progress, utils::Format("Node.js %s failed: %s", label, OutputTail(run.output)));
    return utils::Fail(utils::Errorf("apt-get %s failed: %w, output: %s", label, *run.error, OutputTail(run.output)));
  }
  ReportCompleted(progress,
                  present ? "Node.js upgrade completed, please restart the terminal to take effect."
                          : "Node.js installation completed, please restart the terminal to take effect.",
                  "installing_dependency");
  return {};
}

// Returns at most 500 bytes from the end: for a text of 600 bytes the start is 100, moved on if
// that falls inside a UTF-8 character. The tail may therefore be a little shorter than the limit,
// but not longer.
std::string OutputTail(std::string_view text) {
  if (text.size() <= kTailBytes) return std::string(text);
  size_t start = text.size() - kTailBytes;
  // Skip continuation bytes so the tail begins on a character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Returns the commands of the three systems together, whatever system is passed in; the caller
// picks by key. These are texts to show, while Install uses apt-get on its own path.
std::map<std::string, std::string> NodeInstaller::GetInstallCommands(const aicmd::OSType&) {
  return {{"windows", "winget install OpenJS.NodeJS"},
          {"macos", "brew install node"},
          {"linux", "sudo apt-get install -y nodejs npm"}};
}

std::map<std::string, std::string> NpmInstaller::GetInstallCommands(const aicmd::OSType&) {
  return {{"windows", "winget install OpenJS.NodeJS"},
          {"macos", "brew install node"},
          {"linux", "sudo apt install nodejs"}};
}

aicmd::InstallOutcome NodeInstaller::Install(const Context& ctx, const aicmd::OSType&, const InstallHandler& progress,
                                             const InputHandler& input) {
  aicmd::InstallOutcome out;
  // InstallNode has already reported a failure to the progress handler, so here it is only put
  // into the outcome.
  if (auto r = InstallNode(ctx, progress, input); !r) {
    out.result.message = utils::Format("Failed to install/upgrade Node.js: %v", r.error());
    out.result.error_details = r.error().What();
    return out;
  }
  out.result.success = true;
  out.result.message = "Node.js installed/upgraded successfully";
  // Asked again after the install, so the outcome carries the version that the node now found
  // reports.
  out.result.version = CheckNpm(ctx).version;
  out.result.need_restart = true;
  return out;
}

// The interface requires this method; it fails for any dependency, and so do the npm and ffmpeg
// versions.
utils::Result<void> NodeInstaller::InstallDependency(const Context&, const std::string&, const InstallHandler&,
                                                     const InputHandler&) {
  return utils::Fail("dependency installation not supported for node");
}

utils::Result<void> NpmInstaller::InstallDependency(const Context&, const std::string&, const InstallHandler&,
                                                    const InputHandler&) {
  return utils::Fail("dependency installation not supported for npm");
}

// Rests on CheckNpm, so a node below 18 or without npm counts as not installed, though its version
// is still returned.
utils::Result<aicmd::Installer::Installed> NodeInstaller::IsInstalled(const Context& ctx) {
  const auto info = CheckNpm(ctx);
  return Installed{info.installed, info.version};
}

std::map<std::string, std::string> FfmpegInstaller::GetInstallCommands(const aicmd::OSType&) {
  return {{"windows", "winget install ffmpeg"}, {"macos", "brew install ffmpeg"}, {"linux", "sudo apt install ffmpeg"}};
}

// Follows the same path as the Node.js install: check that apt can be used, report the start, run,
// then report the end. Where packages can't be installed, it returns before any progress is
// reported.
aicmd::InstallOutcome FfmpegInstaller::Install(const Context& ctx, const aicmd::OSType&, const InstallHandler& progress,
                                               const InputHandler& input) {
  aicmd::InstallOutcome out;
  if (!CanInstallPackages()) {
    out.result.message = "Automated installation for ffmpeg is not yet implemented. Please install it manually.";
    out.result.error_details = "Not implemented";
    return out;
  }
  const std::string doing = "Installing ffmpeg via APT...";
  Report(progress, "installing_dependency", doing, 20);
  auto run = AptInstall(ctx, {"ffmpeg"}, input, PackageElevation(),
                        FollowOutput(progress, "installing_dependency", doing, 20, 95));
  if (run.error) {
    const std::string tail = OutputTail(run.output);
    ReportError(progress, utils::Format("ffmpeg install failed: %s", tail));
    out.result.message = "ffmpeg installation failed";
    // The output can be empty when the program did not start at all, for example when the terminal
    // could not be opened; the error's own text is used then.
    out.result.error_details = tail.empty() ? run.error->What() : tail;
    return out;
  }
  // Success rests on apt-get's result; this check only supplies the version text.
  const auto info = CheckFfmpeg(ctx);
  ReportCompleted(progress, "ffmpeg installation completed");
  out.result.success = true;
  out.result.message = "ffmpeg installed successfully";
  out.result.version = info.version;
  return out;
}

utils::Result<void> FfmpegInstaller::InstallDependency(const Context&, const std::string&, const InstallHandler&,
                                                       const InputHandler&) {
  return utils::Fail("dependency installation not supported for ffmpeg");
}

utils::Result<aicmd::Installer::Installed> FfmpegInstaller::IsInstalled(const Context& ctx) {
  const auto info = CheckFfmpeg(ctx);
  return Installed{info.installed, info.version};
}

}  // namespace install
