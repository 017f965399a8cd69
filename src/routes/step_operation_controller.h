// POST /api/v1/step/SendResponse: the UI's answer to a step edit that an
// MCP tool asked of the flow editor, handed to the tool waiting for it.
#pragma once

#include "host/http/controller.h"

namespace eventbus {
class StepOperationService;
}  // namespace eventbus

namespace routes {

class StepOperationController : public host::Controller {
 public:
  explicit StepOperationController(eventbus::StepOperationService* step_operation_service)
      : step_operation_service_(step_operation_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  eventbus::StepOperationService* const step_operation_service_;
};

}  // namespace routes
