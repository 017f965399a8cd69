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

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
struct FinishRequest {
  std::string TaskID;
  std::string RunID;
  // How the run ended as the extension reported it ("completed", "failed");
  // empty when the report carried none.
  model::RecordedStatus Status;
  std::optional<utils::Json> State;  // an object, or absent
  utils::Json FinishData = utils::Json::object();
  // What to do when the run succeeded.
  std::string Prompt;
  MCPSelection SelectedMCPs;
  std::string AIProvider;
  std::string OutputVar;
  // What to do when it failed.
  std::string ErrorPrompt;
  MCPSelection ErrorSelectedMCPs;
  std::string ErrorAIProvider;
  std::string ErrorOutputVar;
};
// NOLINTEND(readability-identifier-naming)

class FinishProcessor {
 public:
  virtual ~FinishProcessor() = default;
  // The request's state, changed in place and returned (absent when it was
  // absent and nothing was stored); fails only when the AI conversation
  // failed.
  virtual utils::Result<std::optional<utils::Json>> ProcessFinish(FinishRequest& req) = 0;
};

}  // namespace finisher
