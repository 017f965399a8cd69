/*
 * Checks how a raw query string is split and unescaped, and which value a lookup returns when a
 * name repeats.
 */
#include "host/http/request.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A pair with a broken escape or a semicolon is dropped whole and the rest kept: "a=1;b=2&c=3"
// gives only c=3.
TEST(ParseQuery, Table) {
  struct Case {
    const char* raw;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"path=C%3A%2Fx+y&stream=true", {{"path", "C:/x y"}, {"stream", "true"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"&&a=1&", {{"a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(host::ParseQuery(c.raw), c.want) << c.raw;
}

TEST(Unescape, PathKeepsPlus) {
  EXPECT_EQ(host::Unescape("/a+b%20c", false), "/a+b c");
  // An escape cut short fails the whole text.
  EXPECT_EQ(host::Unescape("%2", false), std::nullopt);
  EXPECT_EQ(host::Unescape("%", false), std::nullopt);
}

TEST(RequestQuery, FirstValueWins) {
  host::Request r;
  r.raw_query = "token=a&token=b";
  EXPECT_EQ(r.Query("token"), "a");
  EXPECT_EQ(r.QueryValues("token"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Query("name"), "");
}

}  // namespace
