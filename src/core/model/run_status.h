// The status of a task run, a workflow run and a node run. The words are the
// ones stored, sent and shown, so Format gives them back unchanged. Task
// runs end "success" or "completed", workflow runs "completed"; both count as
// a good end. Parsing is exact: callers that accept other spellings
// lower-case first.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "utils/enum_words.h"
#include "utils/error.h"
#include "utils/json.h"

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

inline constexpr utils::EnumWords<RunStatus, 10> kRunStatusWords{
    {"pending", "queued", "starting", "running", "paused", "success", "completed", "error", "failed", "terminated"}};
static_assert(kRunStatusWords.Complete() && kRunStatusWords.words.size() == std::size_t(RunStatus::kTerminated) + 1);

// The error of a run that an earlier process of the program left open.
inline constexpr std::string_view kEndedByRestart = "ended by a restart of the program";

constexpr std::string_view Format(RunStatus s) { return kRunStatusWords.Format(s); }

constexpr std::optional<RunStatus> ParseRunStatus(std::string_view word) { return kRunStatusWords.Parse(word); }

// A stored word read whatever its case: a row written by hand or by an
// older version may be capitalised.
std::optional<RunStatus> ParseRunStatusAnyCase(std::string_view word);

constexpr bool IsSucceeded(RunStatus s) { return s == RunStatus::kSuccess || s == RunStatus::kCompleted; }

// Ended without success, a stop included.
constexpr bool IsFailed(RunStatus s) {
  return s == RunStatus::kError || s == RunStatus::kFailed || s == RunStatus::kTerminated;
}

// Any sender's end.
constexpr bool IsFinished(RunStatus s) { return IsSucceeded(s) || IsFailed(s); }

// Each sender ends its runs with its own words; a word from another
// sender's set is not an end there (a task step's "success" does not end the
// task run it belongs to).

// A task run, as the browser extension and the debug signals report it.
constexpr bool EndsTaskRun(RunStatus s) {
  return s == RunStatus::kCompleted || s == RunStatus::kFailed || s == RunStatus::kTerminated;
}

// A stored task execution row, which may also end "error".
constexpr bool EndsTaskExecution(RunStatus s) { return EndsTaskRun(s) || s == RunStatus::kError; }

// A workflow run, as the engine keeps it: "failed" when a task was lost
// with its browser, "error" when one could not start.
constexpr bool EndsWorkflowRun(RunStatus s) {
  return s == RunStatus::kCompleted || s == RunStatus::kError || s == RunStatus::kFailed || s == RunStatus::kTerminated;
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

// A run status as a record holds it: one of RunStatus; none (empty: not
// known yet, or a run whose row is gone); or a word this program never
// writes (a row another version stored, a word an extension sent), kept as
// it came so that it is shown and stored back unchanged, and counting as no
// status of ours. Records parse it where they are read and format it where
// they are written or sent.
class RecordedStatus {
 public:
  RecordedStatus() = default;
  RecordedStatus(RunStatus s) : known_(s) {}  // NOLINT(google-explicit-constructor): every status is recordable
  static RecordedStatus Parse(std::string_view word);

  std::optional<RunStatus> Known() const { return known_; }
  // Also a word of ours stored in another case.
  std::optional<RunStatus> KnownAnyCase() const { return known_ ? known_ : ParseRunStatusAnyCase(other_); }
  std::string_view Word() const { return known_ ? Format(*known_) : std::string_view(other_); }
  bool Empty() const { return !known_ && other_.empty(); }

  friend bool operator==(const RecordedStatus&, const RecordedStatus&) = default;
  friend bool operator==(const RecordedStatus& a, RunStatus s) { return a.known_ == s; }
  friend bool operator==(const RecordedStatus& a, std::string_view word) { return a.Word() == word; }
  friend bool operator==(const RecordedStatus& a, const char* word) { return a.Word() == word; }

 private:
  std::optional<RunStatus> known_;
  std::string other_;
};

std::ostream& operator<<(std::ostream& os, const RecordedStatus& s);

// Its word as a record's text field, for the field tables.
utils::Result<void> ReadJson(const utils::Json& v, RecordedStatus& out);
utils::Json ToJson(const RecordedStatus& s);

// Its word in JSON, either way.
template <class J>
void to_json(J& j, const RecordedStatus& s) {
  j = s.Word();
}
template <class J>
void from_json(const J& j, RecordedStatus& s) {
  s = RecordedStatus::Parse(j.template get<std::string>());
}

namespace run_status_detail {
template <bool (*Test)(RunStatus)>
bool OnRecorded(const RecordedStatus& s) {
  return s.Known() && Test(*s.Known());
}
}  // namespace run_status_detail

inline bool IsSucceeded(const RecordedStatus& s) { return run_status_detail::OnRecorded<IsSucceeded>(s); }
inline bool IsFailed(const RecordedStatus& s) { return run_status_detail::OnRecorded<IsFailed>(s); }
inline bool IsFinished(const RecordedStatus& s) { return run_status_detail::OnRecorded<IsFinished>(s); }
inline bool EndsTaskRun(const RecordedStatus& s) { return run_status_detail::OnRecorded<EndsTaskRun>(s); }
inline bool EndsTaskExecution(const RecordedStatus& s) { return run_status_detail::OnRecorded<EndsTaskExecution>(s); }
inline bool EndsWorkflowRun(const RecordedStatus& s) { return run_status_detail::OnRecorded<EndsWorkflowRun>(s); }
inline bool EndsNodeRun(const RecordedStatus& s) { return run_status_detail::OnRecorded<EndsNodeRun>(s); }

}  // namespace model
