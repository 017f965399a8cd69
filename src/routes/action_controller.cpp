/*
 * Serves the notification calls over HTTP. RegisterRoutes ties each path to a request type and a
 * handler; the request's Read takes the fields from the JSON body, and the handler passes them to
 * ActionService and turns its result into the response. The handlers keep nothing between calls.
 */
#include "routes/action_controller.h"

#include "host/http/serve_mux.h"
#include "notify/action_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

namespace {

constexpr const char* kService = "actionService";

struct ExecuteActionRequest {
  static constexpr const char* kName = "ExecuteActionRequest";
  std::string action_type;
  std::string params;  // the channel's parameters as JSON text
  // The quoted names are the JSON keys the callers send, so they can't be renamed along with the
  // members.
  void Read(utils::JsonReader& r) { r.Field("actionType", action_type).Field("params", params); }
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

// `params` goes on as text; nothing here parses it or checks that it fits the channel.
base::Response ExecuteAction(const ExecuteActionRequest& req, notify::ActionService& actions) {
  return base::Reply(actions.ExecuteAction(req.action_type, req.params));
}

// Both arguments are strings, so swapping message and subject would still compile.
base::Response SendNotification(const SendNotificationRequest& req, notify::ActionService& actions) {
  return base::Reply(actions.SendNotification(req.message, req.subject));
}

// Settings read through GetActionConfig can be sent back unchanged, because the service takes the
// password mask to mean the stored password.
base::Response SaveActionConfig(const SaveActionConfigRequest& req, notify::ActionService& actions) {
  // No settings at all are stored as an empty object, which reads back.
  return base::Reply(actions.SaveActionConfig(req.configs.is_null() ? utils::Json::object() : req.configs));
}

base::Response GetActionConfig(notify::ActionService& actions) { return base::Reply(actions.GetActionConfig()); }

// Works for a channel that is not enabled too, so settings can be tried before they are switched
// on.
base::Response TestNotification(const TestNotificationRequest& req, notify::ActionService& actions) {
  return base::Reply(actions.TestNotification(req.platform));
}

}  // namespace

// The type given to Route must be the one the handler in Call takes; the route without a type has
// a handler that takes the service alone.
void ActionController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table actions(action_service_, kService);
  base::Mount(mux, "/api/v1/action/",
              {
                  actions.Route<ExecuteActionRequest>("ExecuteAction").Call(ExecuteAction),
                  actions.Route<SendNotificationRequest>("SendNotification").Call(SendNotification),
                  actions.Route<SaveActionConfigRequest>("SaveActionConfig").Call(SaveActionConfig),
                  actions.Route("GetActionConfig", base::kGetOrPost).Call(GetActionConfig),
                  actions.Route<TestNotificationRequest>("TestNotification").Call(TestNotification),
              });
}

}  // namespace routes
