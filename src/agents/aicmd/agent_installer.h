// Installers of the five agent command lines: each is a global npm package
// whose one prerequisite is Node.js 18 or newer with npm.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/aicmd/interfaces.h"

namespace aicmd {

struct AgentPackage {
  std::string name;     // "claude": also the command that is verified
  std::string package;  // "@anthropic-ai/claude-code"
  std::string label;    // "Claude CLI"
  std::string tag;      // "[ClaudeInstaller]"
  std::string manual_line;
  std::string completed_progress;  // completed without a version
  std::string completed_message;
  std::string node_failure_first;  // "%v": the error
  std::string node_failure_second;
  std::string found_line;      // "%s": the version
  std::string not_found_line;  // "%v": the error
  std::string dependency_command;
};

// Where `npm install -g` puts the package: npm's own global folder, or,
// for a user who can't write there (Debian's npm puts it under /usr/local,
// which only root may change), a prefix of the user's own.
struct NpmTarget {
  std::optional<std::filesystem::path> user_prefix;  // "$HOME/.local"
};
using NpmTargetChooser = std::function<NpmTarget(const aicmd::Context&)>;
// Root, or npm's global folder writable: npm's own; else "$HOME/.local".
NpmTarget ChooseNpmTarget(const aicmd::Context& ctx);

// An agent's command line: on PATH, else where the user's own prefix put
// it, which a fresh install leaves off PATH until the next login. The
// PATH's error when it is in neither.
utils::Result<std::string> FindAgentCommand(const std::string& name);

class AgentInstaller : public Installer {
 public:
  explicit AgentInstaller(AgentPackage p, NpmTargetChooser target = ChooseNpmTarget)
      : p_(std::move(p)), target_(std::move(target)) {}

  utils::Result<std::vector<DependencyInfo>> CheckDependencies(const aicmd::Context& ctx, const OSType& os) override;
  std::map<std::string, std::string> GetInstallCommands(const OSType& os) override;
  std::string GetName() override { return p_.name; }
  InstallOutcome Install(const aicmd::Context& ctx, const OSType& os, const InstallHandler& progress,
                         const InputHandler& input) override;
  utils::Result<void> InstallDependency(const aicmd::Context& ctx, const std::string& name,
                                        const InstallHandler& progress, const InputHandler& input) override;
  // The command on PATH, else the one under the user's own prefix.
  utils::Result<Installed> IsInstalled(const aicmd::Context& ctx) override;

 private:
  AgentPackage p_;
  NpmTargetChooser target_;
};

// nullptr for a name that is not one of the five agents.
std::unique_ptr<AgentInstaller> NewAgentInstaller(const std::string& name, NpmTargetChooser target = ChooseNpmTarget);

}  // namespace aicmd
