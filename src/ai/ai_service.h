// AIService: chat turns through endpoints that speak the OpenAI Chat
// Completions protocol, one configuration per provider in the sealed
// "ai_config" setting. Plain turns, turns with tool definitions, the tool
// loop the AI steps and the finisher run over external MCP tools, streamed
// turns published as "ai-stream-*" events, the model table, and the
// settings the AI routes read and write. Stateless: every call reads the
// settings again and builds a new client. Progress lines go to standard
// output with "[AIService] ", never with a key.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ai/chat_client.h"
#include "ai/cli_chat.h"
#include "browser/finisher/ai_ports.h"
#include "core/secrets/redact.h"
#include "utils/error.h"
#include "utils/json.h"

namespace eventbus {
class EventBus;
}  // namespace eventbus
namespace store {
class DBService;
}  // namespace store

namespace ai {

class AIService : public finisher::AIChatService {
 public:
  // `cli` may be null: "_cli" providers then fail. A null bus publishes on
  // the process-wide one.
  AIService(store::DBService* db, CLIChat* cli, eventbus::EventBus* bus = nullptr);

  struct ClientAndModel {
    ChatClient client;
    std::string model;
  };
  utils::Result<ClientAndModel> GetAIClient(const std::string& provider);

  utils::Result<std::string> Chat(const std::string& provider, const std::string& message, const std::string& history,
                                  std::chrono::milliseconds timeout) override;
  // The first choice's message, tool calls included.
  utils::Result<utils::Json> ChatWithTools(const std::string& provider, const std::string& message,
                                           const std::string& history, const std::vector<finisher::FunctionTool>& tools,
                                           std::chrono::milliseconds timeout);
  utils::Result<finisher::ChatWithToolsLoopResult> ChatWithToolsLoop(
      const std::string& provider, const std::string& message, const std::string& history,
      const std::vector<finisher::FunctionTool>& tools, finisher::ToolExecutor executor, int max_iterations,
      std::chrono::milliseconds timeout) override;
  // The answer goes out as events; every failure also as "ai-stream-error".
  utils::Result<void> ChatStream(const std::string& provider, const std::string& message, const std::string& history);

  // Provider name -> list of model names.
  utils::Json GetAIModels();
  // Replaces the whole setting; a provider whose "apiKey" comes back as the
  // mask or empty keeps its stored key.
  utils::Result<void> SaveAIConfig(const utils::Json& configs);
  // The setting with every "apiKey" masked.
  utils::Result<utils::Json> GetAIConfig();
  utils::Result<void> SaveRecorderAIProvider(const std::string& provider);
  utils::Result<std::string> GetRecorderAIProvider();

 private:
  void Publish(const std::string& topic, const std::string& payload);

  store::DBService* const db_service_;
  CLIChat* const cli_;
  eventbus::EventBus* const bus_;
};

}  // namespace ai
