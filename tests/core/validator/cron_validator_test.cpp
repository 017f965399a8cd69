/*
 * Pins the cron texts the validator takes, namely six fields with seconds first, the @ forms and
 * the empty text, and the fixed prefix that opens a refusal.
 */
#include "core/validator/cron_validator.h"

#include <gtest/gtest.h>

TEST(CronValidator, AcceptsSchedulerDialect) {
  for (const char* expr : {"", "0 */5 * * * *", "0 0 9 * * MON-FRI", "@hourly", "@every 1h30m"}) {
    auto r = validator::ValidateCronExpression(expr);
    EXPECT_TRUE(r) << expr << ": " << r.error().What();
  }
}

TEST(CronValidator, NamesTheParserProblem) {
  auto r = validator::ValidateCronExpression("*/5 * * * *");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Cron expression format error expected exactly 6 fields, found 5: [*/5 * * * *]");
  // Blank is not the same as empty: three spaces are refused although "" passes.
  for (const char* expr : {"   ", "61 * * * * *", "@every soon", "@never"}) {
    auto bad = validator::ValidateCronExpression(expr);
    ASSERT_FALSE(bad) << expr;
    EXPECT_EQ(bad.error().What().rfind("Cron expression format error ", 0), 0u) << bad.error().What();
  }
}
