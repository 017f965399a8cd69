// The workflow sharing client against the fake cloud: the requests it
// builds, the envelope read at any status, and its bounded waits.
#include "cloud/workflow_share_service.h"

#include <gtest/gtest.h>

#include "core/i18n/i18n.h"
#include "utils/json.h"
#include "support/fake_cloud.h"

namespace {

using cloud::WorkflowShareService;
using testsupport::CloudReply;
using testsupport::FakeCloud;
using utils::Json;

// Each test has its own cloud, and no store is involved: the client only turns calls into requests
// and replies into results.
class WorkflowShareTest : public ::testing::Test {
 protected:
  // Makes a new client on every call, so token and timeout can differ from one line to the next.
  // An empty token means no authorization header is expected.
  WorkflowShareService Share(std::string token = "", std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    cloud::WorkflowShareOptions o;
    o.base_url = [url = cloud_.BaseURL()] { return url; };
    o.token = [token]() -> utils::Result<std::string> { return token; };
    o.connect_timeout = std::chrono::milliseconds(1000);
    o.timeout = timeout;
    return WorkflowShareService(o);
  }
  // Answers every request to the path with the same copied reply. Loops call it again for the next
  // case, which must take the place of the last.
  void Answer(const std::string& method, const std::string& path, CloudReply reply) {
    cloud_.Handle(method, path, [reply](const testsupport::CloudRequest&) { return reply; });
  }

  FakeCloud cloud_;
};

TEST_F(WorkflowShareTest, RequestsCarryEscapedQueriesTheTokenAndTheLanguage) {
  // The id contains & and a space, the characters that would break an unescaped query.
  cloud_.PublishWorkflow("w&1 x", {{"workflow", {{"name", "Flow"}}}});
  i18n::SetLanguage("zh");
  auto got = Share("tok").GetSharedWorkflow("w&1 x", "");
  // The language is global. It is set back before the ASSERT, which would otherwise leave the test
  // early and keep "zh" for the tests after it.
  i18n::SetLanguage("en");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)["workflow"]["name"], "Flow");
  auto req = cloud_.Requests("/workflow/download").back();
  // The empty share key is left out of the query, & becomes %26 and the space a plus. The language
  // "zh" goes out as "zh-CN".
  EXPECT_EQ(req.query, "workflow_id=w%261+x");
  EXPECT_EQ(req.Header("authorization"), "Bearer tok");
  EXPECT_EQ(req.Header("accept-language"), "zh-CN");

  ASSERT_TRUE(Share().ListPublicWorkflows(0, 0));
  req = cloud_.Requests("/workflow/public").back();
  EXPECT_EQ(req.Header("authorization"), "");
  // Page and size are passed on unchanged, zeros included; no defaults are filled in on this side.
  EXPECT_EQ(req.JsonBody(), Json({{"page", 0}, {"pageSize", 0}}));
  EXPECT_EQ(req.Header("content-type"), "application/json");

  ASSERT_TRUE(Share().ValidatePublicTasks(std::nullopt));
  // A missing list is sent as an explicit null, so the key is always in the body.
  EXPECT_EQ(cloud_.Requests("/workflow/validate-tasks").back().JsonBody(), Json({{"taskIds", nullptr}}));
  (void)Share("tok").DeleteSharedWorkflow("a b");
  // The delete spells its parameter workflowId, while the download uses workflow_id.
  EXPECT_EQ(cloud_.Requests("/workflow/delete").back().query, "workflowId=a+b");
}

// Success is judged by the "success" field, not by the HTTP status: a 200 can fail, and a 500 can
// still deliver a readable message.
TEST_F(WorkflowShareTest, TheEnvelopeDecidesWhateverTheStatus) {
  struct Case {
    CloudReply reply;
    std::string error;  // "" for success
  };
  // "error" is preferred to "message", and with neither the text is empty. A body that is not JSON
  // and one that breaks off on the way get different prefixes, so parsing and reading problems can
  // be told apart.
  const std::vector<Case> cases = {
      {CloudReply::Status(500, R"({"success":false,"error":"quota exceeded","message":"m"})"), "quota exceeded"},
      {CloudReply::Status(401, R"({"success":false,"message":"sign in first"})"), "sign in first"},
      {CloudReply::Status(200, R"({"success":false})"), ""},
      {CloudReply::Status(502, "<html>Bad Gateway</html>", "text/html"), "Failed to parse response: "},
      {CloudReply::BrokenOff(200, R"({"success":true,"data":{"workflow":{}}})", 12), "Failed to read response: "},
  };
  for (const auto& c : cases) {
    Answer("GET", "/workflow/download", c.reply);
    auto got = Share().GetSharedWorkflow("w1", "k");
    ASSERT_FALSE(got) << c.reply.body;
    // With an empty expected text this compares two empty strings and always passes, so the check
    // below does the work for that case.
    EXPECT_EQ(got.error().What().substr(0, c.error.size()), c.error) << got.error().What();
    if (c.error.empty()) {
      EXPECT_EQ(got.error().What(), "");
    }
  }

  // "data" missing: nothing to decode, except for a delete.
  Answer("POST", "/workflow/share", CloudReply::Done());
  Answer("DELETE", "/workflow/delete", CloudReply::Done());
  Answer("POST", "/workflow/my", CloudReply::Status(200, R"({"success":true,"data":null})"));
  // Sharing has to return something, so a success without "data" is an error; a delete has nothing
  // to return and succeeds on the same reply.
  EXPECT_EQ(Share().ShareWorkflow(Json::object()).error().What().rfind("Failed to parse response: ", 0), 0u);
  EXPECT_TRUE(Share().DeleteSharedWorkflow("w1"));
  auto mine = Share().ListMyWorkflows(1, 10);
  ASSERT_TRUE(mine);
  // A null "data" that is present counts as an answer and is passed through, unlike a missing one.
  EXPECT_TRUE(mine->is_null());
}

// The cloud's texts go on into market test rows, logs and tool answers:
// a long one keeps its start, cut between characters, and says it was cut.
TEST_F(WorkflowShareTest, ALongCloudTextIsCut) {
  // Grows to 256 KiB in two-byte characters, 131072 of them, so a cut at an arbitrary byte can
  // land inside one.
  std::string long_text;
  while (long_text.size() < (256u << 10)) long_text += "\xc3\xa9";
  // The same long text arrives by three routes: as "error", as "message", and within a parser
  // error set off by a raw control character inside the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"success":false,"error":")" + long_text + "\"}", ""},
      {R"({"success":false,"message":")" + long_text + "\"}", ""},
      // A text the parser gives up on inside is quoted in its error.
      {R"({"success":false,"error":")" + long_text + "\x01\"}", "Failed to parse response: "},
  };
  for (const auto& [body, start] : cases) {
    Answer("GET", "/workflow/download", CloudReply::Status(200, body));
    auto got = Share().GetSharedWorkflow("w1", "k");
    ASSERT_FALSE(got);
    const std::string& text = got.error().What();
    // The limit covers the whole text, with prefix and truncation mark included.
    EXPECT_LE(text.size(), 4096u);
    EXPECT_TRUE(text.starts_with(start)) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with("...(truncated)")) << text.substr(text.size() - std::min<size_t>(text.size(), 80));
    // Half a character at the cut would make the text invalid UTF-8.
    EXPECT_TRUE(utils::IsValidUtf8(text));
  }
}

// The reply is held for 3 s and the client allows 300 ms. The 2 s bound lies between the two, so a
// client that waited for the reply would fail, while a slow machine has room to spare.
TEST_F(WorkflowShareTest, ASlowCloudIsGivenUpOn) {
  cloud_.DelayPath("/workflow/share", std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  auto got = Share("", std::chrono::milliseconds(300)).ShareWorkflow(Json{{"workflow_id", "w"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What().rfind("Request failed: ", 0), 0u) << got.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace

namespace {

// One reading of a shared workflow for every local copy, whichever of the
// cloud's two spellings a download uses.
TEST(LocalWorkflowDocument, ReadsBothSpellings) {
  const Json graph = Json::array({{{"id", "n1"}}});
  struct Case {
    const char* name;
    Json workflow;
    Json expect;  // the members checked; a null cronExpression: no such key
  };
  // Each expect object names all three keys, even for a null, because reading a missing key from a
  // const Json is not allowed. In the camel case row the nodes come as text and must be parsed to
  // the same array as in the first row.
  const std::vector<Case> cases = {
      {"snake case",
       {{"cron_expression", "0 0 9 * * *"}, {"entry_task_id", "t1"}, {"nodes", graph}},
       {{"cronExpression", "0 0 9 * * *"}, {"entryTaskId", "t1"}, {"nodes", graph}}},
      {"camel case",
       {{"cronExpression", "0 0 9 * * *"}, {"entryTaskId", "t1"}, {"nodes_json", graph.dump()}},
       {{"cronExpression", "0 0 9 * * *"}, {"entryTaskId", "t1"}, {"nodes", graph}}},
      {"an empty snake entry gives way",
       {{"entry_task_id", ""}, {"entryTaskId", "t2"}},
       {{"cronExpression", nullptr}, {"entryTaskId", "t2"}, {"nodes", Json::array()}}},
      {"a null snake cron gives way",
       {{"cron_expression", nullptr}, {"cronExpression", "@daily"}},
       {{"cronExpression", "@daily"}, {"entryTaskId", ""}, {"nodes", Json::array()}}},
      {"neither", {{"edges_json", ""}}, {{"cronExpression", nullptr}, {"entryTaskId", ""}, {"nodes", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the cloud's workflow, then the local id, the remote id and the name; the
    // ids and the name are taken from here, not from the workflow.
    auto doc = cloud::LocalWorkflowDocument(c.workflow, "loc1", "wf-9", "Name");
    ASSERT_TRUE(doc) << doc.error().What();
    EXPECT_EQ((*doc)["workflowId"], "loc1");
    EXPECT_EQ((*doc)["remoteWorkflowId"], "wf-9");
    EXPECT_EQ((*doc)["name"], "Name");
    EXPECT_EQ((*doc)["entryTaskId"], c.expect["entryTaskId"]);
    EXPECT_EQ((*doc)["nodes"], c.expect["nodes"]);
    // No case supplies edges, and "neither" gives them as empty text; both must end as an empty
    // array.
    EXPECT_EQ((*doc)["edges"], Json::array());
    // Without a schedule the key must be absent altogether, not stored as null.
    if (c.expect["cronExpression"].is_null())
      EXPECT_FALSE(doc->contains("cronExpression"));
    else
      EXPECT_EQ((*doc)["cronExpression"], c.expect["cronExpression"]);
  }

  // "{" is not valid JSON at all. The edge case below it is valid but an object where a list is
  // needed, and it fails with the same kind of message.
  EXPECT_TRUE(cloud::LocalWorkflowDocument({{"nodes_json", "{"}}, "l", "r", "n")
                  .error()
                  .What()
                  .starts_with("Failed to parse node data: "));
  EXPECT_TRUE(cloud::LocalWorkflowDocument({{"edges_json", "{}"}}, "l", "r", "n")
                  .error()
                  .What()
                  .starts_with("Failed to parse edge data: "));

  // A usable name is kept exactly, spaces included: " Kept " stays " Kept ". One that is only
  // whitespace, not a string or missing gives way to the fallback.
  for (const auto& [workflow, name] : std::vector<std::pair<Json, std::string>>{{{{"name", " Kept "}}, " Kept "},
                                                                                {{{"name", " \t"}}, "fallback"},
                                                                                {{{"name", 5}}, "fallback"},
                                                                                {{}, "fallback"}})
    EXPECT_EQ(cloud::SharedWorkflowName(workflow, "fallback"), name) << workflow;
}

}  // namespace
