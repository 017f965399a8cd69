#include "routes/step_operation_controller.h"

#include "host/http/serve_mux.h"
#include "host/system/step_operation_service.h"
#include "routes/base/response.h"

namespace controller {

namespace {

struct StepOperationRequest {
  static constexpr const char* kName = "StepOperationResponse";
  service::StepOperationResponse value;
  void Read(utils::JsonReader& r) {
    r.Field("requestId", value.requestId)
        .Field("success", value.success)
        .Field("message", value.message)
        .Field("error", value.error);
  }
};

}  // namespace

void StepOperationController::RegisterRoutes(service::ServeMux& mux) {
  mux.HandleFunc("/api/v1/step/SendResponse",
                 base::WithCORS([this](service::ResponseWriter& w, const service::Request& r) {
                   handleSendResponse(w, r);
                 }));
}

void StepOperationController::handleSendResponse(service::ResponseWriter& w, const service::Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  StepOperationRequest req;
  if (!base::DecodeBody(w, r, req, base::DecodeFailure::kFixedText)) return;
  if (!base::RequireService(w, stepOperationService, "stepOperationService")) return;
  // Whether or not a tool still waits, the UI's part is done.
  stepOperationService->SendResponse(req.value);
  base::SendResponse(w);
}

}  // namespace controller
