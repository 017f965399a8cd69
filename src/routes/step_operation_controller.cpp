#include "routes/step_operation_controller.h"

#include "core/eventbus/step_operation_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

namespace {

struct StepOperationRequest {
  static constexpr const char* kName = "StepOperationResponse";
  eventbus::StepOperationResponse value;
  void Read(utils::JsonReader& r) {
    r.Field("requestId", value.requestId)
        .Field("success", value.success)
        .Field("message", value.message)
        .Field("error", value.error);
  }
};

}  // namespace

void StepOperationController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/step/", {
      base::Route<StepOperationRequest>("SendResponse")
          .Need(stepOperationService, "stepOperationService")
          .Call([](StepOperationRequest& req, auto& s) {
            // Whether or not a tool still waits, the UI's part is done.
            s.SendResponse(req.value);
            return base::Ok();
          }),
  });
}

}  // namespace routes
