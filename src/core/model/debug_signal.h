// DebugSignal: one event of a debugged task or workflow. Its producers (the
// extension's message router, the stop hook, the workflow debug listener)
// hand it to the debug coordinator through the router's port; the
// coordinator fills what the producer left empty (source, sequence number,
// time, type) and adds its session, agent text and step file before the
// agent reads it. One record on both sides, so every field a producer sets
// reaches the agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/model/run_status.h"
#include "utils/json.h"
#include "utils/time.h"

namespace model {

// The longest message an extension may send and the longest line of an
// events file: one bound from the hub to the agent's read. A signal whose
// line would be longer (a step's value is in its agent text too) leaves a
// short line in its place that readers count as dropped.
inline constexpr size_t kMaxEventLineBytes = 16u << 20;

struct DebugSignal {
  std::string type;
  std::string source;  // "ws/plugin" for forwarded extension reports
  int64_t seq = 0;
  std::string session_id;
  int64_t completed_count = 0;
  int64_t total_count = 0;
  int64_t failed_count = 0;
  int64_t percent = 0;
  std::string task_id;
  std::string run_id;
  std::string step_id;
  RecordedStatus status;
  std::string output_var;
  utils::Json value;  // null when absent
  std::string error;
  utils::Json debug_info;  // null when absent; never written to the events file
  std::string message;
  std::string log_file;
  utils::Time timestamp;  // zero when unset

  // "completed", "failed" or "terminated".
  bool IsTaskFinished() const { return EndsTaskRun(status); }

  bool operator==(const DebugSignal&) const = default;
};

// Task-level signals as producers make them: the type "task_status" and
// the fields given, nothing else.
inline DebugSignal NewTaskStatusSignal(std::string task_id, std::string run_id, RunStatus status, std::string error) {
  DebugSignal s;
  s.type = "task_status";
  s.task_id = std::move(task_id);
  s.run_id = std::move(run_id);
  s.status = status;
  s.error = std::move(error);
  return s;
}
// A task's end reported without its run.
inline DebugSignal NewTaskFinishedSignal(std::string task_id, RunStatus status, std::string error) {
  return NewTaskStatusSignal(std::move(task_id), "", status, std::move(error));
}

}  // namespace model
