/*
 * Runs a table of expressions from a JSON file through one shared evaluator and checks that each
 * gives either the exact error text or the boolean the case wants.
 */
#include "engine/condition_evaluator.h"

#include <gtest/gtest.h>

#include "utils/fs.h"

namespace {

TEST(ConditionEvaluator, Cases) {
  auto text = utils::ReadFile(std::string(VELK_TEST_DATA) + "/engine/conditions.json");
  ASSERT_TRUE(text);
  // States come through JSON, so their numbers are floats.
  auto cases = utils::ParseJsonAny(*text);
  ASSERT_TRUE(cases);
  engine::ConditionEvaluator ev;
  for (const auto& c : *cases) {
    const std::string expr = c["expr"];
    auto got = ev.Evaluate(expr, c["state"]);
    // A case with `error` must fail, and its `want` isn't read.
    if (c.contains("error")) {
      ASSERT_FALSE(got) << expr;
      EXPECT_EQ(got.error().What(), c["error"].get<std::string>()) << expr;
    } else {
      ASSERT_TRUE(got) << expr << ": " << got.error().What();
      EXPECT_EQ(*got, c["want"].get<bool>()) << expr;
    }
  }
}

}  // namespace
