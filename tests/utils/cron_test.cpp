/*
 * Parses cron expressions, asks for the next firing after a given time and compares the formatted
 * result. ScopedTimeZone changes TZ for the whole process, and fields are matched against local
 * time, so it must be in place before Next runs. NextAfter turns parse errors and missing firings
 * into text as well, so one table row can describe each outcome. The tests on clock changes are
 * skipped where the zone files are not installed.
 */
#include "utils/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Points the process at one time zone for the length of a test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ now; not every conversion function does so by itself.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as TZ set to an empty string, so the
  // destructor unsets it.
  std::optional<std::string> old_;
};

utils::Time At(const char* text) {
  auto t = utils::Time::Parse(text);
  EXPECT_TRUE(t) << text;
  // A mistyped time fails the test but still yields a value, so the remaining rows run.
  return t.value_or(utils::Time());
}

std::string NextAfter(const char* expr, const char* from) {
  auto s = utils::ParseCron(expr);
  // This text can never equal an expected time, so a parse error shows up in the mismatch message.
  if (!s) return "error: " + s.error().What();
  utils::Time next = s->Next(At(from));
  // Next answers with the zero time when the expression never fires, as for 30 February.
  return next.IsZero() ? "none" : next.Format();
}

struct NextCase {
  const char* expr;
  const char* from;
  const char* want;
};

void CheckCases(std::initializer_list<NextCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(NextAfter(c.expr, c.from), c.want) << c.expr << " after " << c.from;
}

// Checked before TZ is set, because the C library falls back to UTC for an unknown zone and the
// rows would then fail instead of being skipped.
bool HaveZone(const char* name) { return std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name); }

}  // namespace

TEST(Cron, NextInUtc) {
  ScopedTimeZone tz("UTC");
  CheckCases({
      // Strictly after: an exact match moves on, a fraction before lands on it.
      {"0 */5 * * * *", "2024-05-01T10:02:30Z", "2024-05-01T10:05:00Z"},
      {"0 */5 * * * *", "2024-05-01T10:05:00Z", "2024-05-01T10:10:00Z"},
      {"0 */5 * * * *", "2024-05-01T10:04:59.5Z", "2024-05-01T10:05:00Z"},
      {"* * * * * *", "2024-05-01T10:00:00.9Z", "2024-05-01T10:00:01Z"},
      {"15,45 * * * * *", "2024-05-01T10:00:20Z", "2024-05-01T10:00:45Z"},
      {"0 10-20/5 * * * *", "2024-05-01T10:16:00Z", "2024-05-01T10:20:00Z"},
      {"0 10-20/5 * * * *", "2024-05-01T10:21:00Z", "2024-05-01T11:10:00Z"},
      {"0 50/5 * * * *", "2024-05-01T10:56:00Z", "2024-05-01T11:50:00Z"},
      {"0 0 0 1 1 *", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"0 0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
      // Names in either case, and ranges of names.
      {"0 30 9 * * MON-FRI", "2024-05-03T10:00:00Z", "2024-05-06T09:30:00Z"},
      {"0 0 12 1 jan,Jul ?", "2024-02-01T00:00:00Z", "2024-07-01T12:00:00Z"},
      {"0 0 12 * * sun", "2024-05-01T00:00:00Z", "2024-05-05T12:00:00Z"},
      // Both day fields restricted: either one matches. One left open: the other decides.
      {"0 0 0 13 * FRI", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00Z"},
      {"0 0 0 13 * *", "2024-01-01T00:00:00Z", "2024-01-13T00:00:00Z"},
      {"0 0 0 ? * 5", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00Z"},
      {"0 0 0 13 * */1", "2024-01-01T00:00:00Z", "2024-01-13T00:00:00Z"},
      {"0 0 0 */2 * 1", "2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z"},
      // Leap days are rare, impossible dates never come.
      {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
      {"0 0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", "none"},
      // Descriptors.
      {"@hourly", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"},
      {"@daily", "2024-05-01T10:00:00Z", "2024-05-02T00:00:00Z"},
      {"@midnight", "2024-05-01T10:00:00Z", "2024-05-02T00:00:00Z"},
      {"@weekly", "2024-05-01T10:00:00Z", "2024-05-05T00:00:00Z"},
      {"@monthly", "2024-05-01T10:00:00Z", "2024-06-01T00:00:00Z"},
      {"@yearly", "2024-05-01T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"@annually", "2024-05-01T10:00:00Z", "2025-01-01T00:00:00Z"},
      // Intervals count from the whole second, at least one second long.
      {"@every 1h30m", "2024-05-01T10:00:00.25Z", "2024-05-01T11:30:00Z"},
      {"@every 90s", "2024-05-01T10:00:00Z", "2024-05-01T10:01:30Z"},
      {"@every 500ms", "2024-05-01T10:00:00.7Z", "2024-05-01T10:00:01Z"},
      {"@every 0s", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
      {"@every 2.9s", "2024-05-01T10:00:00Z", "2024-05-01T10:00:02Z"},
      {"  @every   10s ", "2024-05-01T10:00:00Z", "2024-05-01T10:00:10Z"},
  });
}

TEST(Cron, RejectsBadExpressions) {
  struct Bad {
    const char* expr;
    const char* want_in_message;
  };
  // The expected text mostly names the field or part at fault, so a row fails if the expression is
  // refused for another reason. Day-of-week ends at 6, so 7 is no second Sunday, and descriptors
  // must be lower case although day and month names need not be.
  const Bad cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"0 */5 * * * ", "expected exactly 6 fields, found 5: [0 */5 * * *]"},
      {"*/5 * * * *", "found 5"},
      {"0 0 0 * * * 2024", "found 7"},
      {"60 * * * * *", "second"},
      {"* 60 * * * *", "minute"},
      {"* * 24 * * *", "hour"},
      {"* * * 0 * *", "day-of-month"},
      {"* * * * 13 *", "month"},
      {"* * * * * 7", "day-of-week"},
      {"* * * * FOO *", "month"},
      {"* * * * * MONDAY", "day-of-week"},
      {"*/0 * * * * *", "step"},
      {"1/ * * * * *", "step"},
      {"*/x * * * * *", "step"},
      {"5-1 * * * * *", "second"},
      {"1-2-3 * * * * *", "second"},
      {"1,,2 * * * * *", "second"},
      {"-1 * * * * *", "second"},
      {"a * * * * *", "second"},
      {"1/2/3 * * * * *", "second"},
      {"@every", "duration"},
      {"@every 10", "missing unit"},
      {"@every 1x", "unknown unit"},
      {"@every -1s", "positive"},
      {"@every 1s 2s", "duration"},
      {"@every .s", "invalid duration"},
      {"@fortnightly", "unrecognized descriptor"},
      {"@daily 0", "unrecognized descriptor"},
      {"@DAILY", "unrecognized descriptor"},
  };
  for (const auto& c : cases) {
    auto s = utils::ParseCron(c.expr);
    // Must stop the test here, since the next line reads the error, which exists only after a
    // refusal.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_NE(s.error().What().find(c.want_in_message), std::string::npos) << c.expr << " -> " << s.error().What();
  }
}

TEST(Cron, DaylightSavingInNewYork) {
  if (!HaveZone("America/New_York")) GTEST_SKIP() << "tzdata missing";
  // Fields follow the wall clock, while intervals follow real time: one hour after 01:30 -05:00 is
  // 03:30 -04:00 on the March day. In November the clock goes from 01:59:59 -04:00 back to 01:00
  // -05:00, so the only 02:00 that day carries -05:00.
  ScopedTimeZone tz("America/New_York");
  // 2024-03-10 02:00 EST jumps to 03:00 EDT; 2024-11-03 02:00 EDT falls back to 01:00 EST.
  CheckCases({
      // A time inside the gap does not exist that day.
      {"0 30 2 * * *", "2024-03-10T00:00:00-05:00", "2024-03-11T02:30:00-04:00"},
      {"0 0 * * * *", "2024-03-10T01:30:00-05:00", "2024-03-10T03:00:00-04:00"},
      {"0 0 3 * * *", "2024-03-10T01:59:59-05:00", "2024-03-10T03:00:00-04:00"},
      // The repeated hour fires in both passes, and nothing else repeats.
      {"0 30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {"0 30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00"},
      {"0 30 1 * * *", "2024-11-03T01:30:00-05:00", "2024-11-04T01:30:00-05:00"},
      {"0 0 2 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T02:00:00-05:00"},
      {"0 0 * * * *", "2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00"},
      {"0 0 * * * *", "2024-11-03T01:00:00-05:00", "2024-11-03T02:00:00-05:00"},
      // Results carry the offset in force at the firing.
      {"0 0 12 1 * *", "2024-02-15T00:00:00-05:00", "2024-03-01T12:00:00-05:00"},
      {"0 0 12 1 * *", "2024-03-15T00:00:00-04:00", "2024-04-01T12:00:00-04:00"},
      {"@every 1h", "2024-03-10T01:30:00-05:00", "2024-03-10T03:30:00-04:00"},
  });
}

TEST(Cron, YearOfFiringsInNewYork) {
  if (!HaveZone("America/New_York")) GTEST_SKIP() << "tzdata missing";
  ScopedTimeZone tz("America/New_York");
  struct Walk {
    const char* expr;
    int firings;
    int64_t step;  // every gap between firings, in real seconds; 0: not checked
  };
  // 2024 has 366 days; the 02:30 reading is missing once and 01:30 occurs twice.
  const Walk walks[] = {
      {"0 */15 * * * *", 366 * 96, 900}, {"0 0 * * * *", 366 * 24, 3600}, {"0 30 2 * * *", 365, 0},
      {"0 30 1 * * *", 367, 0},          {"0 0 12 * * *", 366, 0},
  };
  // Both ends have the same offset, so the span is exactly 366 * 24 = 8784 real hours: the hour
  // lost in March returns in November.
  const utils::Time start = At("2024-01-01T00:00:00-05:00");
  const utils::Time end = At("2025-01-01T00:00:00-05:00");
  for (const auto& w : walks) {
    auto s = utils::ParseCron(w.expr);
    ASSERT_TRUE(s) << w.expr;
    int count = 0;
    // Next looks strictly after its argument, so starting a nanosecond early lets a firing at
    // midnight on 1 January count.
    utils::Time prev = start.AddNanos(-1);
    for (utils::Time t = s->Next(prev); t < end; t = s->Next(t)) {
      ASSERT_FALSE(t.IsZero()) << w.expr;
      // A Next that stood still would otherwise keep this loop running forever.
      ASSERT_GT(t, prev) << w.expr;
      // The first firing has no earlier one to measure from; prev is then only the starting point.
      if (w.step && count > 0) {
        // Measured in Unix seconds, so a clock change leaves the gap alone: 01:45 -05:00 to 03:00
        // -04:00 is still 900.
        ASSERT_EQ(t.UnixSeconds() - prev.UnixSeconds(), w.step) << w.expr << " at " << t.Format();
      }
      prev = t;
      ++count;
    }
    EXPECT_EQ(count, w.firings) << w.expr;
  }
}

TEST(Cron, HalfHourOffsetChange) {
  // Lord Howe Island moves its clocks by 30 minutes.
  if (!HaveZone("Australia/Lord_Howe")) GTEST_SKIP() << "tzdata missing";
  // A shift of half an hour shows up code that assumes whole hours. The two 01:45 readings in
  // April are 30 minutes apart, and in October 02:15 is skipped while 02:30 exists.
  ScopedTimeZone tz("Australia/Lord_Howe");
  // 2024-04-07 02:00 +11:00 falls back to 01:30 +10:30; 2024-10-06 02:00 +10:30 jumps to 02:30 +11:00.
  CheckCases({
      {"0 45 1 * * *", "2024-04-07T01:45:00+11:00", "2024-04-07T01:45:00+10:30"},
      {"0 15 2 * * *", "2024-10-06T00:00:00+10:30", "2024-10-07T02:15:00+11:00"},
      {"0 */30 * * * *", "2024-10-06T01:30:00+10:30", "2024-10-06T02:30:00+11:00"},
  });
}
