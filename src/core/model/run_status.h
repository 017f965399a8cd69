// The status words of a task run, a workflow run and a node run, as they are
// stored, sent and shown. Task runs end "success", workflow runs
// "completed"; both count as a good end. Comparisons are exact: callers that
// accept other spellings lower-case first.
#pragma once

#include <string_view>

namespace model {

namespace run_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTerminated = "terminated";
}  // namespace run_status

inline bool IsSucceeded(std::string_view status) {
  return status == run_status::kSuccess || status == run_status::kCompleted;
}

// Ended without success, a stop included.
inline bool IsFailed(std::string_view status) {
  return status == run_status::kError || status == run_status::kFailed || status == run_status::kTerminated;
}

inline bool IsFinished(std::string_view status) { return IsSucceeded(status) || IsFailed(status); }

}  // namespace model
