/*
 * Turns the UI's step-operation answer into a bus Response and hands it to the process-wide bus,
 * which wakes the request waiting under the same id. The field table fixes the JSON keys for both
 * reading and writing.
 */
#include "core/eventbus/step_operation_service.h"

#include "core/eventbus/bus.h"
#include "utils/json_fields.h"

namespace eventbus {

namespace {

using namespace utils::field;

constexpr utils::JsonFields kStepOperationResponseFields{
    "StepOperationResponse",
    Put("requestId", &StepOperationResponse::request_id),
    Put("success", &StepOperationResponse::success),
    Omit("message", &StepOperationResponse::message),
    Omit("error", &StepOperationResponse::error),
};

}  // namespace

utils::Result<void> ReadJson(const utils::Json& v, StepOperationResponse& out) {
  return kStepOperationResponseFields.Read(v, out);
}
utils::Json ToJson(const StepOperationResponse& r) { return kStepOperationResponseFields.Write(r); }

void StepOperationService::SendResponse(const StepOperationResponse& response) {
  // The Response's data stays null, because a step answer carries only an outcome and texts.
  Response answer;
  answer.success = response.success;
  answer.message = response.message;
  answer.error = response.error;
  eventbus::HandleResponse(response.request_id, std::move(answer));
}

}  // namespace eventbus
