// The debug signal's forms as agents read them (the events file's line and
// its JSON, model::DebugSignal being the record) and TaskStatusSnapshot,
// the status answer of the debug tools. One list of the signal's keys
// writes and reads it, so a key written is a key read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/debug_signal.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace mcp {

enum class WithDebugInfo { kNo, kYes };
utils::Json ToJson(const model::DebugSignal& s, WithDebugInfo with = WithDebugInfo::kNo);
// The events file's line for `s` (no newline): the text of ToJson(s),
// written without building the JSON value first.
std::string EventLine(const model::DebugSignal& s);
// EventLine when it is shorter than model::kMaxEventLineBytes; otherwise
// a short line in its place, the signal's ids, status and time with the
// dropped line's length under kDroppedKey; empty when even that is too
// long. `dropped` gets the length of a line left out, else 0.
std::string BoundedEventLine(const model::DebugSignal& s, size_t* dropped = nullptr);
inline constexpr std::string_view kDroppedKey = "droppedBytes";
// The length of the line a line in the form above stands for; 0 for any
// other line.
int64_t DroppedBytes(const utils::Json& v);
// Strict: a member of the wrong type or an unreadable time fails.
utils::Result<model::DebugSignal> DebugSignalFromJson(const utils::Json& v);

struct TaskStatusSnapshot {
  std::string task_id;
  std::string run_id;
  model::RecordedStatus status;
  std::string step_id;
  std::string error;
  bool session_active = false;
  bool sampling_supported = false;
  std::string data_source;
  utils::Time updated_at;
};
utils::Json ToJson(const TaskStatusSnapshot& s);

}  // namespace mcp
