#include "routes/action_controller.h"

#include "browser/notify/action_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using service::Request;
using service::ResponseWriter;

namespace {

using base::kFixed;
constexpr const char* kService = "actionService";

struct ExecuteActionRequest {
  static constexpr const char* kName = "ExecuteActionRequest";
  std::string actionType;
  std::string params;  // the channel's parameters as JSON text
  void Read(utils::JsonReader& r) { r.Field("actionType", actionType).Field("params", params); }
};

struct SendNotificationRequest {
  static constexpr const char* kName = "SendNotificationRequest";
  std::string message;
  std::string subject;
  void Read(utils::JsonReader& r) { r.Field("message", message).Field("subject", subject); }
};

struct SaveActionConfigRequest {
  static constexpr const char* kName = "SaveActionConfigRequest";
  utils::Json configs;
  void Read(utils::JsonReader& r) { r.AnyObject("configs", configs); }
};

struct TestNotificationRequest {
  static constexpr const char* kName = "TestNotificationRequest";
  std::string platform;
  void Read(utils::JsonReader& r) { r.Field("platform", platform); }
};

}  // namespace

void ActionController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/action/", this, {
      {"ExecuteAction", &ActionController::handleExecuteAction},
      {"SendNotification", &ActionController::handleSendNotification},
      {"SaveActionConfig", &ActionController::handleSaveActionConfig},
      {"GetActionConfig", &ActionController::handleGetActionConfig},
      {"TestNotification", &ActionController::handleTestNotification},
  });
}

void ActionController::handleExecuteAction(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ExecuteActionRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, actionService, kService)) return;
  Answer(w, actionService->ExecuteAction(req.actionType, req.params));
}

void ActionController::handleSendNotification(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SendNotificationRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, actionService, kService)) return;
  Answer(w, actionService->SendNotification(req.message, req.subject));
}

void ActionController::handleSaveActionConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SaveActionConfigRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, actionService, kService)) return;
  // No settings at all are stored as an empty object, which reads back.
  if (req.configs.is_null()) req.configs = utils::Json::object();
  Answer(w, actionService->SaveActionConfig(req.configs));
}

void ActionController::handleGetActionConfig(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, actionService, kService)) return;
  Answer(w, actionService->GetActionConfig());
}

void ActionController::handleTestNotification(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  TestNotificationRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, actionService, kService)) return;
  Answer(w, actionService->TestNotification(req.platform));
}

}  // namespace controller
