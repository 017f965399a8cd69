/*
 * Runs one table of settings through engine::ReadLoopCount against a fixed state and compares the
 * number of passes it returns. The count comes from loopCount in config_schema or from the node's
 * own count, and the rows settle which of the two wins and which kinds of value each accepts.
 * Values too large for int64_t are expected at its limits, and 1 is the result when nothing usable
 * is set.
 */
#include "engine/loop_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using utils::Json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(LoopCount, FromSettingsAndState) {
  // The state as a loop sees it: "n" came through JSON (a float), while
  // "loopIndex" was written by the engine (an integer).
  const Json state = {{"n", 2.0}, {"loopIndex", int64_t{4}}, {"word", "x"}};
  struct Case {
    const char* what;
    Json loop_count;  // under config_schema; null: no config_schema
    // Replaces a loopCount of 1 but loses to one of 2: beside a count of 4.0, loopCount 1.0 gives
    // 4 and 2.0 gives 2. A path here has to lead to a float, so ${n} gives 2 while ${loopIndex},
    // an integer, leaves 1; loopCount takes both.
    Json count;       // data.count; null: absent
    int64_t want;
  } cases[] = {
      {"nothing set", nullptr, nullptr, 1},
      {"number", 3.0, nullptr, 3},
      {"truncated toward zero", 2.9, nullptr, 2},
      {"negative truncated", -2.9, nullptr, -2},
      {"path to a float", "${n}", nullptr, 2},
      {"path to an engine integer", "${loopIndex}", nullptr, 4},
      {"decimal text", "5", nullptr, 5},
      {"text with blanks and sign", "  -7abc", nullptr, -7},
      {"unreadable text keeps 1, count is read", "abc", 4.0, 4},
      {"loopCount 1 lets count decide", 1.0, 4.0, 4},
      {"loopCount 2 wins over count", 2.0, 4.0, 2},
      {"count path to a float", nullptr, "${n}", 2},
      {"count path to an integer is ignored", nullptr, "${loopIndex}", 1},
      {"count path to text is ignored", nullptr, "${word}", 1},
      {"missing path", nullptr, "${nope}", 1},
      {"short braces are text", nullptr, "${}", 1},
      {"other kinds ignored", true, Json::array(), 1},
      {"zero", 0.0, nullptr, 0},
      {"huge float clamps", 1e300, nullptr, kMax},
      {"huge negative clamps", -1e300, nullptr, kMin},
      {"infinity clamps", std::numeric_limits<double>::infinity(), nullptr, kMax},
      {"NaN keeps the count", std::nan(""), nullptr, 1},
      {"too many digits clamp", "99999999999999999999999", nullptr, kMax},
      {"too many negative digits clamp", "-99999999999999999999999", nullptr, kMin},
  };
  for (const auto& c : cases) {
    model::NodeData data;
    if (!c.loop_count.is_null()) data.config_schema = {{"loopCount", c.loop_count}};
    data.count = c.count;
    EXPECT_EQ(engine::ReadLoopCount(data, state), c.want) << c.what;
  }
}

}  // namespace
