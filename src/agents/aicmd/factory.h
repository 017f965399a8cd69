// Provider names to agent sessions and installers.
#pragma once

#include <memory>
#include <string>

#include "agents/aicmd/interfaces.h"

namespace aicmd {

// "claude", "codex", "gemini", "qwen", "opencode", compared exactly.
utils::Result<std::unique_ptr<PersistentCommander>> NewPersistentCommander(const std::string& provider,
                                                                           const std::string& working_dir);
utils::Result<std::unique_ptr<Installer>> NewInstaller(const std::string& provider);

}  // namespace aicmd
