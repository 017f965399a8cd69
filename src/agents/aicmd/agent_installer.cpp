/*
 * Installs agent command lines through npm and checks whether they answer, with package names and
 * texts taken from one record per agent. Install checks the dependencies, installs the missing
 * ones, picks the npm target, runs npm and then verifies through IsInstalled, reporting rising
 * percentages on the way. A failing step ends the run with a message for the user and a wrapped
 * error in the same outcome. ChooseNpmTarget and FindAgentCommand depend on one folder: what is
 * installed under $HOME/.local is looked for in its bin, so a command not yet on PATH is still
 * found.
 */
#include "agents/aicmd/agent_installer.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "agents/install/prerequisites.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/text.h"

namespace aicmd {
namespace {

constexpr const char* kRegistryUnreachable =
    "Could not reach the npm package registry: check the network connection, then try again";

// npm's own codes for a registry it could not reach (no network, no name
// service, a refused or silent connection).
bool RegistryUnreachable(std::string_view output) {
  // The search covers the whole output and minds case: "npm error code ENOTFOUND" gives true,
  // while a plain "E404" matches nothing and gives false.
  for (std::string_view code :
       {"ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "ENETUNREACH", "EHOSTUNREACH"})
    if (output.find(code) != std::string_view::npos) return true;
  return false;
}

using install::Report;
using install::ReportCompleted;
using install::ReportError;

// Written to standard output, as the command's own version check is.
void Say(const std::string& line) { [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size()); }

// Claude's wording differs from the others' pattern, so it has a full entry; the other four are
// put together from a short row. An unknown name gives a record with an empty name, which
// NewAgentInstaller tests for.
AgentPackage Package(const std::string& name) {
  const std::string site(install::kNodeSite);
  const std::string manual_second = "Please manually install Node.js (" + site + ")";
  const std::string manual_dep = "Node.js installation required (" + site + ")";
  if (name == "claude")
    return {"claude",
            "@anthropic-ai/claude-code",
            "Claude CLI",
            "[ClaudeInstaller]",
            "Recommended to try manual installation: npm install -g @anthropic-ai/claude-code",
            "Claude CLI installation completed; terminal restart may be required for use",
            "Claude CLI installation completed, please restart terminal for use",
            "Automatic Node.js installation failed: %v.",
            "Please install Node.js manually (" + site + ")",
            "[ClaudeInstaller] IsInstalled: claude CLI is installed, version=%s\n",
            "[ClaudeInstaller] IsInstalled: claude CLI not detected, err=%v\n",
            "Requires Node.js (" + site + ")"};
  struct Row {
    const char* name;
    const char* package;
    const char* label;
    const char* tag;
    const char* manual;
    const char* found_word;
  };
  static const Row rows[] = {
      {"codex", "@openai/codex", "Codex CLI", "[CodexInstaller]", "Manually try: npm install -g @openai/codex",
       "already installed"},
      {"gemini", "@google/gemini-cli", "Gemini CLI", "[GeminiInstaller]",
       "Manually try: npm install -g @google/gemini-cli", "already installed"},
      {"opencode", "@anthropic/opencode", "OpenCode CLI", "[OpenCodeInstaller]",
       "Manually try: npm install -g @anthropic/opencode", "already installed"},
      {"qwen", "@qwen-code/qwen-code@latest", "Qwen CLI", "[QwenInstaller]",
       "Manual installation recommended: npm install -g @qwen-code/qwen-code@latest", "installed"},
  };
  for (const Row& r : rows) {
    if (name != r.name) continue;
    const std::string label = r.label;
    // The values meet AgentPackage's fields by position, here and in Claude's entry, so a field
    // added or moved there must be moved in both. The %s and %v stay in the text for a later
    // Format: codex gets "[CodexInstaller] IsInstalled: codex CLI already installed, version=%s".
    return {r.name,
            r.package,
            label,
            r.tag,
            r.manual,
            label + " installation completed; terminal restart might be required for usage",
            label + " installation completed, please use after restarting terminal",
            "Automatic installation of Node.js failed: %v.",
            manual_second,
            std::string(r.tag) + " IsInstalled: " + r.name + " CLI " + r.found_word + ", version=%s\n",
            std::string(r.tag) + " IsInstalled: " + r.name + " CLI not detected, err=%v\n",
            manual_dep};
  }
  return {};
}

}  // namespace

std::unique_ptr<AgentInstaller> NewAgentInstaller(const std::string& name, NpmTargetChooser target) {
  AgentPackage p = Package(name);
  if (p.name.empty()) return nullptr;
  return std::make_unique<AgentInstaller>(std::move(p), std::move(target));
}

NpmTarget ChooseNpmTarget(const aicmd::Context& ctx) {
  // An empty target means npm's own global folder. Root needs no other place.
  if (::geteuid() == 0) return {};
  const char* home = std::getenv("HOME");
  // Without a home folder there is no prefix to offer, so npm's own is kept even if it may not be
  // writable.
  if (!home || !*home) return {};
  auto prefix = install::RunCommand(ctx, "npm", {"prefix", "-g"}, "", false);
  // npm ends the path with a newline, which access() would take as part of the name.
  const std::string folder = utils::Trim(prefix.output);
  // A failed or empty answer from npm counts like a folder that can't be written: both lead to the
  // user's own prefix.
  if (!prefix.error && !folder.empty() && ::access(folder.c_str(), W_OK) == 0) return {};
  return NpmTarget{std::filesystem::path(home) / ".local"};
}

utils::Result<std::string> FindAgentCommand(const std::string& name) {
  auto found = cmdutil::LookPath(name);
  if (found) return found;
  if (const char* home = std::getenv("HOME"); home && *home) {
    // On Unix npm links a global package's commands into the prefix's bin folder, so this path
    // must follow the prefix in ChooseNpmTarget.
    const auto own = std::filesystem::path(home) / ".local" / "bin" / name;
    if (::access(own.c_str(), X_OK) == 0) return own.string();
  }
  return found;
}

utils::Result<std::vector<DependencyInfo>> AgentInstaller::CheckDependencies(const aicmd::Context& ctx, const OSType&) {
  return std::vector<DependencyInfo>{install::CheckNpm(ctx)};
}

std::map<std::string, std::string> AgentInstaller::GetInstallCommands(const OSType&) {
  return {{"cli", "npm install -g " + p_.package}, {"dependency", p_.dependency_command}};
}

// A missing command is a successful result holding Installed{false, ""}, not an error, so callers
// must look at the inner flag too.
utils::Result<Installer::Installed> AgentInstaller::IsInstalled(const aicmd::Context& ctx) {
  const auto command = FindAgentCommand(p_.name);
  // When the lookup fails the bare name is still run, so the error that fills not_found_line comes
  // from the attempt itself.
  auto run = install::RunCommand(ctx, command ? *command : p_.name, {"--version"}, "", false);
  if (run.error) {
    Say(utils::Format(p_.not_found_line, *run.error));
    return Installed{false, ""};
  }
  const std::string version = utils::Trim(run.output);
  Say(utils::Format(p_.found_line, version));
  return Installed{true, version};
}

utils::Result<void> AgentInstaller::InstallDependency(const aicmd::Context& ctx, const std::string& name,
                                                      const InstallHandler& progress, const InputHandler& input) {
  // "npm" is the one name accepted, so the name of the dependency that CheckDependencies lists has
  // to match it.
  if (name != "npm") return utils::Fail(utils::Format("Unknown dependency: %s", name));
  if (auto r = install::InstallNode(ctx, progress, input); !r) {
    ReportError(progress, utils::Format(p_.node_failure_first, r.error()) + "\n" + p_.node_failure_second);
    return utils::Fail(utils::Errorf("Node.js automatic installation failed: %w", r.error()));
  }
  return {};
}

InstallOutcome AgentInstaller::Install(const aicmd::Context& ctx, const OSType& os, const InstallHandler& progress,
                                       const InputHandler& input) {
  InstallOutcome out;
  Report(progress, "checking_dependencies", "Checking dependencies...", 5);
  auto deps = CheckDependencies(ctx, os);
  // If the check itself fails, the list is empty and the installation goes on; a missing npm then
  // shows up when npm is run below.
  for (const auto& dep : deps ? *deps : std::vector<DependencyInfo>{}) {
    if (dep.installed) continue;
    Report(progress, "installing_dependency", utils::Format("Installing dependency: %s...", dep.name), 10);
    if (auto r = InstallDependency(ctx, dep.name, progress, input); !r) {
      out.result.message = utils::Format("Failed to install dependency %s", dep.name);
      out.result.error_details = r.error().What();
      out.error = utils::Errorf("Failed to install dependency %s: %w", dep.name, r.error());
      return out;
    }
  }
  Report(progress, "installing_cli", utils::Format("Installing %s...", p_.label), 20);
  const std::string downloading = utils::Format("Downloading and installing %s, please wait...", p_.label);
  Report(progress, "installing_cli", downloading, 50);
  // Chosen after the dependencies, because the default chooser asks npm, which may have been
  // installed just above. An empty chooser means npm's own folder.
  const NpmTarget target = target_ ? target_(ctx) : NpmTarget{};
  // npm says nothing until it is done unless asked for its requests: one
  // line per package fetched is what shows the download going on.
  std::vector<std::string> args = {"install", "-g", "--loglevel", "http"};
  // For codex with a user prefix, the command becomes: npm install -g --loglevel http --prefix
  // $HOME/.local @openai/codex.
  if (target.user_prefix) args.insert(args.end(), {"--prefix", target.user_prefix->string()});
  args.push_back(p_.package);
  auto run = install::RunCommand(ctx, "npm", args, "", true, {},
                                 install::FollowOutput(progress, "installing_cli", downloading, 50, 88));
  if (run.error) {
    // When npm printed nothing, the run's own error stands in, so the details are not left blank.
    const std::string details = install::OutputTail(run.output.empty() ? run.error->What() : run.output);
    const bool offline = RegistryUnreachable(run.output);
    const std::string reason = offline ? std::string(kRegistryUnreachable) : "Installation failed: " + details;
    ReportError(progress, reason + "\n" + p_.manual_line);
    out.result.message = offline ? std::string(kRegistryUnreachable) : p_.label + " installation failed";
    out.result.error_details = details;
    out.error = utils::Errorf("Failed to install %s: %w", p_.label, *run.error);
    return out;
  }
  Report(progress, "verifying", "Verifying installation...", 90);
  auto installed = IsInstalled(ctx);
  // npm has succeeded by now, so a command that doesn't answer still counts as success, with no
  // version and a message asking for a terminal restart.
  if (!installed || !installed->installed) {
    ReportCompleted(progress, p_.completed_progress);
    out.result = {true, p_.completed_message, "", true, ""};
    return out;
  }
  ReportCompleted(progress, utils::Format("%s installation completed, version: %s", p_.label, installed->version));
  out.result = {true, p_.label + " installation completed", installed->version, false, ""};
  if (target.user_prefix) {
    const std::string bin = (*target.user_prefix / "bin").string();
    const char* path = std::getenv("PATH");
    // Colons at both ends let the search match whole entries: "/usr/bin:/bin" becomes
    // ":/usr/bin:/bin:", so the first and last are found too and a longer folder name that begins
    // alike is not.
    const std::string search = std::string(":") + (path ? path : "") + ":";
    if (search.find(":" + bin + ":") == std::string::npos) {
      out.result.message += utils::Format(
          "; it is in %s, which is not on PATH: add that folder to PATH (or log in again) to run %s", bin, p_.name);
      out.result.need_restart = true;
    }
  }
  return out;
}

}  // namespace aicmd
