/*
 * Hands the UI's answer to a step operation over to the step operation service. The one route
 * parses the JSON body into a request struct, the handler passes its value on, and the reply is a
 * plain success whatever the service made of it.
 */
#include "routes/step_operation_controller.h"

#include "core/eventbus/step_operation_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

namespace {

struct StepOperationRequest {
  static constexpr const char* kName = "StepOperationResponse";
  // Read fills the event bus's own type directly, so the handler has nothing to convert.
  eventbus::StepOperationResponse value;
  void Read(utils::JsonReader& r) {
    r.Field("requestId", value.request_id)
        .Field("success", value.success)
        .Field("message", value.message)
        .Field("error", value.error);
  }
};

base::Response SendStepResponse(const StepOperationRequest& req, eventbus::StepOperationService& operations) {
  // Whether or not a tool still waits, the UI'operations part is done.
  operations.SendResponse(req.value);
  return base::Ok();
}

}  // namespace

void StepOperationController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table operations(step_operation_service_, "stepOperationService");
  base::Mount(mux, "/api/v1/step/",
              {
                  operations.Route<StepOperationRequest>("SendResponse").Call(SendStepResponse),
              });
}

}  // namespace routes
