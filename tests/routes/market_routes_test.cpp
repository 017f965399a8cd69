// The task market routes and the workflow sharing and import routes over
// the real cloud clients and a fake cloud: what reaches the cloud, what is
// stored, and what an import that fails half-way leaves behind.
#include <gtest/gtest.h>

#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/i18n/i18n.h"
#include "routes/route_fixture.h"
#include "support/fake_cloud.h"

namespace routetest {
namespace {

using utils::Json;

class FixedToken : public cloud::AuthProvider {
 public:
  void EmitAuthRequired() override {}
  std::string GetToken() override { return token; }
  std::string token;
};

Json OpenTab() { return Json::array({{{"action", "openTab"}, {"url", "https://example.com"}}}); }

Json MarketGraph(const std::string& task_id) {
  return Json{
      {"nodes", Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                             {{"id", "n1"},
                              {"type", "task"},
                              {"data", {{"taskId", task_id}, {"source", "local"}, {"task", {{"taskId", task_id}}}}}},
                             {{"id", "end"}, {"type", "finish"}, {"data", Json::object()}}})},
      {"edges", Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                             {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
}

class MarketRoutes : public RouteTest {
 protected:
  void AddDeps(routes::RouteDeps& deps) override {
    i18n::SetLanguage("en");
    auth.token = cloud.IssueToken("u@test");
    cloud::APIClientOptions o;
    o.base_url = [url = cloud.BaseURL()] { return url; };
    remote = std::make_unique<cloud::TaskRemoteService>(&auth, db_service, nullptr, o);
    cloud::WorkflowShareOptions so;
    so.base_url = o.base_url;
    so.token = [this]() -> utils::Result<std::string> { return auth.token; };
    share = std::make_unique<cloud::WorkflowShareService>(so);
    deps.task_remote_service = remote.get();
    deps.workflow_share_service = share.get();
  }

  Json Task(const std::string& id) { return Post(std::string(kTask) + "GetTask", {{"taskId", id}}); }
  Json Workflow(const std::string& id) { return Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}}); }
  Json Import(const std::string& id, const std::string& key = "") {
    return Post(std::string(kWf) + "ImportSharedWorkflow", {{"workflowId", id}, {"shareKey", key}});
  }
  size_t WorkflowCount() { return Post(std::string(kWf) + "GetAllWorkflows", Json::object())["data"].size(); }

  testsupport::FakeCloud cloud;
  FixedToken auth;
  std::unique_ptr<cloud::TaskRemoteService> remote;
  std::unique_ptr<cloud::WorkflowShareService> share;
};

TEST_F(MarketRoutes, TaskMarketRoutesPassTheUIsValuesToTheCloud) {
  // SearchMarket reads the query; values that are not numbers count as 0.
  Reply r = Call("GET", std::string(kTask) + "SearchMarket?keyword=shoes&page=abc&page_size=5&category_id=x");
  EXPECT_EQ(r.Json()["success"], true) << r.body;
  EXPECT_EQ(cloud.Requests("/market/search").back().query, "keyword=shoes&page=1&page_size=5");
  cloud.FailPath("/market/search");
  EXPECT_EQ(
      Call("GET", std::string(kTask) + "SearchMarket").Json(),
      Json({{"success", true}, {"data", {{"items", Json::array()}, {"total", 0}, {"page", 1}, {"page_size", 20}}}}));

  // GetApprovedTasks reads only its own key forms.
  Json env = Post(std::string(kTask) + "GetApprovedTasks", {{"pageSize", 5}, {"categoryId", 2}});
  EXPECT_EQ(env["success"], true) << env;
  EXPECT_EQ(cloud.Requests("/task/public").back().query, "page=1&page_size=20");
  EXPECT_EQ(Post(std::string(kTask) + "GetCategories", Json::object())["data"]["total"], 1);

  EXPECT_EQ(Post(std::string(kTask) + "DownloadTask", {{"taskId", ""}}),
            Json({{"success", false}, {"error", "missing task_id"}}));
  r = Call("GET", std::string(kTask) + "ModeratorReview");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  EXPECT_EQ(Post(std::string(kTask) + "ModeratorReview",
                 {{"targetId", "m1"}, {"targetType", "task"}, {"action", "approve"}, {"categoryId", 2}}),
            Json({{"success", true}}));
  EXPECT_EQ(cloud.Requests("/moderator/review").back().JsonBody()["category_id"], 2);
  env = Post(std::string(kTask) + "SubmitReport", {{"target_id", "m1"}, {"type", "spam"}, {"reason", "ads"}});
  EXPECT_EQ(env["data"], Json({{"message", "received"}, {"report_id", 7}}));
}

TEST_F(MarketRoutes, ADownloadedTaskIsStoredAndCannotBeSharedAgain) {
  cloud.PublishTask({{"task_id", "m1"}, {"title", "Watch"}, {"task_data", {{"steps", OpenTab()}}}});
  Json env = Post(std::string(kTask) + "FetchRemoteTask", {{"taskId", "m1"}});
  EXPECT_EQ(env["data"]["title"], "Watch") << env;
  EXPECT_EQ(Post(std::string(kTask) + "GetAllTasks", Json::object())["data"].size(), 0u);

  env = Post(std::string(kTask) + "DownloadTask", {{"taskId", "m1"}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string local = env["data"]["task_id"];
  EXPECT_EQ(env["data"]["remote_task_id"], "m1");
  EXPECT_EQ(Task(local)["data"]["title"], "Watch");
  EXPECT_EQ(Post(std::string(kTask) + "DownloadTask", {{"taskId", "m1"}})["data"]["task_id"], local);

  const size_t before = cloud.Count("/tasks");
  EXPECT_EQ(Post(std::string(kTask) + "ShareTaskToServer", {{"taskId", local}, {"status", "share"}}),
            Json({{"success", false}, {"error", "CannotShareDownloadedTask"}}));
  EXPECT_EQ(cloud.Count("/tasks"), before);

  // A task of one's own is shared, and delivered for a requirement.
  SaveTask("own", "Own task");
  env = Post(std::string(kTask) + "ShareTaskToServer", {{"taskId", "own"}, {"status", "share"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_FALSE(env["data"]["shareKey"].get<std::string>().empty());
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
  EXPECT_EQ(Workflow(id)["data"]["shareLink"], env["data"]["share_url"]);

  // Without a share URL in the answer nothing is stored.
  const Json link = Workflow(id)["data"]["shareLink"];
  env = Post(std::string(kWf) + "ShareWorkflow", {{"workflow", {{"workflowId", id}}}, {"shareType", "draft"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_FALSE(env["data"].contains("share_url"));
  EXPECT_EQ(Workflow(id)["data"]["shareLink"], link);
}

TEST_F(MarketRoutes, ImportStoresPrivateTasksAndASecondImportUpdatesTheSameWorkflow) {
  Json graph = MarketGraph("pt1");
  cloud.PublishWorkflow(
      "cw1",
      {{"workflow",
        {{"name", "Shared"},
         {"description", "d"},
         {"nodes_json", utils::DumpJson(graph["nodes"])},
         {"edges", graph["edges"]},
         {"entry_task_id", "pt1"}}},
       {"privateTasks", Json::array({{{"task_id", "pt1"}, {"title", "First"}, {"task_data", {{"steps", OpenTab()}}}},
                                     "not an object",
                                     {{"task_id", "pt1"}, {"title", "Second"}, {"task_data", {{"steps", OpenTab()}}}},
                                     {{"task_id", "pt2"}, {"task_data", Json::object()}}})}});
  Json env = Import("cw1");
  ASSERT_EQ(env["success"], true) << env;
  const std::string id = env["data"]["workflowId"];
  EXPECT_EQ(Task("pt1")["data"]["title"], "First");
  EXPECT_EQ(Task("pt2")["data"]["title"], "Imported Task");
  Json wf = Workflow(id)["data"];
  EXPECT_EQ(wf["remoteWorkflowId"], "cw1");
  EXPECT_EQ(wf["nodes"].size(), 3u);
  EXPECT_EQ(wf["entryTaskId"], "pt1");

  Post(std::string(kWf) + "UpdateCategory", {{"workflowId", id}, {"categoryId", 1}});
  ASSERT_TRUE(db_service.UpdateWorkflowShareLink(id, "https://cloud.test/s/old"));
  env = Import("cw1");
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["workflowId"], id);
  EXPECT_EQ(WorkflowCount(), 1u);
  wf = Workflow(id)["data"];
  EXPECT_EQ(wf["shareLink"], "");
  EXPECT_FALSE(wf.contains("categoryId") && !wf["categoryId"].is_null()) << wf;

  // The cloud's other spelling keeps the schedules and the entry task.
  cloud.PublishWorkflow("cw2", {{"workflow",
                                 {{"name", "Camel"},
                                  {"nodes", graph["nodes"]},
                                  {"edges", graph["edges"]},
                                  {"cronExpression", "0 0 9 * * *"},
                                  {"entryTaskId", "pt1"}}},
                                {"privateTasks", Json::array({{{"task_id", "pt1"},
                                                               {"title", "First"},
                                                               {"cronExpression", "0 0 8 * * *"},
                                                               {"task_data", {{"steps", OpenTab()}}}}})}});
  env = Import("cw2");
  ASSERT_EQ(env["success"], true) << env;
  wf = Workflow(env["data"]["workflowId"])["data"];
  EXPECT_EQ(wf["cronExpression"], "0 0 9 * * *");
  EXPECT_EQ(wf["entryTaskId"], "pt1");
  EXPECT_EQ(Task("pt1")["data"]["cronExpression"], "0 0 8 * * *");
}

TEST_F(MarketRoutes, AFailedImportPutsTheStoreBackAsItWas) {
  SaveTask("keep", "My own version");
  ASSERT_TRUE(db_service.UpdateTaskShareLink("keep", "my-link"));
  const Json before = Task("keep")["data"];
  Json good = {{"task_id", "keep"}, {"title", "Theirs"}, {"task_data", {{"steps", OpenTab()}}}};
  Json fresh = {{"task_id", "fresh"}, {"title", "New"}, {"task_data", {{"steps", OpenTab()}}}};
  Json graph = MarketGraph("keep");

  struct Case {
    std::string name;
    Json package;
    std::string error;
  };
  Json bad_graph = graph;
  bad_graph["edges"] = Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "nowhere"}}});
  const std::vector<Case> cases = {
      {"second task without id",
       {{"workflow", graph}, {"privateTasks", {good, fresh, {{"title", "x"}}}}},
       "Invalid shared workflow data: missing task_id for private task"},
      {"id that is a path",
       {{"workflow", graph}, {"privateTasks", {fresh, {{"task_id", "../x"}, {"task_data", Json::object()}}}}},
       "Invalid shared workflow data: invalid task_id \"../x\" for private task"},
      {"task_data not an object",
       {{"workflow", graph}, {"privateTasks", {good, {{"task_id", "y"}, {"task_data", "[]"}}}}},
       "Invalid shared workflow data: missing or invalid task_data for task y"},
      {"graph refused at the last save",
       {{"workflow", bad_graph}, {"privateTasks", {good, fresh}}},
       "Failed to save local workflow: "},
      {"workflow not an object", {{"workflow", "flow"}, {"privateTasks", {good}}}, "Invalid workflow data format"},
  };
  for (const auto& c : cases) {
    cloud.PublishWorkflow("bad", c.package);
    Json env = Import("bad");
    EXPECT_EQ(env["success"], false) << c.name;
    EXPECT_EQ(env["error"].get<std::string>().substr(0, c.error.size()), c.error) << c.name << ": " << env;
    EXPECT_EQ(Task("keep")["data"], before) << c.name;
    EXPECT_EQ(Task("fresh")["success"], false) << c.name;
    EXPECT_EQ(WorkflowCount(), 0u) << c.name;
  }
  auto rows = db_service.GetAllTasks();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().share_link, "my-link");
}

}  // namespace
}  // namespace routetest
