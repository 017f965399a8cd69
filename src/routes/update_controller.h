// The routes under /api/v1/update/ for the UI's update prompt: the running
// version, the update the last check announced, installing or dismissing
// it, and restarting Chrome after an update.
#pragma once

#include "host/http/controller.h"

namespace desktop {
class UpdateService;
}  // namespace desktop

namespace routes {

class UpdateController : public host::Controller {
 public:
  explicit UpdateController(desktop::UpdateService* update_service) : update_service_(update_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

  // Answers only when the update did not go ahead: an install ends the
  // process.

 private:
  desktop::UpdateService* const update_service_;
};

}  // namespace routes
