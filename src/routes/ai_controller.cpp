#include "routes/ai_controller.h"

#include <chrono>

#include "core/validator/names.h"
#include "host/http/serve_mux.h"
#include "utils/format.h"
#include "routes/base/response.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;
constexpr std::chrono::seconds kDefaultChatLimit{60};

struct ChatRequest {
  static constexpr const char* kName = "ChatRequest";
  std::string provider, userMessage, historyJson;
  int64_t timeoutSec = 0;
  void Read(utils::JsonReader& r) {
    r.Field("provider", provider).Field("userMessage", userMessage).Field("historyJson", historyJson);
    r.Field("timeoutSec", timeoutSec);
  }
};

struct AISaveConfigRequest {
  static constexpr const char* kName = "AISaveConfigRequest";
  Json configs;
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
  if (!configs.is_object()) return configs;
  Json out = Json::object();
  for (const auto& [key, value] : configs.items()) {
    VELK_ASSIGN_OR_RETURN(std::string name, validator::CheckName("provider", key));
    if (out.contains(name))
      return utils::Fail(utils::Format("provider name \"%s\" is used twice", name), utils::ErrorKind::Invalid);
    out[name] = value;
  }
  return out;
}

}  // namespace

void AIController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/ai/", this, {
      {"Chat", &AIController::handleChat},
      {"GetAIModels", &AIController::handleGetAIModels},
      {"SaveConfig", &AIController::handleSaveConfig},
      {"GetConfig", &AIController::handleGetConfig},
      {"SaveRecorderProvider", &AIController::handleSaveRecorderProvider},
      {"GetRecorderProvider", &AIController::handleGetRecorderProvider},
  });
}

void AIController::handleChat(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ChatRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, aiService, "aiService")) return;
  auto answer = aiService->Chat(req.provider, req.userMessage, req.historyJson,
                                base::SecondsLimit(req.timeoutSec, kDefaultChatLimit));
  if (!answer) return SendError(w, answer.error().What());
  SendResponse(w, *answer);
}

void AIController::handleGetAIModels(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, aiService, "aiService")) return;
  SendResponse(w, aiService->GetAIModels());
}

void AIController::handleSaveConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  AISaveConfigRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  auto configs = WithCheckedProviderNames(req.configs);
  if (!configs) return SendError(w, configs.error().What());
  if (!base::RequireService(w, aiService, "aiService")) return;
  Answer(w, aiService->SaveAIConfig(*configs));
}

void AIController::handleGetConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, aiService, "aiService")) return;
  auto config = aiService->GetAIConfig();
  if (!config) return SendError(w, config.error().What());
  SendResponse(w, *config);
}

void AIController::handleSaveRecorderProvider(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  AISaveRecorderProviderRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, aiService, "aiService")) return;
  Answer(w, aiService->SaveRecorderAIProvider(req.provider));
}

void AIController::handleGetRecorderProvider(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, aiService, "aiService")) return;
  auto provider = aiService->GetRecorderAIProvider();
  if (!provider) return SendError(w, provider.error().What());
  SendResponse(w, *provider);
}

}  // namespace controller
