/*
 * Runs the cloud HTTP client against a FakeCloud on the local machine and checks what callers get
 * back: decoded data, or an error text with an HTTP status. A test scripts a reply for a path,
 * sends a request through APIClient, then compares the result with the table row or with the
 * requests that the fake recorded. Status 0 stands for "no answer was read", whether the request
 * was held back, the server was gone or the time ran out. Decoding goes through Record, whose
 * starting text shows whether the decoder wrote to it. The provider supplies the bearer token and
 * is told of a 401.
 */
#include "cloud/api_client.h"

#include <gtest/gtest.h>

#include "cloud/cloud_test_support.h"
#include "core/i18n/i18n.h"
#include "support/fake_cloud.h"

namespace {

using cloud::APIClient;
using cloud::APIClientOptions;
using testsupport::CloudReply;
using testsupport::FakeCloud;
using utils::Json;

// Copies the URL into the lambda, so the options stay usable after the FakeCloud is gone. The
// limits of 2 s for connecting and 3 s in total turn a hanging request into a failed test.
APIClientOptions At(const FakeCloud& cloud) {
  APIClientOptions o;
  o.base_url = [url = cloud.BaseURL()] { return url; };
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.timeout = std::chrono::milliseconds(3000);
  return o;
}

struct Record {
  // The starting text shows that a decoder never wrote here: a record that still reads "untouched"
  // after a call was left alone.
  std::string token = "untouched";
};
// No test calls this by name; cloud::Into(rec) leads to it. A token that is not a string makes it
// fail, as the {"token", 5} case below relies on.
utils::Result<void> ReadJson(const Json& v, Record& out) {
  return utils::JsonReader(v, "Record").Field("token", out.token).Done();
}

// One row of the envelope table: the reply to serve, how to ask for it, and what the caller must
// see.
struct EnvelopeCase {
  const char* name;
  // "GET" selects client.Get; any other text goes to client.Post.
  const char* method;
  CloudReply reply;
  bool with_record;
  // Expected: an empty error means success, else the error's whole text.
  std::string error;
  // Compared only when an error is expected, so the rows that succeed just hold 0.
  int status;
  std::string record_token;
};

TEST(APIClientTest, ReadsTheEnvelope) {
  const std::string big(5000, 'x');
  // The rows differ in small ways that matter. A data of null succeeds and leaves the record
  // alone, while a missing data key fails, but only if a decoder was passed. The long refusal has
  // 1999 one-byte letters and then a two-byte character: a cut at byte 2000 would split that
  // character, so the text ends after 1999. The plain 5000-byte body is cut at exactly 2000.
  const std::vector<EnvelopeCase> cases = {
      {"data decoded", "GET", CloudReply::Ok({{"token", "abc"}}), true, "", 0, "abc"},
      {"GET 201 is not read", "GET", CloudReply::Status(201, R"({"success":true})"), true,
       R"(request failed (status: 201): {"success":true})", 201, "untouched"},
      {"POST 201 is read", "POST", CloudReply::Status(201, R"({"success":true,"data":{"token":"t"}})"), true, "", 0,
       "t"},
      {"refusal without texts", "GET", CloudReply::Status(200, R"({"success":false})"), true, "unknown error", 200,
       "untouched"},
      {"message when error is empty", "POST", CloudReply::Status(200, R"({"success":false,"error":"","message":"m"})"),
       false, "m", 200, "untouched"},
      {"error before message", "GET", CloudReply::Status(200, R"({"success":false,"error":"e","message":"m"})"), false,
       "e", 200, "untouched"},
      {"null data leaves the record", "GET", CloudReply::Status(200, R"({"success":true,"data":null})"), true, "", 0,
       "untouched"},
      {"missing data with a record", "GET", CloudReply::Status(200, R"({"success":true})"), true,
       "decode data failed: unexpected end of JSON input", 200, "untouched"},
      {"missing data without a record", "GET", CloudReply::Status(200, R"({"success":true})"), false, "", 0,
       "untouched"},
      // Error texts are logged and may reach the UI: only the snippet goes in.
      {"500 is cut to the snippet", "POST", CloudReply::Status(500, big, "text/plain"), false,
       "request failed (status: 500): " + std::string(2000, 'x') + "...(truncated)", 500, "untouched"},
      {"a long refusal text is cut too", "GET",
       CloudReply::Status(200, Json{{"success", false}, {"error", std::string(1999, 'e') + "\xC3\xA9" + big}}.dump()),
       false, std::string(1999, 'e') + "...(truncated)", 200, "untouched"},
      {"401", "GET", CloudReply::Status(401, "no"), false, "request failed (status: 401): no", 401, "untouched"},
  };
  FakeCloud cloud;
  cloudtest::FakeProvider provider("tok");
  APIClient client(&provider, At(cloud));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered anew for each row under the same path. Capturing c by reference is enough because
    // the request finishes within this pass of the loop.
    cloud.Handle("*", "/case", [&](const testsupport::CloudRequest&) { return c.reply; });
    Record rec;
    // An empty decoder tells the client that the caller wants no data, which is what makes a
    // missing data key acceptable.
    cloud::DataDecoder into = c.with_record ? cloud::Into(rec) : cloud::DataDecoder{};
    auto r = std::string(c.method) == "GET" ? client.Get("/case", into) : client.Post("/case", Json::object(), into);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      // ASSERT rather than EXPECT: the lines below read r.error(), which a successful result does
      // not have.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
      EXPECT_EQ(r.error().status, c.status);
    }
    // Checked after failures too, so a failed answer must not leave a half-filled record.
    EXPECT_EQ(rec.token, c.record_token);
  }
}

TEST(APIClientTest, BodiesThatAreNoEnvelopeFailToDecode) {
  FakeCloud cloud;
  APIClient client(nullptr, At(cloud));
  Record rec;
  // The prefix tells which stage failed: the envelope itself, or the data inside a good envelope.
  // Only the start is compared, since the rest is the parser's own wording. The status stays 200
  // because the exchange itself worked.
  for (const auto& [name, reply, prefix] : std::vector<std::tuple<const char*, CloudReply, std::string>>{
           {"html", CloudReply::Status(200, "<html>oops</html>", "text/html"), "decode standard response failed: "},
           {"wrong envelope", CloudReply::Status(200, R"({"success":"yes"})"), "decode standard response failed: "},
           {"data of the wrong shape", CloudReply::Ok({{"token", 5}}), "decode data failed: "},
       }) {
    SCOPED_TRACE(name);
    cloud.Handle("GET", "/bad", [reply](const testsupport::CloudRequest&) { return reply; });
    auto r = client.Get("/bad", cloud::Into(rec));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(prefix)) << r.error().What();
    EXPECT_EQ(r.error().status, 200);
  }
}

// Answers are read up to a cap; one that breaks off after its status line
// or passes the cap is an unreadable body with that status, not "no answer".
TEST(APIClientTest, UnreadableBodiesCarryTheirStatus) {
  constexpr std::size_t kCap = 2048;
  // Builds a valid envelope of exactly size bytes by padding the token. The fixed parts take 33 +
  // 3 = 36 bytes, so size must be at least 36 or the unsigned subtraction wraps round.
  auto envelope = [](std::size_t size) {
    const std::string head = R"({"success":true,"data":{"token":")", tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    const char* method;
    CloudReply reply;
    std::string error;  // the start of the error's text; "" for success
    int status;
  };
  // The last number given to BrokenOff is how much of the body goes out before the break: 100, 0
  // or 10 bytes. The last two rows fix the cap as inclusive: 2048 bytes are read, 2049 are
  // refused.
  const std::vector<Case> cases = {
      {"broken off midway", "GET", CloudReply::BrokenOff(200, envelope(1000), 100), "read response body failed: ", 200},
      {"broken off before the body", "POST", CloudReply::BrokenOff(201, envelope(1000), 0),
       "read response body failed: ", 201},
      {"a refusal broken off", "GET", CloudReply::BrokenOff(500, std::string(1000, 'e'), 10),
       "read response body failed: ", 500},
      {"past the cap", "GET", CloudReply::Status(200, envelope(kCap + 1)),
       "read response body failed: answer larger than 2048 bytes", 200},
      {"at the cap", "POST", CloudReply::Status(200, envelope(kCap)), "", 0},
  };
  FakeCloud cloud;
  APIClientOptions o = At(cloud);
  // Has to be set before the client is built from these options.
  o.max_answer_bytes = kCap;
  APIClient client(nullptr, o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.Handle("*", "/case", [&](const testsupport::CloudRequest&) { return c.reply; });
    Record rec;
    auto r = std::string(c.method) == "GET" ? client.Get("/case", cloud::Into(rec))
                                            : client.Post("/case", Json::object(), cloud::Into(rec));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      // With 36 bytes of envelope around it, the token must arrive whole at 2048 - 36 = 2012
      // characters.
      EXPECT_EQ(rec.token.size(), kCap - std::string(R"({"success":true,"data":{"token":""}})").size());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(c.error)) << r.error().What();
    EXPECT_EQ(r.error().status, c.status);
  }
}

TEST(APIClientTest, NoAnswerCarriesStatusZero) {
  APIClientOptions o;
  {
    // The inner scope destroys this server at once. Its address was real a moment ago, but nobody
    // listens there when the request goes out.
    FakeCloud gone;
    o.base_url = [url = gone.BaseURL()] { return url; };
  }
  o.connect_timeout = std::chrono::milliseconds(1000);
  o.timeout = std::chrono::milliseconds(1000);
  auto down = APIClient(nullptr, o).Get("/user/me");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().What().starts_with("request failed: ")) << down.error().What();
  EXPECT_EQ(down.error().status, 0);

  // A cloud slower than the time-out is no answer either.
  FakeCloud slow;
  // The answer takes 3000 ms and the client gives up after 300 ms, a gap wide enough for a slow
  // machine. The error kind is what separates a time-out from a refused connection, as both have
  // status 0.
  slow.DelayPath("/captcha", std::chrono::milliseconds(3000));
  APIClientOptions quick = At(slow);
  quick.timeout = std::chrono::milliseconds(300);
  auto late = APIClient(nullptr, quick).Get("/captcha");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status, 0);
  EXPECT_TRUE(late.error().error.Is(utils::ErrorKind::kTimeout)) << late.error().What();
}

TEST(APIClientTest, SetsLanguageAndBearerHeaders) {
  FakeCloud cloud;
  cloudtest::FakeProvider signed_in("secret-token");
  cloudtest::FakeProvider signed_out("");
  // The language is global to the process, not part of the client's options, so the order of these
  // calls decides which request carries which language.
  i18n::SetLanguage("zh");
  ASSERT_TRUE(APIClient(&signed_in, At(cloud)).Get("/captcha"));
  i18n::SetLanguage("en");
  ASSERT_TRUE(APIClient(&signed_out, At(cloud)).Get("/captcha"));
  ASSERT_TRUE(APIClient(nullptr, At(cloud)).Get("/captcha"));

  auto reqs = cloud.Requests("/captcha");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("accept-language"), "zh-CN");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[1].Header("accept-language"), "en");
  // Request 1 had a provider with an empty token and request 2 had no provider. The raw header
  // list is searched because comparing Header() with "" could not tell an absent header from an
  // empty one.
  for (size_t i : {1u, 2u}) {
    bool has_auth = false;
    for (const auto& [k, v] : reqs[i].headers) has_auth |= k == "authorization";
    EXPECT_FALSE(has_auth) << i;
  }
}

TEST(APIClientTest, ATokenWithALineBreakNeverReachesTheCloud) {
  FakeCloud cloud;
  // A line break ends an HTTP header, so whatever followed it would be read as a new one. A lone
  // CR or LF at the very end is refused as well.
  for (const char* token : {"abc\r\nX-Evil: 1", "abc\n", "abc\r"}) {
    cloudtest::FakeProvider provider(token);
    auto r = APIClient(&provider, At(cloud)).Get("/captcha");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "request failed: invalid header field value for \"Authorization\"");
    EXPECT_EQ(r.error().status, 0);
  }
  EXPECT_EQ(cloud.Requests().size(), 0u);
}

TEST(APIClientTest, APathThatWouldSplitTheRequestLineIsNeverSent) {
  FakeCloud cloud;
  APIClient client(nullptr, At(cloud));
  // Spaces separate the parts of a request line and CR LF ends it, so such a path would change the
  // request's meaning. The client refuses it before sending, hence status 0 and an empty request
  // list.
  for (const char* path : {"/tasks/a b", "/tasks/a\r\nHost: evil", "/tasks/\x01"}) {
    auto r = client.Get(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "create request failed: net/url: invalid control character in URL");
    EXPECT_EQ(r.error().status, 0);
  }
  EXPECT_EQ(cloud.Requests().size(), 0u);
}

TEST(APIClientTest, PostSendsJsonOrNothing) {
  FakeCloud cloud;
  cloud.Handle("POST", "/echo", [](const testsupport::CloudRequest&) { return CloudReply::Done(); });
  APIClient client(nullptr, At(cloud));
  ASSERT_TRUE(client.Post("/echo", Json{{"email", "a@b.c"}}));
  // std::nullopt means no body at all: neither bytes nor a content type go out.
  ASSERT_TRUE(client.Post("/echo", std::nullopt));
  auto reqs = cloud.Requests("/echo");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].JsonBody(), (Json{{"email", "a@b.c"}}));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].Header("content-type"), "");
}

TEST(APIClientTest, A401TellsTheProviderOnce) {
  FakeCloud cloud;
  cloud.UnauthorizedPath("/user/me");
  cloudtest::FakeProvider provider("old");
  auto r = APIClient(&provider, At(cloud)).Get("/user/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_TRUE(r.error().What().starts_with("request failed (status: 401): ")) << r.error().What();
  // One refused request gives one notice. The provider is told in addition to the caller, who
  // still gets the error.
  EXPECT_EQ(provider.refusals.load(), 1);
  // Without a provider nobody is told, and the caller still gets the 401.
  auto bare = APIClient(nullptr, At(cloud)).Get("/user/me");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().status, 401);
}

TEST(APIClientTest, LogsAFailedAnswerCutToItsHead) {
  FakeCloud cloud;
  // The body changes letter exactly at the 2000-byte limit, so one b in the output would show a
  // cut made too late.
  const std::string body = std::string(2000, 'a') + std::string(3000, 'b');
  cloud.FailPath("/articles", 500, body);
  cloudtest::LogCapture log;
  auto r = APIClient(nullptr, At(cloud)).Get("/articles?page=2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "request failed (status: 500): " + std::string(2000, 'a') + "...(truncated)");
  const std::string text = log.Text();
  EXPECT_NE(text.find("[APIClient] GET " + cloud.BaseURL() +
                      "/articles?page=2 -> 500, body: " + std::string(2000, 'a') + "...(truncated)"),
            std::string::npos)
      << text.substr(0, 300);
  // Looks for two letters because a single b already occurs in the word "body" of the log line.
  // The check below covers the edge: exactly 2000 bytes pass without the truncation mark.
  EXPECT_EQ(text.find("bb"), std::string::npos) << "the tail of the body was logged";
  EXPECT_EQ(cloud::LogBodySnippet(std::string(2000, 'z')), std::string(2000, 'z'));
}

TEST(APIClientTest, PostsMultipartForms) {
  FakeCloud cloud;
  cloud.Handle("POST", "/upload", [](const testsupport::CloudRequest&) { return CloudReply::Ok({{"token", "ok"}}); });
  APIClient client(nullptr, At(cloud));
  Record rec;
  // The callback fills the form and can report failure through its result; the answer is then
  // decoded as for the other calls.
  ASSERT_TRUE(client.PostMultipart(
      "/upload",
      [](cloud::MultipartWriter& form) -> utils::Result<void> {
        form.WriteField("title", "My task");
        form.WriteFile("file", "task.zip", std::string("PK\x03\x04", 4));
        return {};
      },
      cloud::Into(rec)));
  EXPECT_EQ(rec.token, "ok");
  auto req = cloud.Requests("/upload").at(0);
  const std::string type = req.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is made by the client, so the test takes it from the header to check the closing
  // delimiter, which is the boundary between two pairs of dashes.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_NE(req.body.find("Content-Disposition: form-data; name=\"title\"\r\n\r\nMy task\r\n"), std::string::npos);
  EXPECT_NE(req.body.find("name=\"file\"; filename=\"task.zip\"\r\nContent-Type: application/octet-stream"),
            std::string::npos);
  EXPECT_TRUE(req.body.ends_with("--" + boundary + "--\r\n"));

  // When the callback fails, its error is wrapped and the request is dropped. The count of 1 below
  // is the earlier upload.
  auto failed = client.PostMultipart("/upload", [](cloud::MultipartWriter&) -> utils::Result<void> {
    return utils::Fail("open task.zip: no such file");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "setup multipart writer failed: open task.zip: no such file");
  EXPECT_EQ(failed.error().status, 0);
  EXPECT_EQ(cloud.Count("/upload"), 1u);
}

}  // namespace
