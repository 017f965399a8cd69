// The seam to the agent command lines for provider names ending in "_cli":
// one prompt answered by the provider's agent session. Filled by the
// composition root once the agent runners exist; until then such
// providers fail clearly instead of reaching any endpoint.
#pragma once

#include <chrono>
#include <string>

#include "utils/error.h"

namespace ai {

class CLIChat {
 public:
  virtual ~CLIChat() = default;
  // A zero timeout lets the session apply its own default.
  virtual utils::Result<std::string> ChatCLI(const std::string& provider, const std::string& message,
                                             std::chrono::milliseconds timeout) = 0;
};

}  // namespace ai
