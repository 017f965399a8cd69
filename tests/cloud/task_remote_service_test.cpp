// The task market client against the fake cloud, over a real task store:
// what each call sends, how listings fall back, sharing with the MCP
// entries a task uses, downloads into the local store, and the merging of
// overlapping downloads.
#include "cloud/task_remote_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/cloud_test_support.h"
#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/i18n/i18n.h"
#include "core/store/db_service.h"
#include "support/fake_cloud.h"

namespace {

using cloud::TaskRemoteService;
using testsupport::CloudReply;
using testsupport::FakeCloud;
using utils::Json;

// A registry that can refuse to be read.
class FakeRegistry : public cloud::MCPConfigProvider {
 public:
  // An existing key is overwritten here, so the fake protects nothing itself: an entry that comes
  // through a download unchanged does so because the client did not add it again.
  utils::Result<void> AddMCPServer(const std::string& key, const config::MCPConfig& cfg) override {
    added[key] = cfg;
    return {};
  }
  // Hands out a copy of the map, so a result taken earlier does not follow later additions. While
  // broken is set it fails outright instead of answering an empty map, which a caller could
  // mistake for having no servers.
  utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() override {
    if (broken) return utils::Fail("database is locked");
    return added;
  }
  std::map<std::string, config::MCPConfig> added;
  // Affects reading only. AddMCPServer still works, so an empty added map after a download shows
  // that the client never tried to write.
  bool broken = false;
};

// The id is derived from the action, so two steps with the same action share an id: Step("click")
// gives id "s-click" and selector "#go". A loop gets its nested "steps" from the caller.
Json Step(const std::string& action) {
  Json step = {{"id", "s-" + action}, {"action", action}};
  if (action == "click") step["selector"] = "#go";
  return step;
}

// Builds selectedMcps as server key to tool list: AIStep({"search"}) yields {"search": ["tool"]}.
// Starting from Json::object() keeps it an object, not null, when the list of servers is empty.
Json AIStep(const std::vector<std::string>& servers) {
  Json selected = Json::object();
  for (const auto& s : servers) selected[s] = Json::array({"tool"});
  Json step = Step("ai");
  step["aiConfig"] = {{"prompt", "p"}, {"provider", "openai"}, {"model", "m"}, {"selectedMcps", selected}};
  return step;
}

class TaskRemoteTest : public dbtest::DbTest {
 protected:
  // The language is pinned because the tests compare whole English error texts.
  void SetUp() override {
    DbTest::SetUp();
    i18n::SetLanguage("en");
  }

  // Each call replaces remote_, so a reference from an earlier call must not be used after a later
  // one. That is why the refusal checks write Remote(...).Call() in one expression. The providers
  // are plain pointers that stay owned by the test.
  TaskRemoteService& Remote(cloud::AuthProvider* auth, cloud::MCPConfigProvider* mcp = nullptr) {
    cloud::APIClientOptions o;
    o.base_url = [url = cloud_.BaseURL()] { return url; };
    o.connect_timeout = std::chrono::milliseconds(2000);
    // Must stay above the 1500 ms delay that the overlap test puts on downloads, or its held
    // request would time out instead of being shared.
    o.timeout = std::chrono::milliseconds(3000);
    remote_ = std::make_unique<TaskRemoteService>(auth, db_, mcp, o);
    return *remote_;
  }
  // ASSERT_TRUE leaves only this helper, not the calling test, so a failed save is reported while
  // the test runs on.
  void SaveTask(const Json& doc) {
    auto r = db_.SaveTask(utils::DumpJson(doc));
    ASSERT_TRUE(r) << r.error().What();
  }
  // Reads the stored text through db::GetTask instead of db_, so tests see the raw document with
  // its own key names. A missing or unparsable task comes back as null; only the missing one is
  // reported here.
  Json Stored(const std::string& id) {
    auto text = db::GetTask(id);
    EXPECT_TRUE(text) << id;
    return text ? utils::ParseJson(*text).value_or(Json()) : Json();
  }
  std::string Query(const std::string& path) {
    auto reqs = cloud_.Requests(path);
    return reqs.empty() ? "<none>" : reqs.back().query;
  }

  // Members are destroyed in reverse order, so remote_ goes first and the store and the cloud it
  // was built on outlive it. Keep remote_ last.
  FakeCloud cloud_;
  store::DBService db_;
  // Used by the download tests; those that list, share or report take a token from
  // cloud_.IssueToken instead.
  cloudtest::FakeProvider signed_in_{"placeholder"};
  std::unique_ptr<TaskRemoteService> remote_;
};

// Search gets no auth provider at all, so it has to work without an account, and its return type
// leaves no room for an error: a failure shows only as an empty page.
TEST_F(TaskRemoteTest, SearchSendsOnlyWhatIsGivenAndAnswersAnEmptyPageWhenTheCloudFails) {
  auto& remote = Remote(nullptr);
  struct Case {
    std::string keyword;
    int64_t category, page, size;
    std::string type, status, query;
  };
  // Zero or negative numbers count as not given: the category is dropped, while page and size
  // become 1 and 20. In the second case "a b&c" travels as "a+b%26c", because a bare & would start
  // a new parameter. The parameters are expected in alphabetical order.
  const std::vector<Case> cases = {
      {"", 0, 0, 0, "", "", "page=1&page_size=20"},
      {"a b&c", 3, 2, 5, "task", "approved",
       "category_id=3&keyword=a+b%26c&page=2&page_size=5&status=approved&type=task"},
      {"", -4, -1, -9, "workflow", "", "page=1&page_size=20&type=workflow"},
  };
  for (const auto& c : cases) {
    remote.SearchMarket(c.keyword, c.category, c.page, c.size, c.type, c.status);
    EXPECT_EQ(Query("/market/search"), c.query);
  }

  cloud_.PublishTask({{"task_id", "m1"}, {"title", "Price watch"}});
  auto found = remote.SearchMarket("Price", 0, 0, 0, "task", "");
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(ToJson(found)["items"][0]["task_id"], "m1");

  // Two kinds of failure, an error reply and a body that cannot be used, must end in the same
  // empty page.
  for (auto fault : {0, 1}) {
    if (fault == 0)
      cloud_.FailPath("/market/search");
    else
      cloud_.GarbagePath("/market/search");
    Json page = ToJson(remote.SearchMarket("x", 0, 3, 0, "", ""));
    // The fallback page echoes the request: page 3 as asked for, and page_size 20 because 0 was
    // passed.
    EXPECT_EQ(page, Json({{"items", Json::array()}, {"total", 0}, {"page", 3}, {"page_size", 20}}));
    // Faults stay set until cleared, so without this the garbage pass would start with the failure
    // still in place.
    cloud_.ClearFaults();
  }
  cloud_.FailPath("/categories");
  EXPECT_EQ(ToJson(remote.GetCategories()), Json({{"categories", Json::array()}, {"total", 0}}));
}

TEST_F(TaskRemoteTest, ApprovedTasksNeedAnAccountAndFallBackToAnEmptyList) {
  cloudtest::FakeProvider nobody;
  // A missing provider and a provider without a login give two different errors. The zero count
  // below shows that neither call reached the cloud.
  EXPECT_EQ(Remote(nullptr).GetApprovedTasks(1, 1, 0).error().What(), "Authentication service not initialized");
  EXPECT_EQ(Remote(&nobody).GetApprovedTasks(1, 1, 0).error().What(), "Not logged in, cannot get task list");
  EXPECT_EQ(cloud_.Count("/task/public"), 0u);

  cloudtest::FakeProvider user(cloud_.IssueToken("u@test"));
  auto& remote = Remote(&user);
  // Published with task_data on purpose: the listing must leave it out, as the contains check
  // further down expects.
  cloud_.PublishTask({{"task_id", "m1"}, {"title", "One"}, {"task_data", {{"steps", Json::array()}}}});
  auto list = remote.GetApprovedTasks(0, 0, 0);
  ASSERT_TRUE(list) << list.error().What();
  EXPECT_EQ(Query("/task/public"), "page=1&page_size=20");
  ASSERT_EQ(list->tasks.size(), 1u);
  EXPECT_FALSE(ToJson(*list)["tasks"][0].contains("task_data"));
  remote.GetApprovedTasks(2, 10, 4);
  // Unlike the search, this query keeps the order page, page_size, category_id, and a category of
  // 0 is left out, as the first query shows.
  EXPECT_EQ(Query("/task/public"), "page=2&page_size=10&category_id=4");

  // Once logged in, a cloud failure is no longer an error: the result holds a value, an empty list
  // that keeps the requested page 2 and the default size 20.
  cloud_.FailPath("/task/public");
  list = remote.GetApprovedTasks(2, 0, 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(ToJson(*list), Json({{"tasks", Json::array()}, {"total", 0}, {"page", 2}, {"page_size", 20}}));
}

TEST_F(TaskRemoteTest, ShareSendsTheTaskWithTheMCPEntriesOfItsAIStepsWithoutSecrets) {
  FakeRegistry registry;
  config::MCPConfig& search = registry.added["search"];
  search.name = "Search";
  search.type = "sse";
  // Carries a login and a query, so the check below can tell that only the "user:pw@" part is
  // removed.
  search.url = "https://user:pw@mcp.test/sse?x=1";
  search.env = std::map<std::string, std::string>{{"API_KEY", "secret"}};
  search.enabled = true;
  config::MCPConfig& other = registry.added["other"];
  other.name = "Other";
  other.type = "stdio";
  other.command = "other";
  // The AI step sits two loops deep, so its servers are found only if nested "steps" are walked
  // all the way down. "unregistered" has no registry entry and must not turn up in the upload.
  Json inner_loop = Step("loop");
  inner_loop["steps"] = Json::array({AIStep({"search", "unregistered"})});
  Json outer_loop = Step("loop");
  outer_loop["steps"] = Json::array({inner_loop, Step("click")});
  // "other" is registered but selected only in onFinish, with an empty tool list, so it is not
  // expected among the uploaded servers.
  SaveTask({{"taskId", "t1"},
            {"title", "Mine"},
            {"steps", Json::array({outer_loop})},
            {"onFinish", {{"prompt", "sum"}, {"selectedMcps", {{"other", Json::array()}}}}}});

  cloudtest::FakeProvider user(cloud_.IssueToken("u@test"));
  auto& remote = Remote(&user, &registry);
  auto key = remote.ShareTask("t1", {}, "share");
  ASSERT_TRUE(key) << key.error().What();
  EXPECT_FALSE(key->empty());

  Json sent = cloud_.Requests("/tasks").back().JsonBody();
  EXPECT_EQ(sent["task_id"], "t1");
  EXPECT_EQ(sent["title"], "Mine");
  EXPECT_EQ(sent["status"], "share");
  // With no variables given, the schema is absent both beside the document and inside it. The
  // local taskId moves out of task_data to the top-level task_id.
  EXPECT_FALSE(sent.contains("config_schema"));
  EXPECT_FALSE(sent["task_data"].contains("configSchema"));
  EXPECT_FALSE(sent["task_data"].contains("taskId"));
  ASSERT_EQ(sent["mcp_servers"].size(), 1u) << sent["mcp_servers"];
  EXPECT_EQ(sent["mcp_servers"]["search"]["url"], "https://mcp.test/sse?x=1");
  // The variable's name stays and its value is blanked, so a receiver still learns that API_KEY
  // has to be filled in.
  EXPECT_EQ(sent["mcp_servers"]["search"]["env"], Json({{"API_KEY", ""}}));
  // A successful share also writes the returned key into the local document.
  EXPECT_EQ(Stored("t1")["shareLink"], *key);

  // A schema is merged into the document and sent beside it.
  model::VariableConfig var;
  // The dotted path is taken apart: "initialState.q" with the default "shoes" becomes
  // task_data.initialState.q in the sent document.
  var.key_path = "initialState.q";
  var.type = "string";
  var.default_value = "shoes";
  ASSERT_TRUE(remote.ShareTask("t1", {var}, "draft"));
  sent = cloud_.Requests("/tasks").back().JsonBody();
  EXPECT_EQ(sent["config_schema"][0]["keyPath"], "initialState.q");
  EXPECT_EQ(sent["task_data"]["initialState"]["q"], "shoes");

  // A reply without a share key stores nothing.
  cloud_.Handle("POST", "/tasks", [](const testsupport::CloudRequest&) {
    return CloudReply::Ok({{"message", "queued"}, {"task", {{"id", 2}, {"task_id", "c2"}, {"status", "pending"}}}});
  });
  key = remote.ShareTask("t1", {}, "draft");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "");
  // The link from the earlier shares must survive the empty key; storing "" would have lost it.
  EXPECT_FALSE(Stored("t1")["shareLink"].get<std::string>().empty());

  cloud_.FailPath("/tasks", 503, "busy");
  // The status appears twice because the sharing message wraps the text of the request error.
  EXPECT_EQ(remote.ShareTask("t1", {}, "draft").error().What(),
            "Failed to share task (status code: 503): request failed (status: 503): busy");
}

// The provider has no login, so the error that comes back shows which check ran first: a
// downloaded task, then an unreadable one, and the login only after both.
TEST_F(TaskRemoteTest, ShareRefusalsComeBeforeTheLoginAndTheCloud) {
  SaveTask({{"taskId", "mine"}, {"title", "Mine"}, {"steps", Json::array()}});
  // remoteTaskId is what marks this task as downloaded; otherwise it has the same shape as "mine".
  SaveTask({{"taskId", "dl"}, {"title", "Downloaded"}, {"remoteTaskId", "m9"}, {"steps", Json::array()}});
  cloudtest::FakeProvider nobody;
  auto& remote = Remote(&nobody);
  EXPECT_EQ(remote.ShareTask("dl", {}, "share").error().What(), "CannotShareDownloadedTask");
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message comes from the store and
  // is not pinned.
  EXPECT_EQ(remote.ShareTask("gone", {}, "share").error().What().rfind("Cannot read task: ", 0), 0u);
  EXPECT_EQ(remote.ShareTask("mine", {}, "share").error().What(), "Not logged in, cannot share task");
  EXPECT_EQ(cloud_.Count("/tasks"), 0u);
}

TEST_F(TaskRemoteTest, DownloadStoresTheTaskOnceAndRegistersItsServersDisabled) {
  FakeRegistry registry;
  config::MCPConfig mine;
  mine.name = "Mine";
  mine.type = "stdio";
  mine.command = "mine";
  mine.enabled = true;
  ASSERT_TRUE(registry.AddMCPServer("kept", mine));
  // Each odd value has its check below. The title in task_data beats the market title, the
  // description comes from the detail since the data has none, and the author's taskId is not
  // taken over. "kept" clashes with a registered server, "fresh" mixes numbers into its args and
  // env, and "odd" is no object.
  cloud_.PublishTask(
      {{"task_id", "m1"},
       {"title", "Market title"},
       {"description", "from the detail"},
       {"task_data", {{"title", "Data title"}, {"taskId", "authors-own"}, {"steps", Json::array({Step("click")})}}},
       {"config_schema", Json::array({{{"keyPath", "a"}, {"type", "string"}}})},
       {"mcp_servers",
        {{"kept", {{"name", "Theirs"}, {"command", "theirs"}}},
         {"fresh", {{"command", "npx"}, {"args", {"-y", 3, "pkg"}}, {"env", {{"K", "v"}, {"N", 1}}}}},
         {"odd", "not an object"}}}});
  std::vector<std::string> backups;
  auto& remote = Remote(&signed_in_, &registry);
  // Records the id of each task handed to the backup. The first download must leave the list
  // empty, as there is no local copy yet; the second must add exactly one entry.
  remote.SetTaskBackup([&](const std::string& id) -> utils::Result<std::string> {
    backups.push_back(id);
    return std::string("b.json");
  });

  auto first = remote.DownloadTask("m1", "");
  ASSERT_TRUE(first) << first.error().What();
  // The local task gets an id of its own, and the market id is kept as remoteTaskId, which ties
  // later downloads to this copy.
  EXPECT_NE(first->task_id, "m1");
  EXPECT_EQ(first->remote_task_id, "m1");
  Json doc = Stored(first->task_id);
  EXPECT_EQ(doc["title"], "Data title");
  EXPECT_EQ(doc["description"], "from the detail");
  EXPECT_EQ(doc["remoteTaskId"], "m1");
  EXPECT_EQ(doc["configSchema"][0]["keyPath"], "a");
  EXPECT_TRUE(backups.empty());

  auto servers = registry.GetMCPConfig();
  ASSERT_TRUE(servers);
  // A key that is already registered keeps its command and its enabled flag, whatever the download
  // brings under the same key.
  EXPECT_EQ((*servers)["kept"].command, "mine");
  EXPECT_TRUE((*servers)["kept"].enabled);
  ASSERT_TRUE(servers->contains("fresh"));
  // A server that came with a download starts disabled, so its command does not become active
  // merely through the download.
  EXPECT_FALSE((*servers)["fresh"].enabled);
  // No name was published, so the key stands in. Values that are not strings are dropped one by
  // one: the args "-y", 3, "pkg" become "-y", "pkg", and the env loses N but keeps K.
  EXPECT_EQ((*servers)["fresh"].name, "fresh");
  EXPECT_EQ(*(*servers)["fresh"].args, std::vector<std::string>({"-y", "pkg"}));
  EXPECT_EQ(*(*servers)["fresh"].env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_FALSE(servers->contains("odd"));

  // Downloading again updates the linked task: same id, one backup, still a single row.
  auto second = remote.DownloadTask("m1", "");
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(second->task_id, first->task_id);
  EXPECT_EQ(backups, std::vector<std::string>({first->task_id}));
  EXPECT_EQ(db_.GetAllTasks()->size(), 1u);

  // Once the linked task is deleted, a download makes a new one.
  ASSERT_TRUE(db_.DeleteTask(first->task_id));
  auto third = remote.DownloadTask("m1", "");
  ASSERT_TRUE(third);
  EXPECT_NE(third->task_id, first->task_id);
}

// Covers three stages of failure: refused before any request, refused by the cloud, and refused by
// the store after the document has arrived.
TEST_F(TaskRemoteTest, FailedDownloadsLeaveTheStoreAsItWas) {
  FakeRegistry registry;
  auto& remote = Remote(&signed_in_, &registry);

  EXPECT_EQ(remote.DownloadTask("", "").error().What(), "missing task_id");
  EXPECT_EQ(remote.FetchRemoteTask("", "k").error().What(), "missing task_id");
  EXPECT_EQ(remote.FetchTaskDetail("").error().What(), "missing task_id");
  // The empty ids were caught locally, so no download request went out.
  EXPECT_EQ(cloud_.Count("/task/download"), 0u);

  EXPECT_EQ(remote.DownloadTask("nope", "").error().What(), "remote download failed: task not found");

  // A document that fails validation takes its new stub task with it.
  cloud_.PublishTask({{"task_id", "bad"}, {"title", "Bad"}, {"task_data", {{"steps", "not a list"}}}});
  auto bad = remote.DownloadTask("bad", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("save task to local db failed: ", 0), 0u) << bad.error().What();
  EXPECT_TRUE(db_.GetAllTasks()->empty());

  // An unreadable registry is never taken for an empty one.
  registry.broken = true;
  cloud_.PublishTask({{"task_id", "m2"},
                      {"title", "Two"},
                      {"task_data", {{"steps", Json::array()}}},
                      {"mcp_servers", {{"x", {{"command", "x"}}}}}});
  // The download itself still succeeds; only the server entries are skipped while the registry
  // cannot be read.
  ASSERT_TRUE(remote.DownloadTask("m2", ""));
  EXPECT_TRUE(registry.added.empty());

  // Other shapes of "mcp_servers": a list is a logged failure, an empty
  // text nothing; the task is saved either way.
  registry.broken = false;
  // Both passes use "m3", so the second download meets the local copy made by the first.
  for (Json servers : {Json::array({"x"}), Json("")}) {
    cloud_.PublishTask(
        {{"task_id", "m3"}, {"title", "Three"}, {"task_data", {{"steps", Json::array()}}}, {"mcp_servers", servers}});
    EXPECT_TRUE(remote.DownloadTask("m3", ""));
  }
  EXPECT_TRUE(registry.added.empty());
}

// Calls for the same id and share key that overlap in time get one request and one result. Nothing
// is kept afterwards: a later call asks the cloud again.
TEST_F(TaskRemoteTest, OverlappingDownloadsOfOneTaskShareOneRequest) {
  cloud_.PublishTask({{"task_id", "m1"}, {"title", "One"}, {"task_data", {{"steps", Json::array()}}}});
  cloud_.PublishTask(
      {{"task_id", "p1"}, {"title", "Private"}, {"share_key", "k 1"}, {"task_data", {{"steps", Json::array()}}}});
  auto& remote = Remote(&signed_in_);
  // The second download starts while the first one's request is held: long
  // enough for a loaded machine to get it going.
  cloud_.DelayPath("/task/download", std::chrono::milliseconds(1500));
  // Each result is written by one thread and read only after both joins, so no lock is needed.
  utils::Result<browser::ApprovedTaskDetail> a, b;
  std::thread t1([&] { a = remote.DownloadTask("m1", ""); });
  // Waits until the first request has arrived, so the second thread cannot start too early and
  // become the leading call itself.
  EXPECT_TRUE(cloud_.WaitFor("/task/download", 1));
  std::thread t2([&] { b = remote.DownloadTask("m1", ""); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->task_id, b->task_id);
  EXPECT_EQ(cloud_.Count("/task/download"), 1u);

  // Two different tasks whose id and share key run together alike are two
  // calls, each with its own answer.
  cloud_.PublishTask({{"task_id", "a_b"}, {"title", "AB"}, {"task_data", {{"steps", Json::array()}}}});
  cloud_.PublishTask({{"task_id", "a"}, {"title", "A"}, {"task_data", {{"steps", Json::array()}}}});
  // Joined with an underscore, both pairs read "a_b_c". Matching calls on such a joined text would
  // hand one caller the other's task.
  std::thread t3([&] { a = remote.FetchRemoteTask("a_b", "c"); });
  std::thread t4([&] { b = remote.FetchRemoteTask("a", "b_c"); });
  t3.join();
  t4.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->title, "AB");
  EXPECT_EQ(b->title, "A");
  // One shared download plus these two separate fetches make three.
  EXPECT_EQ(cloud_.Count("/task/download"), 3u);
  cloud_.ClearFaults();
  // Restarts the count, so the figure at the end covers only the calls that follow.
  cloud_.ClearRequests();

  // A later call runs anew, and the share key travels escaped but is
  // never logged.
  cloudtest::LogCapture log;
  // A wrong share key and a cloud failure are separate error paths, and each could log the
  // address, so both are checked for the key.
  EXPECT_FALSE(remote.FetchRemoteTask("p1", "wrong-secret"));
  EXPECT_EQ(log.Text().find("wrong-secret"), std::string::npos) << log.Text();
  cloud_.FailPath("/task/download", 500, "down");
  EXPECT_FALSE(remote.DownloadTask("p1", "another-secret"));
  EXPECT_EQ(log.Text().find("another-secret"), std::string::npos) << log.Text();
  // Finding the masked form proves that the address was logged; without it, the two checks above
  // would also pass on an empty log.
  EXPECT_NE(log.Text().find("shareKey=***"), std::string::npos) << log.Text();
  cloud_.ClearFaults();
  auto fetched = remote.FetchRemoteTask("p1", "k 1");
  ASSERT_TRUE(fetched) << fetched.error().What();
  EXPECT_EQ(fetched->title, "Private");
  EXPECT_EQ(Query("/task/download"), "task_id=p1&shareKey=k+1");
  // The wrong key, the forced failure and the good fetch make three; failed calls are counted too.
  EXPECT_EQ(cloud_.Count("/task/download"), 3u);
  // Only the "m1" download was stored: FetchRemoteTask returns a task without saving it, and the
  // download of "p1" failed.
  EXPECT_EQ(db_.GetAllTasks()->size(), 1u);
}

// The answer is a plain bool, so pending, unknown and unreachable all read as not published. "ok"
// is published without a status and is expected to count as approved.
TEST_F(TaskRemoteTest, PublishedOnlyWhenTheCloudSaysApproved) {
  cloud_.PublishTask({{"task_id", "ok"}, {"title", "A"}});
  cloud_.PublishTask({{"task_id", "wait"}, {"title", "B"}, {"status", "pending"}});
  auto& remote = Remote(nullptr);
  EXPECT_TRUE(remote.CheckTaskPublished("ok"));
  EXPECT_FALSE(remote.CheckTaskPublished("wait"));
  EXPECT_FALSE(remote.CheckTaskPublished("unknown"));
  cloud_.FailPath("*");
  EXPECT_FALSE(remote.CheckTaskPublished("ok"));
}

TEST_F(TaskRemoteTest, ReportsReviewsAndDeliveries) {
  cloudtest::FakeProvider nobody;
  EXPECT_EQ(Remote(&nobody).SubmitReport("m1", "spam", "why").error().What(), "Not logged in, cannot submit report");
  EXPECT_EQ(Remote(&nobody).ModeratorReview("m1", "task", "approve", 0, "").error().What(), "NotLoginToReview");
  // "t1" is not stored yet, so delivery checks the account before it reads the task, the reverse
  // of the order in ShareTask.
  EXPECT_EQ(Remote(nullptr).DeliverTask(5, "t1", {}).error().What(), "Authentication service not initialized");

  cloudtest::FakeProvider user(cloud_.IssueToken("u@test"));
  auto& remote = Remote(&user);
  auto report = remote.SubmitReport("m1", "spam", "why");
  ASSERT_TRUE(report);
  EXPECT_EQ(ToJson(*report), Json({{"message", "received"}, {"report_id", 7}}));
  cloud_.FailPath("/reports", 500, "down");
  EXPECT_EQ(remote.SubmitReport("m1", "spam", "").error().What(),
            "Failed to submit report (status code: 500): request failed (status: 500): down");

  ASSERT_TRUE(remote.ModeratorReview("m1", "task", "approve", 0, "fine"));
  // Category 0 means none and is left out of the body; 3 is sent as it is.
  EXPECT_FALSE(cloud_.Requests("/moderator/review").back().JsonBody().contains("category_id"));
  ASSERT_TRUE(remote.ModeratorReview("m1", "task", "approve", 3, "fine"));
  EXPECT_EQ(cloud_.Requests("/moderator/review").back().JsonBody()["category_id"], 3);

  SaveTask({{"taskId", "t1"}, {"title", "Mine"}, {"steps", Json::array()}});
  cloud_.Handle("POST", "/developer/requirements/5/deliver",
                [](const testsupport::CloudRequest&) { return CloudReply::Done(); });
  ASSERT_TRUE(remote.DeliverTask(5, "t1", {}));
  // With an empty variable list the body is the task id alone. The requirement's number 5 travels
  // in the path.
  EXPECT_EQ(cloud_.Requests("/developer/requirements/5/deliver").back().JsonBody(), Json({{"task_id", "t1"}}));
  cloud_.FailPath("/developer/requirements/5/deliver", 500, "no");
  EXPECT_EQ(remote.DeliverTask(5, "t1", {}).error().What(), "delivery failed: request failed (status: 500): no");
}

}  // namespace
