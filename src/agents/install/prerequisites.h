// The prerequisites of the agent command lines and of video conversion:
// whether Node.js with npm and ffmpeg are usable, and installing them from
// Debian's archive (apt-get, through sudo or pkexec at a pseudo terminal
// when we are not root). No script from the internet is ever run. The
// agent installers and the dependency routes use these.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/aicmd/interfaces.h"

namespace install {

using aicmd::Context;
using aicmd::DependencyInfo;
using aicmd::InputHandler;
using aicmd::InstallHandler;
using aicmd::InstallProgress;

struct RunOutput {
  std::string output;
  std::optional<utils::Error> error;  // a failed start or a non-zero exit
};

// Told each line of a program's output as it comes, without its line end.
using LineHandler = std::function<void(std::string_view line)>;

// Runs the program without a terminal, bound to `ctx` (its tree is killed
// when the context ends). `extra_env` entries ("KEY=value") are added to
// ours.
RunOutput RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir = "", bool merge_stderr = true,
                     const std::vector<std::string>& extra_env = {}, const LineHandler& on_line = {});

// What an install tells its caller on the way; every installer reports
// through these.
void Report(const InstallHandler& h, std::string stage, std::string message, double percent);
void ReportCompleted(const InstallHandler& h, std::string message, std::string stage = "completed");
void ReportError(const InstallHandler& h, std::string message);

// A report for each line an installer prints during a long step: the
// percentage moves on from `from` toward `to` (never reaching it) with
// each line, and the line goes along, so the user sees the installer work.
LineHandler FollowOutput(const InstallHandler& h, std::string stage, std::string message, double from, double to);

// How a program run at a pseudo terminal is answered.
struct PromptAnswers {
  InputHandler input;
  std::string password_prompt;  // what the user is asked for a password
};
// What sudo is told to print when it asks for a password (its -p option),
// so the prompt is found in any language.
inline constexpr std::string_view kSudoPrompt = "[velk-agent] password: ";
// Runs the program at a new pseudo terminal: "Press RETURN/ENTER" gets a
// line break, each password prompt (ours above, or "Password:" / "password
// for") is asked of the user (secret) and the answer written, never
// logged; prompts are answered in the order they came, also several in one
// piece of output. Returns the whole output.
RunOutput RunAtTerminal(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const PromptAnswers& answers, const LineHandler& on_line = {});

// How apt-get runs: directly as root, else through sudo or pkexec at a
// pseudo terminal, with the C locale for the prompts read.
enum class Elevation { kNone, kSudo, kPkexec };
Elevation PackageElevation();
// Updates the package lists and installs the packages from Debian's archive.
RunOutput AptInstall(const Context& ctx, const std::vector<std::string>& packages, const InputHandler& input,
                     Elevation how, const LineHandler& on_line = {});

bool IsCommandAvailable(const std::string& name);

DependencyInfo CheckNpm(const Context& ctx);
DependencyInfo CheckFfmpeg(const Context& ctx);

// Whether Debian packages can be installed for the user: apt-get exists and
// we are root or can ask through sudo or pkexec.
bool CanInstallPackages();

// Installs or upgrades Node.js and npm from Debian's archive.
utils::Result<void> InstallNode(const Context& ctx, const InstallHandler& progress, const InputHandler& input);

// The last 500 bytes of the text (all of it when shorter), never starting
// inside a UTF-8 character.
std::string OutputTail(std::string_view text);

// Where Node.js is downloaded by hand.
inline constexpr std::string_view kNodeSite = "https://nodejs.org/";

// The three prerequisite installers the dependency routes pick by name.
class NodeInstaller : public aicmd::Installer {
 public:
  utils::Result<std::vector<DependencyInfo>> CheckDependencies(const Context&, const aicmd::OSType&) override {
    return std::vector<DependencyInfo>{};
  }
  std::map<std::string, std::string> GetInstallCommands(const aicmd::OSType& os) override;
  std::string GetName() override { return "node"; }
  aicmd::InstallOutcome Install(const Context& ctx, const aicmd::OSType& os, const InstallHandler& progress,
                                const InputHandler& input) override;
  utils::Result<void> InstallDependency(const Context&, const std::string&, const InstallHandler&,
                                        const InputHandler&) override;
  utils::Result<Installed> IsInstalled(const Context& ctx) override;
};

class NpmInstaller final : public NodeInstaller {
 public:
  std::map<std::string, std::string> GetInstallCommands(const aicmd::OSType& os) override;
  std::string GetName() override { return "npm"; }
  utils::Result<void> InstallDependency(const Context&, const std::string&, const InstallHandler&,
                                        const InputHandler&) override;
};

class FfmpegInstaller final : public aicmd::Installer {
 public:
  utils::Result<std::vector<DependencyInfo>> CheckDependencies(const Context&, const aicmd::OSType&) override {
    return std::vector<DependencyInfo>{};
  }
  std::map<std::string, std::string> GetInstallCommands(const aicmd::OSType& os) override;
  std::string GetName() override { return "ffmpeg"; }
  aicmd::InstallOutcome Install(const Context& ctx, const aicmd::OSType& os, const InstallHandler& progress,
                                const InputHandler& input) override;
  utils::Result<void> InstallDependency(const Context&, const std::string&, const InstallHandler&,
                                        const InputHandler&) override;
  utils::Result<Installed> IsInstalled(const Context& ctx) override;
};

}  // namespace install
