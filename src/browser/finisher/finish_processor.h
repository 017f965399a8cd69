// The finisher as the router sees it: the extension's "task_finish" report
// turned into a request, and the run's state coming back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/run_status.h"
#include "utils/error.h"
#include "utils/json.h"

namespace finisher {

// MCP server name -> the names of its tools the model may call.
using MCPSelection = std::map<std::string, std::vector<std::string>>;

struct FinishRequest {
  std::string task_id;
  std::string run_id;
  // How the run ended as the extension reported it ("completed", "failed");
  // empty when the report carried none.
  model::RecordedStatus status;
  std::optional<utils::Json> state;  // an object, or absent
  utils::Json finish_data = utils::Json::object();
  // What to do when the run succeeded.
  std::string prompt;
  MCPSelection selected_mcps;
  std::string ai_provider;
  std::string output_var;
  // What to do when it failed.
  std::string error_prompt;
  MCPSelection error_selected_mcps;
  std::string error_ai_provider;
  std::string error_output_var;
};

class FinishProcessor {
 public:
  virtual ~FinishProcessor() = default;
  // The request's state, changed in place and returned (absent when it was
  // absent and nothing was stored); fails only when the AI conversation
  // failed.
  virtual utils::Result<std::optional<utils::Json>> ProcessFinish(FinishRequest& req) = 0;
};

}  // namespace finisher
