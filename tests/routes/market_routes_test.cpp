// The task market routes and the workflow sharing routes over the real
// cloud clients and a fake cloud: what reaches the cloud and what is stored.
#include <gtest/gtest.h>

#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/i18n/i18n.h"
#include "routes/route_fixture.h"
#include "support/fake_cloud.h"

namespace routetest {
namespace {

using utils::Json;

// Calls the task market and workflow sharing routes over HTTP and checks the envelope the caller
// gets, the request the fake cloud recorded and what the local store holds afterwards.
// RouteTest::SetUp calls AddDeps just before it builds the controllers, so both cloud services
// must be in the deps by the time AddDeps returns. The fixture keeps ownership of them and hands
// over raw pointers. Both take the same base URL and the token held in FixedToken.
class FixedToken : public cloud::AuthProvider {
 public:
  void EmitAuthRequired() override {}
  std::string GetToken() override { return token; }
  std::string token;
};

// The inner braces form one object with action and url, and Json::array keeps the outer list an
// array, so this is a list of one step.
Json OpenTab() { return Json::array({{{"action", "openTab"}, {"url", "https://example.com"}}}); }

class MarketRoutes : public RouteTest {
 protected:
  void AddDeps(routes::RouteDeps& deps) override {
    // The tests compare error texts word for word, so the language is fixed here.
    i18n::SetLanguage("en");
    auth.token = cloud.IssueToken("u@test");
    cloud::APIClientOptions o;
    o.base_url = [url = cloud.BaseURL()] { return url; };
    remote = std::make_unique<cloud::TaskRemoteService>(&auth, db_service, nullptr, o);
    cloud::WorkflowShareOptions so;
    so.base_url = o.base_url;
    // Reads auth.token on each call instead of keeping a copy, so both services go by the one
    // value in auth.
    so.token = [this]() -> utils::Result<std::string> { return auth.token; };
    share = std::make_unique<cloud::WorkflowShareService>(so);
    deps.task_remote_service = remote.get();
    deps.workflow_share_service = share.get();
  }

  Json Task(const std::string& id) { return Post(std::string(kTask) + "GetTask", {{"taskId", id}}); }
  Json Workflow(const std::string& id) { return Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}}); }

  // Members are destroyed in reverse order, so the two services go before the cloud and the token
  // they use.
  testsupport::FakeCloud cloud;
  FixedToken auth;
  std::unique_ptr<cloud::TaskRemoteService> remote;
  std::unique_ptr<cloud::WorkflowShareService> share;
};

TEST_F(MarketRoutes, TaskMarketRoutesPassTheUIsValuesToTheCloud) {
  // SearchMarket reads the query; values that are not numbers count as 0.
  Reply r = Call("GET", std::string(kTask) + "SearchMarket?keyword=shoes&page=abc&page_size=5&category_id=x");
  EXPECT_EQ(r.Json()["success"], true) << r.body;
  // Page "abc" counts as 0 and goes out as 1, category "x" is left out of the query, and the valid
  // page size 5 passes unchanged.
  EXPECT_EQ(cloud.Requests("/market/search").back().query, "keyword=shoes&page=1&page_size=5");
  cloud.FailPath("/market/search");
  // A failing cloud search still answers success, with an empty list and the defaults of page 1
  // and 20 per page.
  EXPECT_EQ(
      Call("GET", std::string(kTask) + "SearchMarket").Json(),
      Json({{"success", true}, {"data", {{"items", Json::array()}, {"total", 0}, {"page", 1}, {"page_size", 20}}}}));

  // GetApprovedTasks reads only its own key forms.
  Json env = Post(std::string(kTask) + "GetApprovedTasks", {{"pageSize", 5}, {"categoryId", 2}});
  EXPECT_EQ(env["success"], true) << env;
  // Neither pageSize nor categoryId is picked up here, so the cloud gets the defaults and not 5
  // and 2.
  EXPECT_EQ(cloud.Requests("/task/public").back().query, "page=1&page_size=20");
  EXPECT_EQ(Post(std::string(kTask) + "GetCategories", Json::object())["data"]["total"], 1);

  EXPECT_EQ(Post(std::string(kTask) + "DownloadTask", {{"taskId", ""}}),
            Json({{"success", false}, {"error", "missing task_id"}}));
  // The wrong method is answered with a plain text line and status 405, not with the JSON envelope
  // at status 200.
  r = Call("GET", std::string(kTask) + "ModeratorReview");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  EXPECT_EQ(Post(std::string(kTask) + "ModeratorReview",
                 {{"targetId", "m1"}, {"targetType", "task"}, {"action", "approve"}, {"categoryId", 2}}),
            Json({{"success", true}}));
  // The UI sends categoryId, and the cloud gets it as category_id.
  EXPECT_EQ(cloud.Requests("/moderator/review").back().JsonBody()["category_id"], 2);
  env = Post(std::string(kTask) + "SubmitReport", {{"target_id", "m1"}, {"type", "spam"}, {"reason", "ads"}});
  EXPECT_EQ(env["data"], Json({{"message", "received"}, {"report_id", 7}}));
}

TEST_F(MarketRoutes, ADownloadedTaskIsStoredAndCannotBeSharedAgain) {
  cloud.PublishTask({{"task_id", "m1"}, {"title", "Watch"}, {"task_data", {{"steps", OpenTab()}}}});
  Json env = Post(std::string(kTask) + "FetchRemoteTask", {{"taskId", "m1"}});
  EXPECT_EQ(env["data"]["title"], "Watch") << env;
  // Fetching only shows the remote task; the local list stays empty until DownloadTask.
  EXPECT_EQ(Post(std::string(kTask) + "GetAllTasks", Json::object())["data"].size(), 0u);

  env = Post(std::string(kTask) + "DownloadTask", {{"taskId", "m1"}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string local = env["data"]["task_id"];
  EXPECT_EQ(env["data"]["remote_task_id"], "m1");
  EXPECT_EQ(Task(local)["data"]["title"], "Watch");
  // A second download of m1 answers with the same local id instead of adding another copy.
  EXPECT_EQ(Post(std::string(kTask) + "DownloadTask", {{"taskId", "m1"}})["data"]["task_id"], local);

  // Counted before the refused share, so an equal count afterwards shows that the refusal sent
  // nothing to /tasks.
  const size_t before = cloud.Count("/tasks");
  EXPECT_EQ(Post(std::string(kTask) + "ShareTaskToServer", {{"taskId", local}, {"status", "share"}}),
            Json({{"success", false}, {"error", "CannotShareDownloadedTask"}}));
  EXPECT_EQ(cloud.Count("/tasks"), before);

  // A task of one's own is shared, and delivered for a requirement.
  SaveTask("own", "Own task");
  env = Post(std::string(kTask) + "ShareTaskToServer", {{"taskId", "own"}, {"status", "share"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_FALSE(env["data"]["shareKey"].get<std::string>().empty());
  // The requirement id 9 is part of the cloud path, so the handler has to be in place for exactly
  // this path before DeliverTask runs.
  cloud.Handle("POST", "/developer/requirements/9/deliver",
               [](const testsupport::CloudRequest&) { return testsupport::CloudReply::Done(); });
  EXPECT_EQ(Post(std::string(kTask) + "DeliverTask",
                 {{"requirementId", 9}, {"taskId", "own"}, {"configSchema", Json::array()}}),
            Json({{"success", true}}));
  EXPECT_EQ(cloud.Requests("/developer/requirements/9/deliver").back().JsonBody()["task_id"], "own");
}

TEST_F(MarketRoutes, ShareWorkflowSendsTheBodyLessItsShareLinkAndKeepsTheReturnedURL) {
  Json env = Post(std::string(kWf) + "CreateWorkflow", {{"name", "Mine"}});
  const std::string id = env["data"];

  // The top-level remoteWorkflowId marks the workflow as downloaded by being present, even when
  // empty. The same key inside workflow, as in the next request, does not stop the share and is
  // sent on.
  EXPECT_EQ(Post(std::string(kWf) + "ShareWorkflow", {{"remoteWorkflowId", ""}, {"workflow", {{"workflowId", id}}}}),
            Json({{"success", false}, {"error", "Cannot share downloaded workflow"}}));
  EXPECT_EQ(cloud.Count("/workflow/share"), 0u);

  env = Post(std::string(kWf) + "ShareWorkflow",
             {{"workflow", {{"workflowId", id}, {"name", "Mine"}, {"remoteWorkflowId", "inside"}}},
              {"shareLink", "old"},
              {"shareType", "share"},
              {"privateTasks", Json::array()}});
  ASSERT_EQ(env["success"], true) << env;
  Json sent = cloud.Requests("/workflow/share").back().JsonBody();
  EXPECT_FALSE(sent.contains("shareLink"));
  EXPECT_EQ(sent["workflow"]["remoteWorkflowId"], "inside");
  // The stored link is the URL from the cloud's answer, not the "old" one the caller sent.
  EXPECT_EQ(Workflow(id)["data"]["shareLink"], env["data"]["share_url"]);

  // Without a share URL in the answer nothing is stored.
  const Json link = Workflow(id)["data"]["shareLink"];
  env = Post(std::string(kWf) + "ShareWorkflow", {{"workflow", {{"workflowId", id}}}, {"shareType", "draft"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_FALSE(env["data"].contains("share_url"));
  // The link from the first share survives, so an answer without a URL does not clear it.
  EXPECT_EQ(Workflow(id)["data"]["shareLink"], link);
}

}  // namespace
}  // namespace routetest
