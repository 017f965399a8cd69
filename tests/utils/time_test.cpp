/*
 * Checks that utils::Time keeps an instant together with its offset: accepted texts parse and
 * format back unchanged, while equality looks at the instant alone. Tables of inputs and expected
 * results go through Parse, FromUnix and FromUnixMillis on the way in, and through Format and
 * FormatLayout on the way out.
 */
#include "utils/time.h"

#include <gtest/gtest.h>

TEST(Time, Rfc3339RoundTrip) {
  const char* cases[] = {
      "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5+08:00", "1999-12-31T23:59:59.123456789-05:30",
      "0001-01-01T00:00:00Z", "2024-02-29T00:00:00.1Z",
  };
  for (const char* c : cases) {
    auto t = utils::Time::Parse(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(t->Format(), c);
  }
  EXPECT_TRUE(utils::Time().IsZero());
  EXPECT_EQ(utils::Time().Format(), "0001-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped.
  EXPECT_EQ(utils::Time::Parse("2024-05-01T10:00:00.500000Z")->Format(), "2024-05-01T10:00:00.5Z");
}

TEST(Time, RejectsNonRfc3339) {
  for (const char* c : {"2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                        "2024-05-01T10:00:00", "2024-05-01T10:00:00+0800", "yesterday", ""}) {
    EXPECT_FALSE(utils::Time::Parse(c)) << c;
  }
}

TEST(Time, SameInstantAcrossOffsets) {
  auto a = utils::Time::Parse("2024-05-01T10:00:00+08:00");
  auto b = utils::Time::Parse("2024-05-01T02:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UnixSeconds(), 1714528800);
  EXPECT_EQ(a->Utc().Format(), "2024-05-01T02:00:00Z");
}

// Milliseconds from outside may be any int64: no overflow on the way to a
// time, and the instant is kept.
TEST(Time, FromUnixMillisTakesAnyInt64) {
  struct Case {
    int64_t ms, sec, nsec;
  } cases[] = {
      {1700000000123, 1700000000, 123000000},
      {-1, -1, 999000000},
      {INT64_MAX, INT64_MAX / 1000, 807000000},
      {INT64_MIN, INT64_MIN / 1000 - 1, 192000000},
  };
  // Seconds round down, so the nanoseconds are never negative: -1 ms is second -1 plus 999000000
  // ns. INT64_MIN leaves a remainder of -808 ms and C++ division truncates toward zero, hence one
  // second less and 1000 - 808 = 192 ms.
  for (const auto& c : cases) {
    auto t = utils::Time::FromUnixMillis(c.ms);
    EXPECT_EQ(t.UnixSeconds(), c.sec) << c.ms;
    EXPECT_EQ(t.Nanos(), c.nsec) << c.ms;
  }
}

// Zero-padded fields in both layouts: the first year, years past 9999,
// negative offsets, and fractions down to the nanosecond.
TEST(Time, FieldsArePaddedAtEveryRange) {
  struct Case {
    utils::Time t;
    const char* rfc3339;
    const char* layout;
  } cases[] = {
      {utils::Time::FromUnix(0, 7000000, -(5 * 3600 + 30 * 60)), "1969-12-31T18:30:00.007-05:30",
       "1969-12-31 18:30:00.007"},
      {utils::Time::FromUnix(253402300799, 0, 14 * 3600), "10000-01-01T13:59:59+14:00", "10000-01-01 13:59:59.000"},
      {utils::Time::FromUnix(-62135596800, 1, 0), "0001-01-01T00:00:00.000000001Z", "0001-01-01 00:00:00.000"},
      {utils::Time::FromUnixMillis(1714528800120), "2024-05-01T02:00:00.12Z", "2024-05-01 02:00:00.120"},
  };
  // In the second row the UTC time is still 9999-12-31T23:59:59; the +14:00 offset carries the
  // local year to 10000. %3 cuts the fraction to milliseconds, so one nanosecond prints as .000.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format(), c.rfc3339);
    EXPECT_EQ(c.t.FormatLayout("%Y-%m-%d %H:%M:%S.%3"), c.layout);
  }
  // An unknown directive is copied as it stands, and %% stays two signs, unlike in strftime.
  EXPECT_EQ(utils::Time().FormatLayout("%d/%m %% %q"), "01/01 %% %q");
}
