/*
 * Drives the saved-run service for task runs over a test database, with fakes standing in for the
 * task runner, the client hub and the browser. A run goes from the service to the starter, which
 * settles the client and dispatches to the fake runner; the service then keeps a log row. The
 * tests compare what the service returns with the calls the fakes recorded, the cron entries and
 * the rows themselves. Run ids come from the fake as "run-1", "run-2" and so on, in the order of
 * the starts, and several expectations rest on that order.
 */
#include "taskrun/task_run_starter.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <optional>

#include "core/db/db_test_env.h"
#include "core/db/table.h"
#include "core/store/saved_run_service.h"
#include "scheduler/cron_service.h"
#include "scheduler/fakes.h"

namespace taskruntest {
namespace {

using namespace std::chrono_literals;
using schedtest::FakeBrowser;
using schedtest::FakeHub;
using schedtest::FakeTaskRunner;
using store::SavedRunService;
using taskrun::TaskRunStarter;
using utils::Json;

// Member order matters: `cron` and `starter` hold pointers to `tasks` and `hub`, and `svc` is
// built from `starter`, so each is constructed after what it uses and destroyed before it.
class TaskRunServiceTest : public dbtest::DbTest {
 protected:
  // Records a failure and returns 0 when the row can't be made, so the calling test goes on
  // instead of stopping here. The owner is fixed as "T1", which the dispatch and execution checks
  // below count on.
  int64_t Create(std::string client = "", std::string cron = "", std::string run_config = "") {
    auto r = svc.Create("title", "T1", client, cron, run_config);
    EXPECT_TRUE(r) << r.error().What();
    return r ? r->id : 0;
  }
  // Counts in the table itself rather than through the service, so it still answers for a task run
  // that has been deleted or whose start failed.
  int64_t LogRows(int64_t id) {
    return std::stoll(Scalar("SELECT COUNT(*) FROM task_run_logs WHERE task_run_id = " + std::to_string(id)));
  }

  FakeTaskRunner tasks;
  FakeHub hub;
  scheduler::CronService cron{&tasks};
  // The short wait and poll keep the tests that run into the timeout quick; the 150ms also appears
  // in an expected error text below.
  TaskRunStarter starter{&tasks, &hub, {.client_wait = 150ms, .client_poll = 20ms}};
  SavedRunService svc{store::kTaskRuns, starter};
  void SetUp() override {
    DbTest::SetUp();
    // The only link between the service and `cron`; the schedule test reads its results from
    // there.
    svc.SetCronService(&cron);
  }
};

TEST_F(TaskRunServiceTest, ScheduleFollowsTheRow) {
  const int64_t id = Create();
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);

  // Schedules have six fields with seconds first, so this one fires at second 0 of every fifth
  // minute.
  ASSERT_TRUE(svc.Update(id, "t2", "", "0 */5 * * * *", ""));
  ASSERT_EQ(cron.Entries().size(), 1u);
  EXPECT_EQ(cron.Entries()[0].name, scheduler::SavedRunKey(store::SavedRunType::kTask, id));
  ASSERT_TRUE(svc.Update(id, "t2", "", "", ""));
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);

  // A schedule that could never fire is refused, and the row stays as it was.
  ASSERT_TRUE(svc.Update(id, "t2", "", "0 */5 * * * *", ""));
  for (const char* never : {"every day", "*/15 * * * *", "at midnight"}) {
    auto update = svc.Update(id, "t3", "work", never, "{}");
    ASSERT_FALSE(update) << never;
    EXPECT_TRUE(update.error().What().starts_with("Cron expression format error ")) << update.error().What();
    auto create = svc.Create("t4", "T1", "", never, "");
    ASSERT_FALSE(create) << never;
  }
  // The refused updates left the earlier entry scheduled and the row unchanged, and the single row
  // shows that the refused creates stored nothing.
  EXPECT_EQ(cron.GetScheduledTaskCount(), 1);
  auto dto = svc.Get(id);
  ASSERT_TRUE(dto);
  EXPECT_EQ(dto->title, "t2");
  EXPECT_EQ(dto->cron, "0 */5 * * * *");
  EXPECT_EQ(svc.GetAll()->size(), 1u);
  // Clears this row's schedule so that the count of 1 below can come only from the new row.
  ASSERT_TRUE(svc.Update(id, "t2", "", "", ""));

  // Descriptors such as "@hourly" are accepted besides the six-field form, and Create schedules at
  // once, without an Update.
  const int64_t scheduled = Create("", "@hourly");
  EXPECT_EQ(cron.GetScheduledTaskCount(), 1);
  ASSERT_TRUE(svc.Delete(scheduled));
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);
}

TEST_F(TaskRunServiceTest, MissingRowsAreReported) {
  // Get and Run pass on the store's "record not found" as a cause, while Update and Delete answer
  // with the bare text.
  auto get = svc.Get(99);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().What(), "task run not found: record not found");
  auto run = svc.Run(99);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().What(), "task run not found: record not found");
  EXPECT_EQ(svc.Update(99, "", "", "", "").error().What(), "task run not found");
  EXPECT_EQ(svc.Delete(99).error().What(), "task run not found");
}

TEST_F(TaskRunServiceTest, ListsCountRunsAndDeleteTakesTheLogsAlong) {
  const int64_t first = Create();
  const int64_t second = Create();
  // The runs are numbered across both rows: `first` gets run-1 and run-2, `second` gets run-3.
  ASSERT_TRUE(svc.Run(first));
  ASSERT_TRUE(svc.Run(first));
  ASSERT_TRUE(svc.Run(second));

  auto all = svc.GetAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, second);  // newest first
  EXPECT_EQ((*all)[0].run_count, 1);
  EXPECT_EQ((*all)[1].run_count, 2);

  auto logs = svc.GetRunLogs(first);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].run_id, "run-2");  // latest first
  EXPECT_EQ((*logs)[1].run_id, "run-1");
  Json log = store::ToJson(store::kTaskRuns, (*logs)[0]);
  for (const char* key : {"id", "taskRunId", "runId", "clientName", "runTime", "status"})
    EXPECT_TRUE(log.contains(key)) << key;
  // A log shows its run's status while the run's execution row is kept.
  const std::string task_id = svc.Get(first)->owner_id;
  // Only run-1 gets an execution row, so run-2 shows what a log looks like without one. The row
  // must carry the owner's task id, since an execution of another task is not matched.
  ASSERT_TRUE(db::Run([&](db::Conn& c) -> utils::Result<void> {
    c.Exec(
        "INSERT INTO task_executions (run_id, type, task_id, status, start_time, created_at, updated_at) "
        "VALUES ('run-1', 'normal', ?, 'success', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')",
        task_id);
    return {};
  }));
  // The logs are read again because the earlier result was taken before the execution existed.
  // With the latest first, index 1 is run-1.
  logs = svc.GetRunLogs(first);
  ASSERT_TRUE(logs);
  EXPECT_EQ((*logs)[1].status, "success");
  EXPECT_EQ((*logs)[0].status, "");
  // Index 0 of the list read earlier is `second`, which was run once.
  Json dto = store::ToJson(store::kTaskRuns, (*all)[0]);
  EXPECT_EQ(dto["runCount"], 1);
  EXPECT_TRUE(utils::Time::Parse(dto["createdAt"].get<std::string>())) << dto.dump();

  ASSERT_TRUE(svc.Delete(first));
  // Only the deleted row's two logs go; the other task run keeps its one.
  EXPECT_EQ(LogRows(first), 0);
  EXPECT_EQ(LogRows(second), 1);
  EXPECT_EQ(svc.Delete(first).error().What(), "task run not found");
}

// Only a run config that holds a JSON object becomes the run's state. Empty text, "null",
// malformed JSON and a list all give a null state, and the run still starts.
TEST_F(TaskRunServiceTest, RunValuesComeFromTheRunConfig) {
  struct Case {
    std::string run_config;
    Json want_state;
  } cases[] = {
      {R"({"q":"shoes","n":2})", Json::parse(R"({"q":"shoes","n":2.0})")},
      {"", nullptr},
      {"null", nullptr},
      {"{not json", nullptr},
      {"[1,2]", nullptr},
  };
  for (const auto& c : cases) {
    // The fake keeps its calls across the cases, so the count before the run is the index of this
    // run's call: in the third case `before` is 2 and the call is at(2).
    const size_t before = tasks.Calls().size();
    auto r = svc.Run(Create("", "", c.run_config));
    ASSERT_TRUE(r) << c.run_config;
    auto call = tasks.Calls().at(before);
    EXPECT_EQ(call.task_id, "T1");
    EXPECT_EQ(call.state, c.want_state) << c.run_config;
    EXPECT_FALSE(call.debug || call.market || call.video);
  }
}

// Covers each way a named client can be found or missed. In "late" it appears 60ms after the
// browser is opened, inside the 150ms wait, so a later 20ms poll finds it; in "never" the browser
// is opened too, but the wait runs out.
TEST_F(TaskRunServiceTest, NamedProfileIsOpenedAndAwaited) {
  struct Case {
    std::string name;
    bool connected_before;
    int appears_after_ms;  // < 0: never
    bool with_browser;
    std::string browser_error;
    std::string want_error;  // empty: the run starts
    size_t want_launches;
  } cases[] = {
      {"connected", true, -1, true, "", "", 0},
      {"late", false, 60, true, "", "", 1},
      {"never", false, -1, true, "", "等待客户端 'work' 连接超时（150ms）", 1},
      {"no browser", false, -1, false, "", "指定的客户端 'work' 未连接，且浏览器服务不可用", 0},
      {"launch fails", false, -1, true, "no chrome", "无法打开浏览器 'work': no chrome", 1},
  };
  for (const auto& c : cases) {
    // These locals hide the fixture's members so that each case starts with no clients and no
    // recorded calls. `hub` comes before `browser` because the browser's callback refers to it.
    FakeHub hub;
    FakeTaskRunner tasks;
    FakeBrowser browser([&](const std::string& name) {
      if (c.appears_after_ms >= 0) hub.Appear({"id-" + name, name}, std::chrono::milliseconds(c.appears_after_ms));
    });
    browser.fail_with_ = c.browser_error;
    // The wanted client is listed second, so taking the first one connected would not pass for a
    // match by name.
    if (c.connected_before) hub.SetClients({{"other", "other"}, {"id-work", "work"}});
    TaskRunStarter starter(&tasks, &hub, {.client_wait = 150ms, .client_poll = 20ms});
    if (c.with_browser) starter.SetBrowserService(&browser);
    SavedRunService svc(store::kTaskRuns, starter);

    // Create is the fixture's and uses the fixture's `svc`; both services work on the same
    // database, so the local one finds the row by its id.
    const int64_t id = Create("work");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = svc.Run(id);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(browser.Opened().size(), c.want_launches) << c.name;
    if (c.want_launches) {
      EXPECT_EQ(browser.Opened()[0], "work|") << c.name;
    }
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), c.want_error) << c.name;
      // A client that can't be had stops the run before the dispatch, so the runner sees no call
      // and no log row is written.
      EXPECT_TRUE(tasks.Calls().empty()) << c.name;
      EXPECT_EQ(LogRows(id), 0) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    ASSERT_EQ(tasks.Calls().size(), 1u) << c.name;
    EXPECT_EQ(tasks.Calls()[0].plugin_name, "work") << c.name;
    // Only a lower bound is checked: the run can't start before the client appears, while a slow
    // machine may take longer.
    if (c.appears_after_ms > 0) {
      EXPECT_GE(took, std::chrono::milliseconds(c.appears_after_ms)) << c.name;
    }
    auto logs = svc.GetRunLogs(id);
    ASSERT_TRUE(logs && logs->size() == 1) << c.name;
    EXPECT_EQ((*logs)[0].client_name, "work") << c.name;
    EXPECT_EQ((*logs)[0].run_id, *r) << c.name;
  }
}

// The log row names the client the dispatch chose, not the first one
// connected; none chosen, none named.
TEST_F(TaskRunServiceTest, LogRowNamesTheClientTheDispatchChose) {
  // The first run happens with no client connected and none chosen, which gives the empty name
  // checked at index 1 below.
  const int64_t id = Create();
  ASSERT_TRUE(svc.Run(id));
  // "beta" is second on purpose: a log row that simply took the first connected client would say
  // "alpha".
  hub.SetClients({{"c1", "alpha"}, {"c2", "beta"}});
  tasks.Chooses("beta");
  ASSERT_TRUE(svc.Run(id));
  auto logs = svc.GetRunLogs(id);
  ASSERT_TRUE(logs && logs->size() == 2);
  EXPECT_EQ((*logs)[0].client_name, "beta");
  EXPECT_EQ((*logs)[1].client_name, "");
  // The row names no client, so the dispatch was asked for none; "beta" came back from the
  // runner's own choice.
  EXPECT_EQ(tasks.Calls()[1].plugin_name, "");
}

// Each start shows the status of its own run's live execution row; the
// whole history is read in a fixed number of statements however long it is.
TEST_F(TaskRunServiceTest, HistoryStatusesComeFromTheRunsLiveExecutions) {
  const int64_t id = Create();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(svc.Run(id));
  struct Case {
    const char* run_id;
    const char* task_id;
    const char* deleted_at;  // nullptr: live
    const char* want;
  } cases[] = {
      {"run-1", "T1", nullptr, "success"},
      {"run-2", "T1", nullptr, "running"},
      {"run-3", "T1", "2026-01-02T00:00:00Z", ""},  // deleted execution
      {"run-4", "other", nullptr, ""},              // another task's run
      {"run-5", nullptr, nullptr, ""},              // pruned: no row at all
  };
  for (const auto& c : cases) {
    // A null task id marks the pruned run, which gets no execution row.
    if (!c.task_id) continue;
    ASSERT_TRUE(db::Run([&](db::Conn& conn) -> utils::Result<void> {
      // Rows that must not be shown are stored as "success", so a lookup that wrongly matched
      // run-3 or run-4 would give a visible status instead of the expected empty one.
      conn.Exec(
          "INSERT INTO task_executions (run_id, type, task_id, status, start_time, deleted_at, created_at, "
          "updated_at) VALUES (?, 'normal', ?, ?, '2026-01-01T00:00:00Z', ?, '2026-01-01T00:00:00Z', "
          "'2026-01-01T00:00:00Z')",
          c.run_id, c.task_id, c.want[0] ? c.want : "success",
          c.deleted_at ? std::optional<std::string>(c.deleted_at) : std::nullopt);
      return {};
    }));
  }

  int statements = 0;
  auto trace = [&](bool on) {
    ASSERT_TRUE(db::Run([&](db::Conn& conn) -> utils::Result<void> {
      // SQLITE_TRACE_STMT calls back as each statement starts, and the callback adds one to
      // `statements`; a zero mask with a null callback turns it off. Tracing belongs to one
      // connection, so the count relies on GetRunLogs using the connection that db::Run hands out
      // here.
      sqlite3_trace_v2(conn.Raw().getHandle(), on ? SQLITE_TRACE_STMT : 0,
                       on ? +[](unsigned, void* n, void*, void*) { return ++*static_cast<int*>(n), 0; } : nullptr,
                       &statements);
      return {};
    }));
  };
  trace(true);
  auto logs = svc.GetRunLogs(id);
  trace(false);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 5u);
  // Keyed by run id because the logs come latest first while the cases are listed oldest first.
  std::map<std::string, std::string> got;
  for (const auto& l : *logs) got[l.run_id] = l.status.Word();
  for (const auto& c : cases) EXPECT_EQ(got[c.run_id], c.want) << c.run_id;

  const int for_five = statements;
  const int64_t single = Create();
  ASSERT_TRUE(svc.Run(single));
  statements = 0;
  trace(true);
  ASSERT_TRUE(svc.GetRunLogs(single));
  trace(false);
  // One log must cost as many statements as five; a status query per log would make the two counts
  // differ.
  EXPECT_EQ(statements, for_five);
}

TEST_F(TaskRunServiceTest, FailedDispatchWritesNoLogRow) {
  const int64_t id = Create();
  // The runner's error comes back with "failed to run task: " in front, and since the log is
  // written only for a started run, the table stays empty.
  tasks.FailWith("no extension");
  auto r = svc.Run(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to run task: no extension");
  EXPECT_EQ(LogRows(id), 0);
}

}  // namespace
}  // namespace taskruntest
