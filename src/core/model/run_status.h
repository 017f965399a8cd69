// The status of a task run, a workflow run and a node run. The words are the
// ones stored, sent and shown, so Format gives them back unchanged. Task
// runs end "success" or "completed", workflow runs "completed"; both count as
// a good end. Parsing is exact: callers that accept other spellings
// lower-case first.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace model {

enum class RunStatus {
  kPending,
  kQueued,
  kStarting,
  kRunning,
  kPaused,
  kSuccess,
  kCompleted,
  kError,
  kFailed,
  kTerminated,
};

namespace run_status_detail {
inline constexpr std::array<std::string_view, 10> kWords = {
    "pending", "queued", "starting", "running", "paused", "success", "completed", "error", "failed", "terminated",
};
}  // namespace run_status_detail

// The error of a run that an earlier process of the program left open.
inline constexpr std::string_view kEndedByRestart = "ended by a restart of the program";

constexpr std::string_view Format(RunStatus s) { return run_status_detail::kWords[static_cast<size_t>(s)]; }

constexpr std::optional<RunStatus> ParseRunStatus(std::string_view word) {
  for (size_t i = 0; i < run_status_detail::kWords.size(); ++i)
    if (run_status_detail::kWords[i] == word) return static_cast<RunStatus>(i);
  return std::nullopt;
}

constexpr bool IsSucceeded(RunStatus s) { return s == RunStatus::kSuccess || s == RunStatus::kCompleted; }

// Ended without success, a stop included.
constexpr bool IsFailed(RunStatus s) {
  return s == RunStatus::kError || s == RunStatus::kFailed || s == RunStatus::kTerminated;
}

// Any sender's end.
constexpr bool IsFinished(RunStatus s) { return IsSucceeded(s) || IsFailed(s); }

// Each sender ends its runs with its own three words; a word from another
// sender's set is not an end there (a task step's "success" does not end the
// task run it belongs to).

// A task run, as the browser extension and the debug signals report it.
constexpr bool EndsTaskRun(RunStatus s) {
  return s == RunStatus::kCompleted || s == RunStatus::kFailed || s == RunStatus::kTerminated;
}

// A stored task execution row, which may also end "error".
constexpr bool EndsTaskExecution(RunStatus s) { return EndsTaskRun(s) || s == RunStatus::kError; }

// A workflow run, as the engine keeps it.
constexpr bool EndsWorkflowRun(RunStatus s) {
  return s == RunStatus::kCompleted || s == RunStatus::kError || s == RunStatus::kTerminated;
}

// A node run inside a workflow.
constexpr bool EndsNodeRun(RunStatus s) {
  return s == RunStatus::kSuccess || s == RunStatus::kError || s == RunStatus::kTerminated;
}

constexpr bool Is(std::string_view word, RunStatus s) { return word == Format(s); }

// The same tests on a word as it is stored or sent; an unknown word is no
// status at all.
namespace run_status_detail {
template <bool (*Test)(RunStatus)>
constexpr bool OnWord(std::string_view word) {
  const std::optional<RunStatus> s = ParseRunStatus(word);
  return s && Test(*s);
}
}  // namespace run_status_detail

constexpr bool IsSucceeded(std::string_view word) { return run_status_detail::OnWord<IsSucceeded>(word); }
constexpr bool IsFailed(std::string_view word) { return run_status_detail::OnWord<IsFailed>(word); }
constexpr bool IsFinished(std::string_view word) { return run_status_detail::OnWord<IsFinished>(word); }
constexpr bool EndsTaskRun(std::string_view word) { return run_status_detail::OnWord<EndsTaskRun>(word); }
constexpr bool EndsTaskExecution(std::string_view word) { return run_status_detail::OnWord<EndsTaskExecution>(word); }
constexpr bool EndsWorkflowRun(std::string_view word) { return run_status_detail::OnWord<EndsWorkflowRun>(word); }
constexpr bool EndsNodeRun(std::string_view word) { return run_status_detail::OnWord<EndsNodeRun>(word); }

}  // namespace model
