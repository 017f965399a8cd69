// The routes under /api/v1/action/: notifications through one channel or
// all enabled ones, the channel settings (secrets masked) and a test
// message, for the notification settings page and any local caller.
#pragma once

#include "host/http/controller.h"

namespace service {
class ActionService;
}

namespace controller {

class ActionController : public service::Controller {
 public:
  explicit ActionController(service::ActionService* action_service) : actionService(action_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::ActionService* const actionService;
};

}  // namespace controller
