#include "routes/action_controller.h"

#include "host/http/serve_mux.h"
#include "notify/action_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::Answer;
using base::DecodeBody;
using host::Request;
using host::ResponseWriter;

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

void ActionController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/action/", {
      base::Route<ExecuteActionRequest>("ExecuteAction").Need(actionService, kService).Call([this](ExecuteActionRequest& req, auto& s) {
        return base::Reply(s.ExecuteAction(req.actionType, req.params));
      }),
      base::Route<SendNotificationRequest>("SendNotification").Need(actionService, kService).Call([this](SendNotificationRequest& req, auto& s) {
        return base::Reply(s.SendNotification(req.message, req.subject));
      }),
      base::Route<SaveActionConfigRequest>("SaveActionConfig").Need(actionService, kService).Call([this](SaveActionConfigRequest& req, auto& s) {
        // No settings at all are stored as an empty object, which reads back.
        if (req.configs.is_null()) req.configs = utils::Json::object();
        return base::Reply(s.SaveActionConfig(req.configs));
      }),
      base::Route("GetActionConfig", base::kGetOrPost).Need(actionService, kService).Call([this](auto& s) {
        return base::Reply(s.GetActionConfig());
      }),
      base::Route<TestNotificationRequest>("TestNotification").Need(actionService, kService).Call([this](TestNotificationRequest& req, auto& s) {
        return base::Reply(s.TestNotification(req.platform));
      }),
  });
}

}  // namespace routes
