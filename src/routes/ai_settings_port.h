// What the AI chat routes need of the chat service besides one chat turn:
// the model table, the providers' settings (keys masked on the way out,
// kept when the mask comes back) and the provider used for recordings.
#pragma once

#include <string>

#include "browser/finisher/ai_ports.h"
#include "utils/error.h"
#include "utils/json.h"

namespace controller {

class AISettingsService : public service::AIChatService {
 public:
  // Provider name -> list of model names.
  virtual utils::Json GetAIModels() = 0;
  virtual utils::Result<void> SaveAIConfig(const utils::Json& configs) = 0;
  virtual utils::Result<utils::Json> GetAIConfig() = 0;
  virtual utils::Result<void> SaveRecorderAIProvider(const std::string& provider) = 0;
  virtual utils::Result<std::string> GetRecorderAIProvider() = 0;
};

}  // namespace controller
