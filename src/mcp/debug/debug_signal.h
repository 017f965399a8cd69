// DebugSignal: one event of a debugged task or workflow as the debug
// coordinator relays it, and the line format of the events file;
// TaskStatusSnapshot is the status answer of the debug tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "browser/router/debug_coordinator_port.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace mcp {

struct DebugSignal {
  std::string Type;
  std::string Source;
  int64_t Seq = 0;
  std::string SessionID;
  int64_t CompletedCount = 0;
  int64_t TotalCount = 0;
  int64_t FailedCount = 0;
  int64_t Percent = 0;
  std::string TaskID;
  std::string RunID;
  std::string StepID;
  std::string Status;
  std::string OutputVar;
  utils::Json Value;  // null when absent
  std::string Error;
  utils::Json DebugInfo;  // null when absent; never written to the events file
  std::string Message;
  std::string LogFile;
  utils::Time Timestamp;  // zero when unset

  // "completed", "failed" or "terminated".
  bool IsTaskFinished() const;
};

DebugSignal NewTaskStatusSignal(std::string task_id, std::string run_id, std::string status, std::string error);
DebugSignal NewTaskFinishedSignal(std::string task_id, std::string status, std::string error);
// The router's form of a signal.
DebugSignal FromPort(browser::DebugSignal&& s);

enum class WithDebugInfo { kNo, kYes };
utils::Json ToJson(const DebugSignal& s, WithDebugInfo with = WithDebugInfo::kNo);
// The events file's line for `s` (no newline): the text of ToJson(s),
// written without building the JSON value first.
std::string EventLine(const DebugSignal& s);
// Strict: a member of the wrong type or an unreadable time fails.
utils::Result<DebugSignal> DebugSignalFromJson(const utils::Json& v);

struct TaskStatusSnapshot {
  std::string TaskID;
  std::string RunID;
  std::string Status;
  std::string StepID;
  std::string Error;
  bool SessionActive = false;
  bool SamplingSupported = false;
  std::string DataSource;
  utils::Time UpdatedAt;
};
utils::Json ToJson(const TaskStatusSnapshot& s);

}  // namespace mcp
