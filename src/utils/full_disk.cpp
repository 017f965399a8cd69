/*
 * Turns ENOSPC failures into rate-limited log lines and a clear refusal text, leaving other errors
 * to the caller; Told() holds the one budget that all callers share.
 */
#include "utils/full_disk.h"

#include <cerrno>
#include <chrono>

#include "utils/line_budget.h"
#include "utils/log.h"

namespace utils {
namespace {

// The first line at once, then one a minute for the whole program.
LineBudget& Told() {
  static LineBudget budget(1, std::chrono::minutes(1));
  return budget;
}

}  // namespace

bool IsDiskFull(const Error& e) { return e.Errno() == ENOSPC; }

bool TellDiskFull(std::string_view what, const Error& e) {
  if (!IsDiskFull(e)) return false;
  const LineBudget::Grant g = Told().Take();
  if (!g.allowed) return true;
  // dropped_before counts the lines refused since the last one; the +1 adds this write, so 4
  // refused gives "5 more writes lost".
  if (g.dropped_before == 0)
    Logf("disk full: %s and other files are not written until space is freed (%v)", what, e);
  else
    Logf("disk full: %d more writes lost (%s and others)", g.dropped_before + 1, what);
  return true;
}

Error RunNotRecorded(const Error& cause) {
  if (!IsDiskFull(cause)) return cause;
  return Error::WithCause("disk full: the run can't be recorded", cause);
}

}  // namespace utils
