/*
 * Delivers a debug update to the agent as a sampling request on its session. The session is
 * checked first, then the text is built and sent with the deadline. Failures come back as errors;
 * the agent's answer is only logged, so the caller learns just that one arrived.
 */
#include "mcp/debug/sampling_sender.h"

#include "utils/format.h"

namespace mcp {

// The explicit array keeps "messages" a list though it has a single entry.
utils::Json MCPSamplingSender::Request(const std::string& text) {
  return utils::Json{
      {"messages",
       utils::Json::array({utils::Json{{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}}})},
      {"systemPrompt", kSamplingSystemPrompt},
      {"maxTokens", 1000},
  };
}

utils::Result<void> MCPSamplingSender::SendSamplingMessage(const std::shared_ptr<ClientSession>& session,
                                                           const std::string& task_id, const std::string& message,
                                                           const model::DebugSignal* signal) {
  log_->Logf("[SamplingSender] Preparing sampling message for task %s", task_id);
  // Must come before the first session->Kind() call, which would dereference a null session.
  if (!session) return utils::Fail(utils::Format("no active session for task %s", task_id));
  log_->Logf("[SamplingSender] Task %s uses a session of type %s", task_id, session->Kind());
  if (!session->SupportsSampling()) {
    log_->Logf("[SamplingSender] Session of type %s does not support sampling", session->Kind());
    return utils::Fail(
        utils::Format("session for task %s does not support sampling (type: %s)", task_id, session->Kind()));
  }
  std::string text = message;
  // EventLine leaves out debugInfo, so the agent doesn't get it this way; without a signal the
  // message goes alone.
  if (signal) text += "\nDebugSignalJSON: " + EventLine(*signal);
  log_->Logf("[SamplingSender] Sending sampling request for task %s", task_id);
  auto answer = session->CreateMessage(Request(text), deadline_);
  if (!answer) return utils::Fail(utils::Errorf("sampling request failed: %w", answer.error()));
  log_->Logf("[SamplingSender] Sampling response received: %v", utils::DumpJson(*answer));
  return {};
}

}  // namespace mcp
