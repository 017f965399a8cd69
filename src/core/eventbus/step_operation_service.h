// Passes the UI's answer to a step-editing request that an MCP tool made
// through the event bus back to the tool waiting for it.
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/json.h"

namespace eventbus {

struct StepOperationResponse {
  std::string request_id;
  bool success = false;
  std::string message;  // left out of JSON when empty
  std::string error;    // left out of JSON when empty
};

utils::Result<void> ReadJson(const utils::Json& v, StepOperationResponse& out);
utils::Json ToJson(const StepOperationResponse& r);

class StepOperationService {
 public:
  // An answer for a request nobody waits for any more has no effect.
  void SendResponse(const StepOperationResponse& response);
};

}  // namespace eventbus
