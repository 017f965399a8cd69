/*
 * Runs the task service on a test database, with fakes in place of the hub, the task logger and
 * the cloud. A task is saved in the store or published in the fake cloud, a run call merges the
 * caller's state into it, and the test reads the outcome in two places: the message in the hub's
 * sent list and the run's record in the logger. Where a call must be refused before a run starts,
 * the sent list has to stay empty as well. The service is given pointers to the fakes, so they
 * have to outlive it.
 */
#include "browser/task/task_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "browser/dispatch/fakes.h"
#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/i18n/i18n.h"

namespace {

using browser::ApprovedTaskDetail;
using browsertest::FakeHub;
using browsertest::FakeTaskLogger;
using utils::Json;

// A cloud made of a map: an id that isn't in published fails as a fetch would. The published check
// ignores the id and gives one answer for all tasks.
class FakeRemote : public browser::TaskRemote {
 public:
  std::map<std::string, ApprovedTaskDetail> published;
  bool report_published = false;

  utils::Result<ApprovedTaskDetail> FetchTaskDetail(std::string_view id) override {
    auto it = published.find(std::string(id));
    if (it == published.end()) return utils::Fail("remote fetch failed: not found");
    return it->second;
  }
  bool CheckTaskPublished(std::string_view) override { return report_published; }
};

// Three steps and an initial state whose object x holds z.
Json StoredTask(const std::string& id) {
  // Used three times, so valid indexes are 0 to 2 and a test can name a step past the end.
  Json step = {{"action", "openTab"}, {"url", "https://example.com"}};
  return Json{{"taskId", id},
              {"title", "Stored"},
              {"initialState", {{"x", {{"z", 1}}}}},
              {"steps", Json::array({step, step, step})},
              {"configSchema", Json::array({{{"keyPath", "initialState.q"}, {"type", "string"}}})}};
}

// Gives each test a stored task t1 and one connected extension. The tests then build their own
// service, with or without a cloud.
class TaskServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    // Goes first, as SaveTask below needs the database that the base class prepares.
    DbTest::SetUp();
    // t1 names no browser profile, so its runs can go to this client, whatever its name.
    hub_.clients = {{"c-any", "other"}};
    ASSERT_TRUE(db_.SaveTask(utils::DumpJson(StoredTask("t1"))));
  }

  // Without a remote the service has no cloud to ask, which LoadFailuresCarryNoRunId relies on.
  browser::TaskService Service(browser::TaskRemote* remote = nullptr) {
    return browser::TaskService(&hub_, db_, &logger_, remote, client_);
  }

  // The last message queued to an extension, and where it went.
  Json LastSent(std::string* how = nullptr) {
    // ASSERT can't be used in a function that returns a value, so the failure is recorded here and
    // the next line returns null rather than reading the back of an empty list.
    EXPECT_FALSE(hub_.sent.empty());
    if (hub_.sent.empty()) return Json();
    if (how) *how = hub_.sent.back().how;
    return *utils::ParseJson(hub_.sent.back().message);
  }

  FakeHub hub_;
  FakeTaskLogger logger_;
  store::DBService db_;
  // Declared after the hub and the logger because it is built with their addresses.
  browser::TaskClientService client_{&hub_, &logger_, nullptr};
};

TEST_F(TaskServiceTest, StateMergesByKeyPathAndIntoInitialState) {
  auto svc = Service();
  // Each entry tries one rule: runId names the run, "a.b" opens a new nested object, the object at
  // initialState.x is merged with what is stored there, and step 5 doesn't exist among three.
  Json state = {{"runId", "run-1"}, {"a.b", 1}, {"initialState.x", {{"y", 2}}}, {"steps.5.url", "https://skipped"}};
  auto run = svc.RunTaskWithState("t1", state, {});
  ASSERT_TRUE(run) << run.error().What();
  EXPECT_EQ(*run, "run-1");

  Json sent = LastSent();
  EXPECT_EQ(sent["runId"], "run-1");
  EXPECT_EQ(sent["a"], Json({{"b", 1}}));
  EXPECT_EQ(sent["steps"].size(), 3u) << "a path past the last step is skipped, the run goes on";
  // The object merged one level deep into x; plain entries copied under
  // their keys as given; objects and the run id not copied.
  EXPECT_EQ(sent["initialState"], Json({{"x", {{"z", 1}, {"y", 2}}}, {"a.b", 1}, {"steps.5.url", "https://skipped"}}));
  EXPECT_FALSE(sent.contains("debug"));
  EXPECT_EQ(logger_.runs.at("run-1").status, "pending");
}

TEST_F(TaskServiceTest, InitialStateEntryMergesAndMissingOneIsCreated) {
  auto svc = Service();
  // An entry called initialState is merged into the stored one instead of replacing it, so x
  // survives beside add.
  ASSERT_TRUE(svc.RunTaskWithState("t1", Json{{"initialState", {{"add", 2}}}}, {}));
  EXPECT_EQ(LastSent()["initialState"], Json({{"x", {{"z", 1}}}, {"add", 2}}));

  Json bare = StoredTask("t2");
  // Even with no stored initial state and a null state from the caller, the extension gets an
  // empty object, not a missing key.
  bare.erase("initialState");
  ASSERT_TRUE(db_.SaveTask(utils::DumpJson(bare)));
  ASSERT_TRUE(svc.RunTaskWithState("t2", Json(), {}));
  EXPECT_EQ(LastSent()["initialState"], Json::object());
}

TEST_F(TaskServiceTest, MarketSchemaDefaultsComeFromTheMergedDocument) {
  FakeRemote remote;
  // Two schema entries for two outcomes: initialState.q exists in the merged document, so its
  // default is taken from there, while initialState.absent doesn't and keeps "kept".
  remote.published["m1"] = ApprovedTaskDetail{
      .task_id = "m1",
      .remote_task_id = "r-9",
      .title = "From market",
      .plugin_name = "",
      .task_data = {{"steps", Json::array()}, {"initialState", {{"q", "old"}}}},
      .config_schema = Json::array({{{"keyPath", "initialState.q"}, {"type", "string"}, {"defaultValue", "old"}},
                                    {{"keyPath", "initialState.absent"}, {"defaultValue", "kept"}}}),
  };
  auto svc = Service(&remote);
  // The plain key q is copied into initialState, where it replaces "old". A default of "new" in
  // the record therefore proves that the schema was filled after the merge.
  auto run = svc.RunTaskWithState("m1", Json{{"q", "new"}}, {.market = true});
  ASSERT_TRUE(run) << run.error().What();

  Json sent = LastSent();
  EXPECT_EQ(sent["taskId"], "m1");
  EXPECT_EQ(sent["title"], "From market");
  // The extension gets neither the schema nor the cloud's own id; the schema is kept with the
  // run's record, read below.
  EXPECT_FALSE(sent.contains("config_schema"));
  EXPECT_FALSE(sent.contains("remoteTaskId"));
  // The caller gave no runId, so the record is found under the id that the call returned.
  auto stored = utils::ParseJson(logger_.runs.at(*run).config_schema);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0]["defaultValue"], "new");
  EXPECT_EQ((*stored)[1]["defaultValue"], "kept");
}

// A market run asks whether it is still wanted once the cloud has sent the
// task, and only then reaches an extension: a caller stopped meanwhile
// starts nothing.
class AskedAfterTheFetch : public FakeRemote {
 public:
  bool fetched = false;
  utils::Result<ApprovedTaskDetail> FetchTaskDetail(std::string_view id) override {
    // Set before the base class answers, so a fetch that fails counts as made too.
    fetched = true;
    return FakeRemote::FetchTaskDetail(id);
  }
};

TEST_F(TaskServiceTest, AMarketRunNoLongerWantedAfterTheFetchStartsNothing) {
  AskedAfterTheFetch remote;
  remote.published["m1"] = ApprovedTaskDetail{.task_id = "m1", .task_data = {{"steps", Json::array()}}};
  auto svc = Service(&remote);
  // The stopped round goes first, while the hub and the logger are still empty; the totals of 0
  // and then 1 message depend on that order.
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "wanted" : "stopped");
    // Reset so that the second round can't pass on the flag left by the first.
    remote.fetched = false;
    bool asked_after_fetch = false;
    auto run = svc.RunMarketTaskIfWanted("m1", [&] {
      // Takes the flag at the moment of the question. It stays false both if the question came
      // before the fetch and if it was never asked.
      asked_after_fetch = remote.fetched;
      return wanted;
    });
    EXPECT_TRUE(asked_after_fetch);
    EXPECT_EQ(run.has_value(), wanted);
    EXPECT_EQ(hub_.sent.size(), wanted ? 1u : 0u);
    if (!wanted) {
      // A kind of its own lets a caller tell a run that was called off from one that failed.
      EXPECT_TRUE(run.error().Is(utils::ErrorKind::kCanceled));
      EXPECT_TRUE(logger_.runs.empty()) << "a run was recorded";
    }
  }
}

TEST_F(TaskServiceTest, LoadFailuresCarryNoRunId) {
  auto svc = Service();
  auto market = svc.RunWithState({.task_id = "m1", .source = browser::TaskSource::kMarket});
  // With an empty id the caller can tell that no run was begun, so there is none to look up or
  // end.
  EXPECT_EQ(market.run_id, "");
  ASSERT_FALSE(market.status);
  EXPECT_EQ(market.status.error().What(), "RemoteService not available");

  auto missing = svc.RunWithState({.task_id = "nope"});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().What().starts_with("Cannot read task: ")) << missing.status.error().What();
  EXPECT_TRUE(hub_.sent.empty());
}

TEST_F(TaskServiceTest, BrowserProfileOfTaskOrCaller) {
  // Both profiles are connected, so the choice between them rests on the names alone.
  hub_.clients = {{"c-own", "own"}, {"c-other", "other"}};
  Json task = StoredTask("t3");
  task["pluginName"] = "own";
  ASSERT_TRUE(db_.SaveTask(utils::DumpJson(task)));
  auto svc = Service();

  std::string how;
  ASSERT_TRUE(svc.RunTaskWithState("t3", Json(), {}));
  LastSent(&how);
  EXPECT_EQ(how, "to:c-own");
  // The caller's profile wins over the task's "own", and it also replaces the name in the document
  // that is sent.
  ASSERT_TRUE(svc.RunTaskWithState("t3", Json(), {.plugin_name = "other"}));
  EXPECT_EQ(LastSent(&how)["pluginName"], "other");
  EXPECT_EQ(how, "to:c-other");
}

TEST_F(TaskServiceTest, VideoSettingsNameTheTaskPageWithoutAToken) {
  auto svc = Service();
  ASSERT_TRUE(svc.RunTaskWithState("t1", Json(), {.debug = true, .record_video = true}));
  Json sent = LastSent();
  EXPECT_EQ(sent["debug"], true);
  EXPECT_EQ(sent["settings"]["recordVideo"], true);
  // Compared whole, so a token or query added after the task id would fail the test.
  EXPECT_EQ(sent["settings"]["videoConfig"]["externalVideoUrl"], "http://127.0.0.1:9345/#/task/t1");
}

TEST_F(TaskServiceTest, GetTaskConfigFromStoreThenCloud) {
  FakeRemote remote;
  // The cloud can hold a schema in two places: c1 has it in its own field, c2 inside the task
  // data, where plain text is passed on as it is. c3 has none.
  remote.published["c1"] = {.task_id = "c1", .config_schema = Json::array({{{"keyPath", "k"}}})};
  remote.published["c2"] = {.task_id = "c2", .task_data = {{"config_schema", "as text"}}};
  remote.published["c3"] = {.task_id = "c3", .task_data = Json::object()};
  auto svc = Service(&remote);

  auto local = svc.GetTaskConfig("t1");
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)[0]["keyPath"], "initialState.q");
  EXPECT_EQ(*svc.GetTaskConfig("c1"), Json::array({{{"keyPath", "k"}}}));
  EXPECT_EQ(*svc.GetTaskConfig("c2"), "as text");
  // A task without a schema and a task that isn't found fail with the same prefix.
  for (const char* id : {"c3", "unknown"}) {
    auto r = svc.GetTaskConfig(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().What().starts_with("failed to get task config: ")) << r.error().What();
  }
}

TEST_F(TaskServiceTest, StopRunsTheHookAndForcesTheStop) {
  auto svc = Service();
  std::promise<std::string> hooked;
  // A promise takes one value, and a second set_value throws, so the hook must run just once.
  svc.SetOnStopTask([&](const std::string& id) { hooked.set_value(id); });

  ASSERT_TRUE(svc.StopTask(std::string("t1")));
  auto f = hooked.get_future();
  // The hook may run on another thread. The time limit turns a hook that never runs into a failed
  // test, where get() alone would wait forever.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "t1");
  ASSERT_EQ(hub_.sent.size(), 1u);
  EXPECT_EQ(hub_.sent[0].how, "force");
  // A stop by task alone carries no runId; the engine's stop, tested next, does.
  EXPECT_EQ(hub_.sent[0].message, R"({"taskId":"t1","type":"STOP_TASK"})");
}

TEST_F(TaskServiceTest, EngineStopNamesTheRun) {
  auto svc = Service();
  // Calls through the engine's interface, so the test covers the two-argument stop that the engine
  // itself uses.
  engine::TaskRunner& runner = svc;
  ASSERT_TRUE(runner.StopTask("t1", "run-7"));
  ASSERT_EQ(hub_.sent.size(), 1u);
  EXPECT_EQ(hub_.sent[0].how, "force");
  EXPECT_EQ(hub_.sent[0].message, R"({"runId":"run-7","taskId":"t1","type":"STOP_TASK"})");

  // A missing hub must give an error result. Its text is translated, so it is compared through the
  // same lookup and not as fixed words.
  browser::TaskService no_hub(nullptr, db_, &logger_, nullptr, client_);
  auto r = no_hub.StopTask("t1", "run-7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), i18n::T("WSManagerNotInitialized"));
}

TEST_F(TaskServiceTest, SaveTaskChecksFormAndSteps) {
  auto svc = Service();
  // Broken syntax and steps that aren't an array share one prefix; a step that breaks the rules
  // has another, followed by a list. An unknown key at the top level is accepted.
  struct Case {
    const char* doc;
    const char* error_prefix;  // empty: saved
  } cases[] = {
      {"{not json", "invalid json format: "},
      {R"({"taskId": "t4", "steps": 5})", "invalid json format: "},
      {R"({"taskId": "t4", "steps": [{"action": "click"}]})", "task validation failed: ["},
      {R"({"taskId": "t4", "steps": [], "extra": 1})", ""},
  };
  for (const auto& c : cases) {
    auto r = svc.SaveTask(c.doc);
    if (*c.error_prefix == '\0') {
      // Reading r.error() here is fine though r holds a value: the streamed text is evaluated only
      // when the check fails.
      EXPECT_TRUE(r) << c.doc << ": " << r.error().What();
      continue;
    }
    ASSERT_FALSE(r) << c.doc;
    EXPECT_TRUE(r.error().What().starts_with(c.error_prefix)) << r.error().What();
  }
  // The text is stored as received.
  auto stored = db::GetTask("t4");
  // Only the last case is accepted, so what is stored under t4 must be its text, unknown key
  // included.
  ASSERT_TRUE(stored);
  EXPECT_EQ((*utils::ParseJson(*stored))["extra"], 1);
}

TEST_F(TaskServiceTest, PublishedTasksAreNotDeleted) {
  FakeRemote remote;
  remote.report_published = true;
  auto svc = Service(&remote);
  auto refused = svc.DeleteTask("t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), i18n::T("CannotDeletePublishedTask"));
  // A refusal must come before the delete, so the task is still there.
  EXPECT_TRUE(svc.GetTask("t1"));

  remote.report_published = false;  // also what an unreachable cloud gives
  ASSERT_TRUE(svc.DeleteTask("t1"));
  EXPECT_FALSE(svc.GetTask("t1"));
}

TEST_F(TaskServiceTest, TaskTypeDefaultsToTask) {
  Json typed = StoredTask("t5");
  typed["type"] = "workflow-task";
  ASSERT_TRUE(db_.SaveTask(utils::DumpJson(typed)));
  auto svc = Service();
  EXPECT_EQ(*svc.GetTaskType("t1"), "task");
  EXPECT_EQ(*svc.GetTaskType("t5"), "workflow-task");
  // The default is for a stored task without a type; an unknown task is an error.
  EXPECT_FALSE(svc.GetTaskType("nope"));
}

// Records the page arguments the service passes on.
class PagingLogger : public FakeTaskLogger {
 public:
  std::vector<std::pair<int, int>> pages;
  utils::Result<logger::Page<db::TaskExecution>> GetTaskExecutions(const std::string&, const std::string&,
                                                                   const std::string&, int page, int size) override {
    pages.emplace_back(page, size);
    // The totals differ, 7 here and 3 for logs, so the test can tell which call its answer came
    // from.
    return logger::Page<db::TaskExecution>{{}, 7};
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogs(const std::string&, int page, int size) override {
    pages.emplace_back(page, size);
    return logger::Page<db::TaskLog>{{}, 3};
  }
};

TEST_F(TaskServiceTest, RunRecordPagesDefaultAndNeedALogger) {
  PagingLogger paging;
  browser::TaskService svc(&hub_, db_, &paging, nullptr, client_);
  EXPECT_EQ(svc.GetTaskExecutions("", "", "", 0, 0)->total, 7);
  EXPECT_EQ(svc.GetTaskLogs("r", -2, 5)->total, 3);
  ASSERT_TRUE(svc.GetTaskExecutions("t", "", "", 3, 50));
  // A page below 1 becomes 1 and a size of 0 becomes 20: (0, 0) gives (1, 20) and (-2, 5) gives
  // (1, 5), while (3, 50) passes unchanged.
  EXPECT_EQ(paging.pages, (std::vector<std::pair<int, int>>{{1, 20}, {1, 5}, {3, 50}}));

  // Without a logger, reading logs is an error, while the queues simply come back empty.
  browser::TaskService no_logger(&hub_, db_, nullptr, nullptr, client_);
  auto r = no_logger.GetTaskLogsSince("r", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "TaskLogger not initialized");
  EXPECT_TRUE(no_logger.GetClientQueues().empty());
}

}  // namespace
