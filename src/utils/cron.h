// Cron schedules with a mandatory seconds field, as saved runs and the
// hourly housekeeping jobs are written: "sec min hour dom month dow", or one
// of the descriptors @yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly and "@every <duration>". The scheduler parses an
// expression once and asks the schedule for its next firing time.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace utils {

class CronSchedule {
 public:
  // The first firing strictly after `after`, in the machine's local zone.
  // A field schedule fires at every instant whose local wall-clock reading
  // matches, so a time inside a spring-forward gap does not fire that day
  // and one inside a repeated fall-back hour fires in both passes. Returns
  // the zero time when nothing matches within five years (Feb 30).
  Time Next(Time after) const;

 private:
  friend Result<CronSchedule> ParseCron(std::string_view text);

  bool MatchesDay(int day, int weekday) const;
  // Seconds on the local wall clock (as if UTC) of the first matching
  // reading at or after `from`; false when none before `year_limit`.
  bool NextCivil(int64_t from, int64_t year_limit, int64_t& out) const;

  uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  // A day field written as "*" or "?" (step 1) leaves the day to the other
  // field; when both are restricted, either one matching is enough.
  bool dom_any_ = false, dow_any_ = false;
  int64_t every_seconds_ = 0;  // > 0 for "@every"
};

// Parses an expression; the error text says what is wrong with it.
Result<CronSchedule> ParseCron(std::string_view text);

}  // namespace utils
