// How many lines a source without a token gets into the log, and how the
// log says that the rest went.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/line_budget.h"
#include "utils/log.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(LineBudget, ABurstThenOneLinePerIntervalAndTheNextLineCountsTheDropped) {
  const auto t0 = LineBudget::Clock::now();
  LineBudget budget(3, 5s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(t0).allowed) << i;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(budget.Take(t0 + 1s).allowed) << i;
  auto next = budget.Take(t0 + 5s);
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.dropped_before, 4u);
  EXPECT_FALSE(budget.Take(t0 + 6s).allowed);
  // A quiet while refills the whole burst and no more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(t0 + 1h).allowed) << i;
  EXPECT_FALSE(budget.Take(t0 + 1h).allowed);
}

TEST(LogBudgetScope, LinesPastTheBurstAreDroppedOnlyInsideTheScope) {
  std::vector<std::string> lines;
  SetLogOutputs({[&lines](std::string_view line) { lines.emplace_back(line); }});
  {
    LogBudgetScope scope("/api/v1/test/flood");
    for (int i = 0; i < 100; ++i) Logf("flood %d", i);
  }
  Log("after the flood");
  SetLogOutputs({});
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), 40u);
  EXPECT_NE(lines.back().find("after the flood"), std::string::npos);
  EXPECT_NE(lines[0].find("flood 0"), std::string::npos);
}

}  // namespace
}  // namespace utils
