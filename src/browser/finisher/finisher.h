// Finisher: what an AI model should do with a run's result once the
// extension has finished its steps. It tells from the final state whether
// the run failed, runs one conversation with the matching configuration
// (the model may call the MCP tools the task selected), writes the answer
// into the state and logs every stage as a row of the run. One per process,
// called by the router on a thread per report.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "browser/finisher/ai_ports.h"
#include "browser/finisher/finish_processor.h"
#include "core/logger/task_logger_interface.h"

namespace finisher {

// Whether the state says the run failed: the first of "_error",
// "_taskError", "error", "_failed" that is true, a non-empty text or any
// other non-null value besides false and "".
bool IsTaskFailed(const std::optional<utils::Json>& state);

// Whether this run failed: its reported status when there is one, else the
// state's failure keys. A workflow hands a task the state of the one before
// it, so an "_error" there may be another run's.
bool IsRunFailed(const FinishRequest& req);

class Finisher : public FinishProcessor {
 public:
  // Either service may be null: without an AI service every run takes the
  // path of a task with no AI provider configured.
  Finisher(AIChatService* ai, MCPToolService* mcp) : ai_(ai), mcp_(mcp) {}

  // Without a logger no rows are written.
  void SetTaskLogger(logger::TaskLoggerInterface* task_logger) { task_logger_.store(task_logger); }

  utils::Result<std::optional<utils::Json>> ProcessFinish(FinishRequest& req) override;

 private:
  enum class Mode { kSuccess, kError };

  utils::Result<std::optional<utils::Json>> ProcessWithAI(FinishRequest& req, Mode mode, const std::string& provider,
                                                          const std::string& prompt, const MCPSelection& selection,
                                                          const std::string& output_key);
  void LogRow(const std::string& run_id, const std::string& level, const std::string& step_id,
              const std::string& parent_step_id, const std::string& content, const std::string& details);

  AIChatService* const ai_;
  MCPToolService* const mcp_;
  std::atomic<logger::TaskLoggerInterface*> task_logger_{nullptr};
};

}  // namespace finisher
