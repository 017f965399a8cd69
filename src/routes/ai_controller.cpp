/*
 * Serves the AI chat and its settings over HTTP. RegisterRoutes ties each path to a handler that
 * calls AIService and answers with its value or its error text. SaveConfig has one step more:
 * CheckProviderNames goes over the provider table before SaveAIConfig passes it to the service.
 * The handlers keep nothing between calls.
 */
#include "routes/ai_controller.h"

#include <chrono>

#include "core/validator/names.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "utils/format.h"

namespace routes {

using utils::Json;

namespace {

// Goes into SecondsLimit together with the request's timeoutSec to give the time limit of a chat
// turn.
constexpr std::chrono::seconds kDefaultChatLimit{60};

struct ChatRequest {
  static constexpr const char* kName = "ChatRequest";
  std::string provider, user_message, history_json;
  int64_t timeout_sec = 0;
  void Read(utils::JsonReader& r) {
    r.Field("provider", provider).Field("userMessage", user_message).Field("historyJson", history_json);
    r.Field("timeoutSec", timeout_sec);
  }
};

struct AISaveConfigRequest {
  static constexpr const char* kName = "AISaveConfigRequest";
  Json configs;
  // Read with Any, so a value that isn't an object can get this far; WithCheckedProviderNames
  // allows for that.
  void Read(utils::JsonReader& r) { r.Any("configs", configs); }
};

struct AISaveRecorderProviderRequest {
  static constexpr const char* kName = "AISaveRecorderProviderRequest";
  std::string provider;
  void Read(utils::JsonReader& r) { r.Field("provider", provider); }
};

// The provider table with each name (its key) trimmed; a blank, too long or
// repeated name is refused before anything is stored.
utils::Result<Json> WithCheckedProviderNames(const Json& configs) {
  // Anything but an object has no names to check and goes on unchanged, leaving the service to
  // judge it.
  if (!configs.is_object()) return configs;
  Json out = Json::object();
  for (const auto& [key, value] : configs.items()) {
    // A name that CheckName refuses ends the function with its error, and the part of the table
    // built so far is dropped.
    VELK_ASSIGN_OR_RETURN(std::string name, validator::CheckName("provider", key));
    // Compares the trimmed names, since two different keys can become one: "local" and " local"
    // both give "local", and without this check the second would silently replace the first.
    if (out.contains(name))
      return utils::Fail(utils::Format("provider name \"%s\" is used twice", name), utils::ErrorKind::kInvalid);
    out[name] = value;
  }
  return out;
}

// The history travels as JSON text and isn't parsed here. The answer may be read only after the
// error check, as a failed result holds no value.
base::Response Chat(const ChatRequest& req, ai::AIService& assistant) {
  auto answer = assistant.Chat(req.provider, req.user_message, req.history_json,
                               base::SecondsLimit(req.timeout_sec, kDefaultChatLimit));
  if (!answer) return base::Error(answer.error().What());
  return base::Ok(*answer);
}

// The model table comes as a plain value, so there is no error to answer.
base::Response GetAIModels(ai::AIService& assistant) { return base::Ok(assistant.GetAIModels()); }

base::Response SaveAIConfig(const AISaveConfigRequest& req, ai::AIService& assistant) {
  return base::Reply(assistant.SaveAIConfig(req.configs));
}

// Takes the request by reference because the table with trimmed names replaces the one that was
// read, and SaveAIConfig must store the trimmed one.
utils::Result<void> CheckProviderNames(AISaveConfigRequest& req) {
  return base::Assign(req.configs, WithCheckedProviderNames(req.configs));
}

// Answers the settings as the service gives them; nothing is masked or changed at this level.
base::Response GetAIConfig(ai::AIService& assistant) {
  auto config = assistant.GetAIConfig();
  if (!config) return base::Error(config.error().What());
  return base::Ok(*config);
}

base::Response SaveRecorderAIProvider(const AISaveRecorderProviderRequest& req, ai::AIService& assistant) {
  return base::Reply(assistant.SaveRecorderAIProvider(req.provider));
}

base::Response GetRecorderAIProvider(ai::AIService& assistant) {
  auto provider = assistant.GetRecorderAIProvider();
  if (!provider) return base::Error(provider.error().What());
  return base::Ok(*provider);
}

}  // namespace

// SaveConfig is the one route with a Check. A new route that stores provider names needs the same
// one, or untrimmed and repeated names would get in.
void AIController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table assistant(ai_service_, "aiService");
  base::Mount(mux, "/api/v1/ai/",
              {
                  assistant.Route<ChatRequest>("Chat").Call(Chat),
                  assistant.Route("GetAIModels", base::kGetOrPost).Call(GetAIModels),
                  assistant.Route<AISaveConfigRequest>("SaveConfig").Check(CheckProviderNames).Call(SaveAIConfig),
                  assistant.Route("GetConfig", base::kGetOrPost).Call(GetAIConfig),
                  assistant.Route<AISaveRecorderProviderRequest>("SaveRecorderProvider").Call(SaveRecorderAIProvider),
                  assistant.Route("GetRecorderProvider", base::kGetOrPost).Call(GetRecorderAIProvider),
              });
}

}  // namespace routes
