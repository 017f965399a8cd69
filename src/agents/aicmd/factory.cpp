/*
 * Turns a provider name into an agent session or an installer, handed back behind its interface
 * type. Four of the session names share one class, told apart by the AgentKind passed in, while
 * opencode has a class of its own. A name that matches nothing comes back as an error.
 */
#include "agents/aicmd/factory.h"

#include "agents/aicmd/agent_installer.h"
#include "agents/aicmd/opencode_provider.h"
#include "agents/aicmd/persistent_provider.h"
#include "utils/format.h"

namespace aicmd {

utils::Result<std::unique_ptr<PersistentCommander>> NewPersistentCommander(const std::string& provider,
                                                                           const std::string& working_dir) {
  using Ptr = std::unique_ptr<aicmd::PersistentCommander>;
  // The New calls return pointers to different concrete classes; this passes an error on or moves
  // the pointer into the interface's type.
  const auto made = [](auto r) -> utils::Result<Ptr> {
    if (!r) return utils::Fail(r.error());
    return Ptr(std::move(*r));
  };
  if (provider == "claude") return made(PersistentProvider::New(AgentKind::kClaude, working_dir));
  if (provider == "codex") return made(PersistentProvider::New(AgentKind::kCodex, working_dir));
  if (provider == "gemini") return made(PersistentProvider::New(AgentKind::kGemini, working_dir));
  if (provider == "qwen") return made(PersistentProvider::New(AgentKind::kQwen, working_dir));
  if (provider == "opencode") return made(OpenCodeProvider::New(working_dir));
  // An empty or differently cased name, such as "Claude", ends here too.
  return utils::Fail(utils::Format("persistent commander not supported for provider: %s", provider));
}

utils::Result<std::unique_ptr<Installer>> NewInstaller(const std::string& provider) {
  // A null pointer means no installer for that name.
  if (auto installer = NewAgentInstaller(provider)) return std::unique_ptr<Installer>(std::move(installer));
  return utils::Fail(utils::Format("installer not supported for provider: %s", provider));
}

}  // namespace aicmd
