#include "core/eventbus/step_operation_service.h"

#include "core/eventbus/bus.h"
#include "utils/json_codec.h"

namespace eventbus {

utils::Result<void> ReadJson(const utils::Json& v, StepOperationResponse& out) {
  return utils::JsonReader(v, "service.StepOperationResponse")
      .Field("requestId", out.requestId)
      .Field("success", out.success)
      .Field("message", out.message)
      .Field("error", out.error)
      .Done();
}

utils::Json ToJson(const StepOperationResponse& r) {
  return utils::JsonWriter()
      .Put("requestId", r.requestId)
      .Put("success", r.success)
      .Omit("message", r.message)
      .Omit("error", r.error)
      .Take();
}

void StepOperationService::SendResponse(const StepOperationResponse& response) {
  Response answer;
  answer.Success = response.success;
  answer.Message = response.message;
  answer.Error = response.error;
  eventbus::HandleResponse(response.requestId, std::move(answer));
}

}  // namespace eventbus
