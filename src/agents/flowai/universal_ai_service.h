// The general-purpose assistant chat over the agent command lines: a turn
// of the provider's own session with the scene's standing instructions
// (task, workflow or plain), streamed as events and stoppable. Its
// sessions are apart from the flow editor's, in the same work folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/flowai/flow_ai_service.h"

namespace flowai {

struct UniversalChatRequest {
  std::string request_id;
  std::string session_id;
  std::string provider;
  std::string scene;
  std::string user_prompt;
  std::string system_prompt;
  utils::Json context_data = utils::Json::object();
  std::vector<std::string> attachments;
  bool new_session = false;
};
utils::Result<UniversalChatRequest> ReadUniversalChatRequest(const utils::Json& body);

struct UniversalChatResponse {
  std::string message;
  bool is_structured = false;
  std::string action;
};
utils::Json ToJson(const UniversalChatResponse& r);

class UniversalAIService {
 public:
  // Uses the factory, configuration folder and publisher of `deps`.
  explicit UniversalAIService(FlowAIDeps deps = {});

  utils::Result<void> EnsureSession(const std::string& provider);
  utils::Result<UniversalChatResponse> Chat(const UniversalChatRequest& req);
  void StopGeneration(const std::string& request_id);

  // The prompt of one turn (exposed for tests); a task scene refuses a task
  // id that is not one path element, or a configuration folder it can't find.
  utils::Result<std::string> BuildPrompt(const UniversalChatRequest& req, aicmd::PersistentCommander& session) const;

 private:
  FlowAIDeps deps_;
  SessionTable sessions_;
  std::mutex req_mu_;
  std::map<std::string, aicmd::Context> active_requests_;
};

}  // namespace flowai
