// MCPSamplingSender: the debug coordinator's way to push a debug update to
// the agent, as an MCP sampling request on the agent's session with a
// fixed system prompt and a 30 s deadline.
#pragma once

#include <chrono>
#include <memory>

#include "mcp/debug/debug_coordinator.h"
#include "mcp/server/mcp_log.h"

namespace mcp {

inline constexpr const char* kSamplingSystemPrompt =
    "You are an AI debugging an RPA process. Analyze the current state and decide the next action. Use "
    "'task_debug_step', 'task_debug_run_resume', or 'task_debug_stop'.";

class MCPSamplingSender : public SamplingHandler {
 public:
  explicit MCPSamplingSender(std::shared_ptr<MCPLog> log, std::chrono::milliseconds deadline = std::chrono::seconds(30))
      : log_(std::move(log)), deadline_(deadline) {}

  utils::Result<void> SendSamplingMessage(const std::shared_ptr<ClientSession>& session, const std::string& task_id,
                                          const std::string& message, const model::DebugSignal* signal) override;

  // The sampling/createMessage parameters for a text.
  static utils::Json Request(const std::string& text);

 private:
  std::shared_ptr<MCPLog> log_;
  std::chrono::milliseconds deadline_;
};

}  // namespace mcp
