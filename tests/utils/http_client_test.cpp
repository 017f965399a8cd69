// Header fields that would split a request are refused before anything is
// sent.
#include "utils/http_client.h"

#include <gtest/gtest.h>

namespace {

// The name must be made of token characters and may not be empty, while the value may be empty and
// may hold tabs and high bytes but no CR, LF or NUL.
TEST(HttpHeaderTest, NamesMustBeTokensAndValuesSingleLines) {
  struct Case {
    // These are std::string because a C string would cut the row with an embedded NUL down to "a",
    // a fine value.
    std::string name, value, error;  // "" when the header is fine
  } cases[] = {
      {"Authorization", "Bearer abc", ""},
      {"X-Api_Key.v2!#$%&'*+^`|~", "", ""},
      {"X-Key", "tab\tand high bytes \xc3\xa9 are fine", ""},
      {"X-Key", "a\r\nX-Injected: 1", R"(invalid header value for "X-Key")"},
      {"X-Key", "a\nb", R"(invalid header value for "X-Key")"},
      {"X-Key", "a\rb", R"(invalid header value for "X-Key")"},
      {"X-Key", std::string("a\0b", 3), R"(invalid header value for "X-Key")"},
      {"", "v", R"(invalid header name "")"},
      {"X Key", "v", R"(invalid header name "X Key")"},
      {"X-Key:", "v", R"(invalid header name "X-Key:")"},
      {"X-Key\r\nEvil", "v", R"(invalid header name "X-Key\r\nEvil")"},
      {"X-K\xc3\xa9y", "v", "invalid header name \"X-K\xc3\xa9y\""},
  };
  for (const auto& c : cases) {
    auto r = utils::CheckHeader(c.name, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.name;
      // CR and LF in a name are quoted as the escapes \r and \n, since the expected text is a raw
      // string; a refused value isn't repeated.
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

TEST(HttpHeaderTest, ARequestWithABadHeaderIsNeverSent) {
  utils::HttpRequest req;
  // Nothing listens there: a send would fail with a connection error.
  req.url = "http://127.0.0.1:1/";
  // A proxy from the environment would change what an actual send runs into.
  req.use_env_proxy = false;
  req.headers = {{"X-Key", "a\r\nX-Injected: 1"}};
  auto r = utils::HttpDo(req);
  ASSERT_FALSE(r);
  // The text tells this refusal from a connection error, which would also pass ASSERT_FALSE.
  EXPECT_EQ(r.error().What(), R"(invalid header value for "X-Key")");
}

}  // namespace
