// What the program says about a run's failure, kept as data: each sentence
// is a key and its values (names, ids, a cause as it came), so that a page
// says it in its own language. Stored rows and the events that carry a
// failure keep the program's English text as well, which agents and other
// callers that read text go on reading. The engine, the run reconciler and
// the saved runs build them; the UI renders them.
#pragma once

#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace model {

struct Sentence {
  std::string key;
  std::map<std::string, std::string> values;
  bool operator==(const Sentence&) const = default;
};

// A failure as text and as sentences; either may be empty.
struct RunError {
  std::string text;
  std::vector<Sentence> sentences;
  bool operator==(const RunError&) const = default;
};

// The keys. Values: "node" and "task" are the names the user gave (empty
// when none), "nodeId" and "taskId" the ids, "error" the cause as the
// extension, the page or the program gave it, "name" a browser profile.
namespace sentence {
inline constexpr std::string_view kTaskFailed = "taskFailed";                  // node, task, nodeId, taskId, error
inline constexpr std::string_view kNodeFailed = "nodeFailed";                  // node, nodeId, error
inline constexpr std::string_view kTaskNotStarted = "taskNotStarted";          // node, task, nodeId, taskId, error
inline constexpr std::string_view kLoopNodeMissing = "loopNodeMissing";        // nodeId
inline constexpr std::string_view kConditionCycle = "conditionCycle";          // node, nodeId
inline constexpr std::string_view kLoopReachedAgain = "loopReachedAgain";      // node, nodeId
inline constexpr std::string_view kWorkflowUnreadable = "workflowUnreadable";  // workflowId, error
inline constexpr std::string_view kTerminatedByUser = "terminatedByUser";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kEndedByRestart = "endedByRestart";
inline constexpr std::string_view kBrowserNotConnected = "browserNotConnected";  // name
inline constexpr std::string_view kDispatchNeverAcknowledged = "dispatchNeverAcknowledged";
inline constexpr std::string_view kExtensionLostRun = "extensionLostRun";
inline constexpr std::string_view kExtensionGone = "extensionGone";
inline constexpr std::string_view kRecoveredFromSnapshot = "recoveredFromSnapshot";
}  // namespace sentence

// A failure whose text is the program's and says one thing.
RunError Said(std::string text, std::string_view key, std::map<std::string, std::string> values = {});

// {"key": ..., "values": {...}}, and a list of them as a list of those.
// One sentence's writer is a template so that a braced list, such as
// ToJson({sentence}), still means the list.
utils::Json SentenceToJson(const Sentence& sentence);
template <std::same_as<Sentence> S>
utils::Json ToJson(const S& sentence) {
  return SentenceToJson(sentence);
}
utils::Result<void> ReadJson(const utils::Json& v, Sentence& out);
utils::Json ToJson(const std::vector<Sentence>& sentences);
// Entries without a text key are left out, values that are not text too:
// a stored list is shown as well as it reads.
std::vector<Sentence> SentencesFromJson(const utils::Json& v);
// The stored form: compact JSON, or "" for none.
std::string EncodeSentences(const std::vector<Sentence>& sentences);
std::vector<Sentence> DecodeSentences(std::string_view text);

}  // namespace model
