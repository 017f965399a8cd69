// The routes under /api/v1/action/: notifications through one channel or
// all enabled ones, the channel settings (secrets masked) and a test
// message, for the notification settings page and any local caller.
#pragma once

#include "host/http/controller.h"

namespace notify {
class ActionService;
}  // namespace notify

namespace routes {

class ActionController : public host::Controller {
 public:
  explicit ActionController(notify::ActionService* action_service) : action_service_(action_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  notify::ActionService* const action_service_;
};

}  // namespace routes
