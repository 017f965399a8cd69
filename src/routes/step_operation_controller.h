// POST /api/v1/step/SendResponse: the UI's answer to a step edit that an
// MCP tool asked of the flow editor, handed to the tool waiting for it.
#pragma once

#include "host/http/controller.h"

namespace service {
class StepOperationService;
}

namespace controller {

class StepOperationController : public service::Controller {
 public:
  explicit StepOperationController(service::StepOperationService* step_operation_service)
      : stepOperationService(step_operation_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::StepOperationService* const stepOperationService;
};

}  // namespace controller
