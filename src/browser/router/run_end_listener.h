// Where the router reports that a task run ended: the workflow engine, which
// moves a waiting workflow on. The calls return at once and ignore a run id
// they have seen before.
#pragma once

#include <string>

#include "core/model/sentence.h"
#include "utils/json.h"

namespace engine {
class WorkflowEngine;
}  // namespace engine

namespace browser {

class RunEndListener {
 public:
  virtual ~RunEndListener() = default;
  // `state` is the run's final state, an object; `task_error` says why the
  // task failed, empty when it succeeded.
  virtual void OnTaskFinished(const std::string& task_id, const std::string& run_id, utils::Json state,
                              const std::string& task_error) = 0;
  // Stopped, by a person or a caller.
  virtual void OnTaskTerminated(const std::string& task_id, const std::string& run_id) = 0;
  // Lost with its browser; `reason` is the one its own run ended with.
  virtual void OnTaskLost(const std::string& task_id, const std::string& run_id, const model::RunError& reason) = 0;
};

class EngineRunEnds : public RunEndListener {
 public:
  explicit EngineRunEnds(engine::WorkflowEngine& engine) : engine_(engine) {}
  void OnTaskFinished(const std::string& task_id, const std::string& run_id, utils::Json state,
                      const std::string& task_error) override;
  void OnTaskTerminated(const std::string& task_id, const std::string& run_id) override;
  void OnTaskLost(const std::string& task_id, const std::string& run_id, const model::RunError& reason) override;

 private:
  engine::WorkflowEngine& engine_;
};

}  // namespace browser
