/*
 * Reads status words from records and writes them back, keeping words it doesn't know.
 */
#include "core/model/run_status.h"

#include <ostream>

#include "utils/json_codec.h"
#include "utils/text.h"

namespace model {

std::optional<RunStatus> ParseRunStatusAnyCase(std::string_view word) { return ParseRunStatus(utils::Lower(word)); }

RecordedStatus RecordedStatus::Parse(std::string_view word) {
  // At most one of the two members gets filled: "failed" sets known_, "Failed" is kept unchanged
  // in other_, and an empty word leaves both empty.
  RecordedStatus s;
  if (auto known = ParseRunStatus(word))
    s.known_ = *known;
  else
    s.other_ = word;
  return s;
}

std::ostream& operator<<(std::ostream& os, const RecordedStatus& s) { return os << s.Word(); }

utils::Result<void> ReadJson(const utils::Json& v, RecordedStatus& out) {
  std::string word;
  VELK_TRY(utils::ReadJson(v, word));
  out = RecordedStatus::Parse(word);
  return {};
}

utils::Json ToJson(const RecordedStatus& s) { return utils::Json(s.Word()); }

}  // namespace model
