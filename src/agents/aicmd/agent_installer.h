// Installers of the five agent command lines: each is a global npm package
// whose one prerequisite is Node.js 18 or newer with npm.
#pragma once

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
  std::string found_line;          // "%s": the version
  std::string not_found_line;      // "%v": the error
  std::string dependency_command;
};

class AgentInstaller : public interfaces::Installer {
 public:
  explicit AgentInstaller(AgentPackage p) : p_(std::move(p)) {}

  utils::Result<std::vector<interfaces::DependencyInfo>> CheckDependencies(const interfaces::Context& ctx,
                                                                           const interfaces::OSType& os) override;
  std::map<std::string, std::string> GetInstallCommands(const interfaces::OSType& os) override;
  std::string GetName() override { return p_.name; }
  interfaces::InstallOutcome Install(const interfaces::Context& ctx, const interfaces::OSType& os,
                                     const interfaces::InstallHandler& progress,
                                     const interfaces::InputHandler& input) override;
  utils::Result<void> InstallDependency(const interfaces::Context& ctx, const std::string& name,
                                        const interfaces::InstallHandler& progress,
                                        const interfaces::InputHandler& input) override;
  utils::Result<Installed> IsInstalled(const interfaces::Context& ctx) override;

 private:
  AgentPackage p_;
};

// nullptr for a name that is not one of the five agents.
std::unique_ptr<AgentInstaller> NewAgentInstaller(const std::string& name);

}  // namespace aicmd
