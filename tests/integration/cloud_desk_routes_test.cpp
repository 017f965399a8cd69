/*
 * Drives the program's article, requirement and market test routes over HTTP while a fake cloud
 * plays the remote side. Each test sets up what the cloud serves and what is stored locally, calls
 * Start, and then compares the routes' answers with what reached the cloud, the task store or the
 * data folder. The order matters, since the start-up sync reads the cloud as soon as the program
 * runs. The market test also needs a connected extension, which receives the tasks and reports how
 * they ended. Work that goes on in the background is polled with a deadline.
 */
#include <sys/stat.h>

#include <regex>

#include "core/store/db_service.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"
#include "utils/fs.h"

namespace integration {
namespace {

using utils::Json;

// The times are in the cloud's form, with a space and no zone; the article test expects them back
// as 2024-05-01T08:30:00Z, so a change here must be made there too.
Json Article(int id, const std::string& title, int sort) {
  return {{"id", id},
          {"title", title},
          {"summary", ""},
          {"content", "body"},
          {"sort_order", sort},
          {"created_at", "2024-05-01 08:30:00"},
          {"updated_at", "2024-05-01 08:30:00"}};
}

// Anything but an array gives an empty list, so a poll that comes before the data is there sees
// size 0 and tries again.
std::vector<std::string> Titles(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& a : list) out.push_back(a.value("title", ""));
  return out;
}

// One request per row and the exact answer it gets.
struct RouteCase {
  std::string method, op, body;
  long status;
  // Compared byte for byte, so the newline that ends the error answers belongs to the expected
  // text.
  std::string answer;
};

class CloudDeskTest : public ProgramTest {
 protected:
  // The operation is appended to the prefix as it is, so the prefix must end with a slash. A
  // mismatch does not stop the later rows, and the method and operation in the message tell which
  // row failed.
  void ExpectAnswers(const std::string& prefix, const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      auto r = Send(c.method, prefix + c.op, c.body, plugin_token());
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.op;
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.op;
    }
  }
};

// The start-up sync fills the local copy; a sync on request replaces it,
// and a failing or empty cloud leaves it.
TEST_F(CloudDeskTest, ArticleRoutesKeepTheLocalCopy) {
  // Served with the second article first, so the order First, Second in the local list shows that
  // the program sorts and does not just keep the cloud's order.
  Json served = Json::array({Article(2, "Second", 2), Article(1, "First", 1)});
  // Guards the served list, which the cloud's handler reads while the test body replaces it
  // between requests.
  std::mutex mu;
  cloud().Handle("GET", "/articles", [&](const testsupport::CloudRequest&) {
    std::lock_guard lock(mu);
    return testsupport::CloudReply::Ok({{"articles", served}, {"total", served.size()}});
  });
  Start();
  ASSERT_TRUE(cloud().WaitFor("/articles", 1, std::chrono::seconds(20))) << ProgramLog();
  // The request's arrival at the cloud does not mean its articles are stored yet, so the local
  // list is polled until both are there.
  ASSERT_TRUE(Eventually([&] { return Titles(Body(Get("/api/v1/article/GetArticleList"))["data"]).size() == 2; }))
      << ProgramLog();
  auto list = Body(Get("/api/v1/article/GetArticleList"));
  EXPECT_EQ(Titles(list["data"]), (std::vector<std::string>{"First", "Second"}));
  EXPECT_TRUE(list["data"][0].contains("deleted_at") && list["data"][0]["deleted_at"].is_null());
  EXPECT_EQ(list["data"][0]["created_at"], "2024-05-01T08:30:00Z");

  auto one = Body(Post("/api/v1/article/GetArticle", R"({"id":2})"));
  EXPECT_EQ(one["data"]["title"], "Second") << one;

  {
    std::lock_guard lock(mu);
    served = Json::array({Article(3, "Only", 1)});
  }
  // The fetch hands back the cloud's one article, while the local list still holds two until
  // SyncArticles replaces them.
  auto remote = Body(Post("/api/v1/article/FetchRemoteArticles", ""));
  EXPECT_EQ(Titles(remote["data"]), std::vector<std::string>{"Only"});
  EXPECT_EQ(Titles(Body(Get("/api/v1/article/GetArticleList"))["data"]).size(), 2u) << "a fetch stores nothing";
  EXPECT_EQ(Body(Post("/api/v1/article/SyncArticles", "")), Json({{"success", true}}));
  EXPECT_EQ(Titles(Body(Get("/api/v1/article/GetArticleList"))["data"]), std::vector<std::string>{"Only"});

  {
    // An empty cloud list is no error: the sync succeeds and "Only" stays. The list is read once,
    // after the failing sync below, and so covers both cases.
    std::lock_guard lock(mu);
    served = Json::array();
  }
  EXPECT_EQ(Body(Post("/api/v1/article/SyncArticles", "")), Json({{"success", true}}));
  cloud().FailPath("/articles", 500, "boom");
  auto failed = Body(Post("/api/v1/article/SyncArticles", ""));
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"], "fetch remote articles failed: request failed (status: 500): boom");
  EXPECT_EQ(Titles(Body(Get("/api/v1/article/GetArticleList"))["data"]), std::vector<std::string>{"Only"});

  // An empty body and a negative id are refused as the request is read, while {} passes that stage
  // and fails at the lookup. Both refusals still come with status 200; only a wrong method gets
  // 405.
  ExpectAnswers(
      "/api/v1/article/",
      {
          {"GET", "GetArticle", "", 405, "Method not allowed\n"},
          {"GET", "SyncArticles", "", 405, "Method not allowed\n"},
          {"POST", "GetArticle", R"({"id":-1})", 200, "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
          {"POST", "GetArticle", "{}", 200, "{\"success\":false,\"error\":\"record not found\"}\n"},
          {"POST", "GetArticle", "", 200, "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
      });
}

// A requester posts a requirement with a task's data folder; a developer
// imports it as a new task, from the zip and from a JSON document.
TEST_F(CloudDeskTest, RequirementRoutesCreateAndImport) {
  cloud().AddAccount("dev@example.com", "pa55word");
  Prepare();
  // The task is stored and its folder filled before the program starts; the folder is what
  // CreateRequirement later packs as the attachment.
  SaveTask(Json{{"taskId", "T1"}, {"title", "Orders"}, {"steps", Json::array()}});
  ASSERT_TRUE(utils::MakeDirs(cfg() / "work" / "data" / "T1" / "record"));
  ASSERT_TRUE(
      utils::WriteFile(cfg() / "work" / "data" / "T1" / "task.json", R"({"taskId":"T1","title":"Orders","steps":[]})"));
  ASSERT_TRUE(utils::WriteFile(cfg() / "work" / "data" / "T1" / "record" / "1.json", "{}"));
  Start();

  // The routes' own token is not enough here: without a login to the cloud account the call is
  // refused.
  auto signed_out = Body(Post("/api/v1/requirement/GetUnreadCount", ""));
  EXPECT_EQ(signed_out, Json({{"success", false}, {"error", "Not logged in"}}));
  ASSERT_EQ(Body(Post("/api/v1/auth/Login", R"({"email":"dev@example.com","password":"pa55word"})"))["success"], true);

  Json create = {{"title", "Need orders"},
                 {"description", "d"},
                 {"configSchema", "[]"},
                 {"taskDefinition", R"({"taskId":"T1","title":"Orders","steps":[]})"}};
  auto made = Body(Post("/api/v1/requirement/CreateRequirement", utils::DumpJson(create)));
  ASSERT_EQ(made["success"], true) << made;
  EXPECT_EQ(made["data"]["id"], 1);
  auto desk = cloud().Requirements();
  ASSERT_EQ(desk.size(), 1u);
  // The attachment is named after the taskId in the definition, and its entries keep the T1/
  // folder at the root, with the record folder below it.
  EXPECT_EQ(desk[0].attachment_name, "T1.zip");
  EXPECT_EQ(desk[0].attachment_entries,
            (std::vector<std::string>{"T1/", "T1/record/", "T1/record/1.json", "T1/task.json"}));

  auto mine = Body(Post("/api/v1/requirement/GetMyRequirements", "{}"));
  EXPECT_EQ(mine["data"]["total"], 1) << mine;
  // The empty request leaves both paging values at 0, and they go to the cloud unchanged.
  EXPECT_EQ(cloud().Requests("/requirements").back().query, "page=0&page_size=0");
  EXPECT_EQ(Body(Get("/api/v1/requirement/GetUnreadCount")), Json({{"success", true}, {"data", 0}}));
  EXPECT_EQ(Body(Post("/api/v1/requirement/CreateComment", R"({"requirementId":1,"content":"hi"})"))["data"], 1);
  // The comment was posted without a parent, so the field is left out of the cloud request
  // altogether.
  EXPECT_FALSE(cloud().Requirements()[0].comments[0].contains("parent_id"));
  auto info = Body(Post("/api/v1/requirement/GetLocalTaskInfo", R"({"taskId":"T1"})"));
  EXPECT_EQ(info["data"], Json({{"task_id", "T1"}, {"title", "Orders"}, {"description", ""}})) << info;

  // Reads the task store directly, so the imports are checked apart from what the routes say about
  // them.
  store::DBService db;
  auto count = [&] { return db.GetAllTasks().value_or(std::vector<store::TaskMetadata>{}).size(); };
  // T1 is already stored, so the imports are counted from here: one more after the zip, two more
  // after the JSON document.
  const size_t before = count();
  auto zipped = Body(Post("/api/v1/requirement/DownloadRequirementTask", R"({"requirementId":1})"));
  ASSERT_EQ(zipped["success"], true) << zipped;
  ASSERT_EQ(count(), before + 1);
  // The answer names the task the import stored.
  EXPECT_TRUE(db.GetTask(zipped["data"]["taskId"].get<std::string>())) << zipped;
  testsupport::FakeRequirement json_req;
  json_req.title = "json";
  const uint64_t j = cloud().AddRequirement(json_req);
  cloud().SetRequirementDownload(j, "application/json", R"({"taskId":"x","title":"Report","steps":[]})");
  auto from_json =
      Body(Post("/api/v1/requirement/DownloadRequirementTask", utils::DumpJson(Json{{"requirementId", j}})));
  ASSERT_EQ(count(), before + 2);
  // The checks in the loop run only for a task with the numbered title; this flag makes the test
  // fail when there is none.
  bool numbered = false;
  auto tasks = db.GetAllTasks();
  ASSERT_TRUE(tasks);
  for (const auto& t : *tasks) {
    // The imported title gets the requirement's id as a suffix: with j = 2, "Report" becomes
    // "Report #2".
    if (t.title != "Report #" + std::to_string(j)) continue;
    numbered = true;
    EXPECT_EQ(from_json, Json({{"success", true}, {"data", {{"taskId", t.task_id}}}}));
    // The document's own taskId "x" is not kept; the import gives the task a fresh version 4 UUID,
    // with the 4 and the variant digit in their fixed places.
    EXPECT_TRUE(
        std::regex_match(t.task_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << t.task_id;
    EXPECT_TRUE(std::filesystem::exists(cfg() / "work" / "data" / t.task_id / "task.json"));
  }
  EXPECT_TRUE(numbered);

  ExpectAnswers("/api/v1/requirement/", {
                                            {"GET", "CreateRequirement", "", 405, "Method not allowed\n"},
                                            {"POST", "DownloadRequirementTask", R"({"requirementId":-1})", 200,
                                             "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
                                            {"POST", "DownloadRequirementTask", R"({"requirementId":42})", 200,
                                             "{\"success\":false,\"error\":\"download failed with status: 404\"}\n"},
                                            {"OPTIONS", "SubmitReview", "", 204, ""},
                                        });
  // Unlike the download route, this one does not refuse a negative id itself: the request goes on
  // to the cloud, as the recorded path shows.
  auto review = Body(Post("/api/v1/requirement/SubmitReview", R"({"requirementId":-1,"rating":5,"review":"x"})"));
  EXPECT_EQ(review["success"], false);
  EXPECT_EQ(cloud().Requests().back().path, "/requirements/-1/review");
}

// The market test over two tasks and a workflow, run on an extension: one
// task fails and is retried; a forced restart is stopped mid-run.
TEST_F(CloudDeskTest, MarketTestRunsTheMarketOnAnExtension) {
  Prepare();
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  // Stored locally and not published, since the market workflow's node refers to it by this id.
  SaveTask(Json{{"taskId", "t-node"}, {"title", "Node task"}, {"steps", Json::array({step})}});
  for (const char* id : {"mt-1", "mt-2"})
    cloud().PublishTask({{"task_id", id},
                         {"title", std::string("Market ") + id},
                         {"task_data", {{"taskId", id}, {"title", id}, {"steps", Json::array({step})}}}});
  Json wf = {{"name", "Market flow"},
             {"nodes", Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                    Json{{"id", "A"}, {"type", "task"}, {"data", {{"taskId", "t-node"}}}},
                                    Json{{"id", "finish"}, {"type", "finish"}, {"data", Json::object()}}})},
             {"edges", Json::array({Json{{"id", "e1"}, {"source", "start"}, {"target", "A"}},
                                    Json{{"id", "e2"}, {"source", "A"}, {"target", "finish"}}})}};
  cloud().PublishWorkflow("wf-m", {{"workflow", wf}, {"privateTasks", Json::array()}});
  Start();

  // Refusals first: nothing starts.
  EXPECT_EQ(Body(Post("/api/v1/markettest/Start", "")), Json({{"success", false}, {"error", "无效的请求体"}}));
  EXPECT_EQ(Body(Post("/api/v1/markettest/RetryItem", "{}")), Json({{"success", false}, {"error", "itemId 不能为空"}}));
  EXPECT_EQ(Send("GET", "/api/v1/markettest/Start", "", plugin_token()).status, 405);
  EXPECT_EQ(Body(Get("/api/v1/markettest/GetUnfinished")), Json({{"success", true}, {"data", {{"batch", nullptr}}}}));
  EXPECT_EQ(Body(Get("/api/v1/markettest/Status"))["data"], Json({{"isRunning", false}, {"currentBatchId", ""}}));

  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  // Plays the extension's part for one task: it reports running, then the final status. A
  // completed task also sends task_completed with the same run id and a final state; a failed one
  // sends only its status and error.
  auto finish = [&](const Json& task, const std::string& status, const std::string& error = "") {
    ASSERT_TRUE(ext.Status(task, "running"));
    ASSERT_TRUE(ext.Status(task, status, error));
    if (status == "completed") {
      Json done = {{"type", "task_completed"},
                   {"taskId", task.value("taskId", "")},
                   {"runId", task.value("runId", "")},
                   {"state", Json::object()}};
      ASSERT_TRUE(ext.client().Send(utils::DumpJson(done)));
    }
  };
  auto rows = [&] { return Body(Post("/api/v1/markettest/Progress", ""))["data"]["logs"]; };
  // Fetches the rows anew on each call. An unknown id gives a null value, whose status equals no
  // string, so a poll simply goes on.
  auto status_of = [&](const std::string& remote) {
    for (const auto& r : rows())
      if (r.value("remoteId", "") == remote) return r;
    return Json();
  };

  ASSERT_EQ(Body(Post("/api/v1/markettest/Start", "{}")), Json({{"success", true}, {"data", {{"success", true}}}}));
  auto t1 = ext.WaitTask(std::chrono::seconds(20));
  ASSERT_TRUE(t1) << ProgramLog();
  EXPECT_EQ(t1->value("taskId", ""), "mt-1");
  // All three rows, two tasks and one workflow, are listed while the first task is still running.
  EXPECT_EQ(rows().size(), 3u);
  finish(*t1, "completed");
  auto t2 = ext.WaitTask(std::chrono::seconds(20));
  ASSERT_TRUE(t2) << ProgramLog();
  EXPECT_EQ(t2->value("taskId", ""), "mt-2");
  finish(*t2, "failed", "element missing");
  // The workflow reaches the extension as its node's task, so the id to expect is t-node and not
  // wf-m.
  auto node = ext.WaitTask(std::chrono::seconds(30));
  ASSERT_TRUE(node) << ProgramLog();
  EXPECT_EQ(node->value("taskId", ""), "t-node");
  finish(*node, "completed");
  // The workflow still has to finish after its task has reported, so its row is read only once the
  // run is over.
  ASSERT_TRUE(Eventually([&] { return !Body(Get("/api/v1/markettest/Status"))["data"]["isRunning"].get<bool>(); },
                         std::chrono::seconds(30)))
      << ProgramLog();

  EXPECT_EQ(status_of("mt-1")["status"], "success");
  EXPECT_EQ(status_of("mt-2")["status"], "failed");
  EXPECT_FALSE(status_of("mt-2")["errorMessage"].get<std::string>().empty());
  Json flow = status_of("wf-m");
  EXPECT_EQ(flow["status"], "success") << flow;
  EXPECT_FALSE(flow["localId"].get<std::string>().empty());
  EXPECT_FALSE(flow["endTime"].is_null());
  store::DBService db;
  EXPECT_FALSE(db.GetWorkflow(flow["localId"].get<std::string>())) << "the temporary workflow is deleted";
  // The batch is still offered after the run, with one of its items failed: total 3 = 2 succeeded
  // + 1 failed + 0 pending.
  auto batch = Body(Get("/api/v1/markettest/GetUnfinished"))["data"]["batch"];
  EXPECT_EQ(batch["total"], 3);
  EXPECT_EQ(batch["success"], 2);
  EXPECT_EQ(batch["failed"], 1);
  EXPECT_EQ(batch["pending"], 0);
  // Zero for the page and its size is replaced by defaults, page 1 with 20 entries.
  auto history = Body(Post("/api/v1/markettest/History", R"({"page":0,"pageSize":0})"))["data"];
  EXPECT_EQ(history["page"], 1);
  EXPECT_EQ(history["pageSize"], 20);
  EXPECT_EQ(history["total"], 1);

  // Retry the failed task: only it runs again.
  ASSERT_EQ(Body(Post("/api/v1/markettest/RetryItem", R"({"itemId":"mt-2"})"))["success"], true);
  // The old error is cleared as soon as the retry is accepted, before the task reaches the
  // extension.
  EXPECT_EQ(status_of("mt-2")["errorMessage"], "");
  auto again = ext.WaitTask(std::chrono::seconds(20));
  ASSERT_TRUE(again) << ProgramLog();
  EXPECT_EQ(again->value("taskId", ""), "mt-2");
  finish(*again, "completed");
  ASSERT_TRUE(Eventually([&] { return status_of("mt-2")["status"] == "success"; }, std::chrono::seconds(15)));
  ASSERT_TRUE(Eventually([&] { return !Body(Get("/api/v1/markettest/Status"))["data"]["isRunning"].get<bool>(); },
                         std::chrono::seconds(15)));

  // A forced restart, stopped while the first task runs unanswered.
  ASSERT_EQ(Body(Post("/api/v1/markettest/Start", R"({"force":true})"))["success"], true);
  auto stuck = ext.WaitTask(std::chrono::seconds(20));
  ASSERT_TRUE(stuck) << ProgramLog();
  // The batch id reads "latest" during a run; it was empty before the first one.
  EXPECT_EQ(Body(Get("/api/v1/markettest/Status"))["data"]["currentBatchId"], "latest");
  ASSERT_EQ(Body(Post("/api/v1/markettest/Stop", ""))["success"], true);
  // The extension never answers for this task, so the stop itself must end its row as failed. The
  // message checked next says that the user stopped the test.
  ASSERT_TRUE(Eventually([&] { return status_of("mt-1")["status"] == "failed"; }, std::chrono::seconds(8)));
  EXPECT_EQ(status_of("mt-1")["errorMessage"], "测试已被用户停止");
  EXPECT_EQ(status_of("wf-m")["status"], "pending") << "nothing after the stop was tested";
  ASSERT_TRUE(Eventually([&] { return !Body(Get("/api/v1/markettest/Status"))["data"]["isRunning"].get<bool>(); },
                         std::chrono::seconds(6)));
}

}  // namespace
}  // namespace integration
