#include "utils/secret_shapes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row a log line as some part of the program might write it, and the
// line as the log file keeps it.
TEST(SecretShapesTest, KnownShapesAreMaskedWhereverTheyStand) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  struct Case {
    std::string in, out;
  } cases[] = {
      // Keys and tokens by their own form, the prefix included.
      {R"(output={"apikey2":"sk-proj-AbC0123456789abcdefXYZ_-q"})", R"(output={"apikey2":"***"})"},
      {"key sk-ant-api03-AbC0123456789abcdef-XYZ_0123456789 set", "key *** set"},
      {"xapp-1-A0123456789-0123456789012-abcdef0123456789", "***"},
      {"token glpat-AbCdEfGhIjKlMnOpQrSt in (glpat-)", "token *** in (glpat-)"},
      {"url=https://x.test/?k=AIzaSyA0123456789abcdefghijklmnopqrstu", "url=https://x.test/?k=***"},
      {"hf_AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGh, npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "***, ***"},
      {"ghp_0123456789abcdefghijABCDEFGHIJ012345 xoxb-1234-5678-abcdefghij AKIAIOSFODNN7EXAMPLE", "*** *** ***"},
      {"a bare " + jwt + " in text", "a bare *** in text"},
      // Values a clear part announces: its words stay.
      {"curl -b sid=S3cr3t https://x.test", "curl -b *** https://x.test"},
      {"curl -b 'sid=S3cr3t; lang=en' --cookie=sid=S4 --cookie \"a=b\"", "curl -b '***' --cookie=*** --cookie \"***\""},
      {"args [--header Bearer abc.def-ghi]", "args [--header Bearer ***]"},
      {"velkhub://token/abcdef", "velkhub://token/***"},
      // Values of fields named for a secret, in JSON, escaped JSON, headers
      // and queries.
      {R"({"password":"p w","share_key":"k-1","task_id":"t1"})",
       R"({"password":"***","share_key":"***","task_id":"t1"})"},
      {R"(body "{\"clientSecret\":\"v1\",\"n\":2}")", R"(body "{\"clientSecret\":\"***\",\"n\":2}")"},
      {"Authorization: Bearer eyJhbGciOi rest", "Authorization: *** rest"},
      {"Cookie: sid=a; lang=en\nnext", "Cookie: ***\nnext"},
      {"/cb?access_token=t0k&x=1 X-Api-Key: k2", "/cb?access_token=***&x=1 X-Api-Key: ***"},
      {"AWS_SECRET_ACCESS_KEY=a1 DB_PASSWD=a2 tokens: 1200", "AWS_SECRET_ACCESS_KEY=*** DB_PASSWD=*** tokens: 1200"},
      // Already masked, cut short, inside a word or merely alike: as it was.
      {"Bearer *** and \"password\":\"***\"", "Bearer *** and \"password\":\"***\""},
      {"task-sk-0123456789abcdefghijkl desk-top sk- ghp_short AKIAIOSFODNN7EXAMPLE2",
       "task-sk-0123456789abcdefghijkl desk-top sk- ghp_short AKIAIOSFODNN7EXAMPLE2"},
      {"maxTokens: 1000, task_id=t1, key=value, tar -b 20, eyJhbG.eyJzdWI.x",
       "maxTokens: 1000, task_id=t1, key=value, tar -b 20, eyJhbG.eyJzdWI.x"},
      {"2026/03/01 10:00:00 node_completion.cpp:116: [Workflow] Node finished",
       "2026/03/01 10:00:00 node_completion.cpp:116: [Workflow] Node finished"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::MaskSecrets(c.in), c.out) << c.in;
  EXPECT_EQ(utils::MaskSecrets("pwd=abc", "####"), "pwd=####");
  // Where the secret lies, its announcing words left out.
  const auto span = utils::FindSecret("x Bearer tok y");
  EXPECT_EQ(span.begin, 9u);
  EXPECT_EQ(span.end, 12u);
  EXPECT_FALSE(utils::FindSecret("nothing to see: key=value").found());
}

}  // namespace
