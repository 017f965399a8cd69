// The routes under /api/v1/update/ for the UI's update prompt: the running
// version, the update the last check announced, installing or dismissing
// it, and restarting Chrome after an update.
#pragma once

#include "host/http/controller.h"

namespace service {
class UpdateService;
}

namespace controller {

class UpdateController : public service::Controller {
 public:
  explicit UpdateController(service::UpdateService* update_service) : updateService(update_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

  // Answers only when the update did not go ahead: an install ends the
  // process.

 private:
  service::UpdateService* const updateService;
};

}  // namespace controller
