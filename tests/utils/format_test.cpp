/*
 * Compares the output of the text helpers with exact strings: durations, floating-point numbers,
 * format verbs and errors that wrap a cause. A missing or mismatched argument does not make Format
 * fail; it leaves a marker in the text, which the verb test pins down.
 */
#include "utils/format.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using utils::Format;

TEST(Format, DurationsReadAsPeersPrintThem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {500ms, "500ms"},
      {1234567ns, "1.234567ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {100ns, "100ns"},
      {-2s, "-2s"},
      {90min + 30s, "1h30m30s"},
  };
  // From a minute up, smaller units stay even at zero, so 1h gives "1h0m0s"; below a second the
  // unit shrinks instead, so 1234567ns gives "1.234567ms".
  for (const auto& c : cases) EXPECT_EQ(utils::DurationText(c.d), c.want) << c.want;
  EXPECT_EQ(Format("request timeout after %v", 30s), "request timeout after 30s");
}

TEST(Format, FloatsShortestWithExponentOutsideRange) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {1e6, "1e+06"},     {123456, "123456"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5, "1.5"},
      {-2.25, "-2.25"},   {3, "3"},           {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},    {0, "0"},
  };
  // 123456 stays plain but 1e6 gets an exponent, and so does 0.00001 but not 0.0001. The sum 0.1 +
  // 0.2 needs all 17 digits to read back as the same double.
  for (const auto& c : cases) EXPECT_EQ(utils::FloatText(c.f), c.want) << c.want;
}

TEST(Format, Verbs) {
  EXPECT_EQ(Format("%s and %d", "a", 42), "a and 42");
  EXPECT_EQ(Format("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(Format("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Format("%T %T %T %T %T", "x", 1.5, utils::Json::object(), utils::Json::array(), utils::Json("x")),
            "string number object array string");
  // The input names b first, yet the keys print in sorted order.
  EXPECT_EQ(Format("%v", utils::Json::parse(R"({"b":2.5,"a":[1,"x"]})")), "map[a:[1 x] b:2.5]");
  EXPECT_EQ(Format("%v", nullptr), "<nil>");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%.2f|%5d|%-3s|", 3.14159, 42, "a"), "3.14|   42|a  |");
  // Arguments are data: a % inside one is printed, never interpreted.
  EXPECT_EQ(Format("%s", "%d%s"), "%d%s");
  EXPECT_EQ(Format("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(Format("%d", "x"), "%!d(string=x)");
}

TEST(Format, ErrorfKeepsCause) {
  utils::Error cause("permission denied", utils::ErrorKind::kNotExist);
  utils::Error e = utils::Errorf("create app config dir: %w", cause);
  EXPECT_EQ(e.What(), "create app config dir: permission denied");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->What(), "permission denied");
  // The kind was given to the cause alone, so Is has to look through the wrapping error.
  EXPECT_TRUE(e.Is(utils::ErrorKind::kNotExist));
}
