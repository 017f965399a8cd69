#include "core/model/run_status.h"

#include <ostream>

namespace model {

RecordedStatus RecordedStatus::Parse(std::string_view word) {
  RecordedStatus s;
  if (auto known = ParseRunStatus(word))
    s.known_ = *known;
  else
    s.other_ = word;
  return s;
}

std::ostream& operator<<(std::ostream& os, const RecordedStatus& s) { return os << s.Word(); }

}  // namespace model
