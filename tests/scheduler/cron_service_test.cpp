/*
 * Checks how scheduled jobs are registered, replaced, loaded from the database and fired by the
 * cron service. Saved runs are written straight into the tables, Start turns them into jobs, and
 * recording fakes show which firings reached the runners. Most checks compare the job list by name
 * and expression; the timed ones wait for a per-second job or for silence after Stop. Runners, the
 * update checker and the article syncer are handed over as plain pointers before Start, so they
 * must outlive the firings.
 */
#include "scheduler/cron_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/db/db_test_env.h"
#include "core/db/records.h"
#include "core/db/table.h"
#include "core/i18n/i18n.h"
#include "scheduler/fakes.h"
#include "core/store/saved_run_service.h"
#include "taskrun/task_run_starter.h"

namespace schedtest {
namespace {

using namespace std::chrono_literals;
using scheduler::CronService;
using store::SavedRunType;

// Records the ids it is asked to run. Run is called by a firing while the test waits on its own
// thread, so the list is guarded by the mutex.
class FakeWorkflowRuns : public store::SavedRunRunner {
 public:
  utils::Result<std::string> Run(int64_t id) override {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    cv_.notify_all();
    return std::string("wf-run");
  }
  // The predicate looks through all ids recorded so far, so a firing that came before the wait is
  // not missed. Returns false when the time runs out.
  bool WaitFor(int64_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::ranges::find(ids_, id) != ids_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> ids_;
};

// Does nothing when called; its presence alone makes Start register the hourly update check.
// NoArticles does the same for the article sync.
struct NoUpdates : scheduler::UpdateChecker {
  void SilentCheckForUpdates() override {}
};
struct NoArticles : scheduler::ArticleSyncer {
  utils::Result<void> SyncArticles() override { return {}; }
};

class CronServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The tests compare error texts word for word, so the language is fixed to English.
    i18n::SetLanguage("en");
  }

  // Writes the row without telling the cron service, so no job exists until Start reads the table.
  // The id is read from the record after the insert.
  int64_t SaveTaskRun(std::string task_id, std::string cron, std::string run_config = "") {
    db::TaskRun run;
    run.owner_id = std::move(task_id);
    run.cron = std::move(cron);
    run.run_config = std::move(run_config);
    EXPECT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, run); }));
    return run.id;
  }
  int64_t SaveWorkflowRun(std::string workflow_id, std::string cron) {
    db::WorkflowRun run;
    run.owner_id = std::move(workflow_id);
    run.cron = std::move(cron);
    EXPECT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, run); }));
    return run.id;
  }
  // Registered jobs by name, each with its expression.
  std::map<std::string, std::string> Jobs() {
    // Jobs with the same name would fall together in this map, so the tests also check the size of
    // Entries() where a duplicate matters.
    std::map<std::string, std::string> out;
    for (const auto& e : cron.Entries()) out[e.name] = e.spec;
    return out;
  }

  FakeTaskRunner tasks;
  FakeWorkflowRuns workflow_runs;
  // Declared after the fakes and so destroyed before them: the service holds a pointer to tasks
  // and must not outlive it.
  CronService cron{&tasks};
};

TEST_F(CronServiceTest, OneJobPerKeyThroughReplaceAndRemove) {
  ASSERT_TRUE(cron.AddOrUpdateSavedRun(SavedRunType::kTask, 1, "0 */5 * * * *"));
  ASSERT_TRUE(cron.AddOrUpdateSavedRun(SavedRunType::kTask, 1, "@every 90s"));
  ASSERT_TRUE(cron.AddOrUpdateSavedRun(SavedRunType::kWorkflow, 1, "0 0 8 * * *"));
  ASSERT_TRUE(cron.AddOrUpdateTask("T1", "@daily"));
  // Four registrations give three jobs, since the second one for task run 1 replaced the first.
  // Task run 1 and workflow run 1 share a number but not a key: "tr:1" and "wr:1".
  EXPECT_EQ(cron.GetScheduledTaskCount(), 3);
  EXPECT_EQ(cron.Entries().size(), 3u);
  EXPECT_EQ(Jobs(),
            (std::map<std::string, std::string>{{"tr:1", "@every 90s"}, {"wr:1", "0 0 8 * * *"}, {"T1", "@daily"}}));

  // An empty expression removes; removing a key without a job is no error.
  ASSERT_TRUE(cron.AddOrUpdateSavedRun(SavedRunType::kTask, 1, ""));
  ASSERT_TRUE(cron.RemoveSavedRun(SavedRunType::kWorkflow, 1));
  ASSERT_TRUE(cron.RemoveSavedRun(SavedRunType::kWorkflow, 1));
  ASSERT_TRUE(cron.RemoveSavedRun(SavedRunType::kTask, 42));
  EXPECT_EQ(Jobs(), (std::map<std::string, std::string>{{"T1", "@daily"}}));
  ASSERT_TRUE(cron.RemoveTask("T1"));
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);
  EXPECT_TRUE(cron.Entries().empty());
}

TEST_F(CronServiceTest, RefusedExpressionDropsTheOldJobAndSaysWhy) {
  struct Case {
    std::string expr;
    SavedRunType type;
    std::string want_prefix;
  } cases[] = {
      {"0 */5 * * *", SavedRunType::kTask, "Failed to register cron schedule: expected exactly 6 fields"},
      {"@every -1s", SavedRunType::kTask, "Failed to register cron schedule: "},
      {"0 61 * * * *", SavedRunType::kTask, "Failed to register cron schedule: minute value out of range"},
      {"every minute", SavedRunType::kWorkflow, "register workflow run cron failed: expected exactly 6 fields"},
      {"@fortnightly", SavedRunType::kWorkflow, "register workflow run cron failed: unrecognized descriptor"},
  };
  for (const auto& c : cases) {
    auto add = [&](std::string_view expr) { return cron.AddOrUpdateSavedRun(c.type, 7, expr); };
    // A valid job is put under key 7 first, so that there is an old one for the refused expression
    // to drop.
    ASSERT_TRUE(add("0 0 * * * *"));
    auto r = add(c.expr);
    ASSERT_FALSE(r) << c.expr;
    // The lead-in differs by type, task or workflow; what follows is the parser's own reason.
    EXPECT_TRUE(r.error().What().starts_with(c.want_prefix)) << r.error().What();
    EXPECT_EQ(cron.GetScheduledTaskCount(), 0) << c.expr;
    EXPECT_TRUE(cron.Entries().empty()) << c.expr;
  }
}

TEST_F(CronServiceTest, StartSchedulesSavedRunsAndTheHourlyJobs) {
  const int64_t every_second = SaveTaskRun("T1", "*/1 * * * * *", R"({"city":"Oslo"})");
  // An expression that cannot be parsed costs only this run its job; Start still succeeds and
  // schedules the rest.
  const int64_t refused = SaveTaskRun("T2", "not a cron");
  SaveTaskRun("T3", "");
  const int64_t workflow = SaveWorkflowRun("W1", "* * * * * *");

  taskrun::TaskRunStarter task_run_starter(&tasks, nullptr);
  store::SavedRunService task_runs(store::kTaskRuns, task_run_starter);
  cron.SetSavedRunRunner(SavedRunType::kTask, &task_runs);
  cron.SetSavedRunRunner(SavedRunType::kWorkflow, &workflow_runs);
  NoUpdates updates;
  NoArticles articles;
  cron.SetUpdateChecker(&updates);
  cron.SetArticleSyncer(&articles);

  // A saved run registered before start keeps a single job.
  ASSERT_TRUE(cron.AddOrUpdateSavedRun(SavedRunType::kTask, every_second, "*/1 * * * * *"));
  ASSERT_TRUE(cron.Start());
  // A second Start succeeds and adds nothing, as the count of five entries below shows.
  ASSERT_TRUE(cron.Start());

  const std::string tr = scheduler::SavedRunKey(SavedRunType::kTask, every_second),
                    wr = scheduler::SavedRunKey(SavedRunType::kWorkflow, workflow);
  EXPECT_EQ(Jobs(), (std::map<std::string, std::string>{{tr, "*/1 * * * * *"},
                                                        {wr, "* * * * * *"},
                                                        {"update check", "0 0 * * * *"},
                                                        {"article sync", "0 5 * * * *"},
                                                        {"task execution cleanup", "0 10 * * * *"}}));
  // The scheduled count covers the two saved runs only, while Entries() also includes the three
  // hourly jobs.
  EXPECT_EQ(cron.GetScheduledTaskCount(), 2);
  EXPECT_EQ(cron.Entries().size(), 5u);
  EXPECT_FALSE(Jobs().contains(scheduler::SavedRunKey(SavedRunType::kTask, refused)));
  for (const auto& e : cron.Entries()) {
    // The hourly jobs are spread over minutes 0, 5 and 10, so they do not fall due together. The
    // saved runs are skipped, as they fire every second.
    const std::map<std::string, int> minute = {
        {"update check", 0}, {"article sync", 5}, {"task execution cleanup", 10}};
    if (!minute.contains(e.name)) continue;
    const auto civil = e.next.ToCivil();
    EXPECT_EQ(civil.minute, minute.at(e.name)) << e.name;
    EXPECT_EQ(civil.second, 0) << e.name;
  }

  // Firings go the ordinary way: the saved task run through the task run
  // service to the task runner, with the stored run values.
  ASSERT_TRUE(tasks.WaitForCalls(1, 3s));
  auto call = tasks.Calls().front();
  EXPECT_EQ(call.task_id, "T1");
  EXPECT_EQ(call.state, utils::Json({{"city", "Oslo"}}));
  EXPECT_EQ(call.plugin_name, "");
  EXPECT_FALSE(call.debug || call.market || call.video);
  EXPECT_TRUE(workflow_runs.WaitFor(workflow, 3s));

  // The runner, starter and collaborators above are locals that die before the fixture's cron, so
  // firing has to end here.
  cron.Stop();
  std::this_thread::sleep_for(200ms);  // a firing that began before Stop may still land
  const size_t at_stop = tasks.Calls().size();
  // Longer than the one-second interval, so a schedule still alive would add at least one call.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tasks.Calls().size(), at_stop);
}

TEST_F(CronServiceTest, HourlyJobsNeedTheirCollaborators) {
  ASSERT_TRUE(cron.Start());
  // Without a checker or syncer their jobs are left out rather than registered to do nothing; the
  // cleanup needs neither.
  EXPECT_EQ(Jobs(), (std::map<std::string, std::string>{{"task execution cleanup", "0 10 * * * *"}}));
}

TEST_F(CronServiceTest, UnreadableTaskRunsStartNothing) {
  SaveWorkflowRun("W1", "* * * * * *");
  Exec("DROP TABLE task_runs");
  NoUpdates updates;
  cron.SetUpdateChecker(&updates);
  auto r = cron.Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("load cron task runs failed: ")) << r.error().What();
  // Failing to load task runs is fatal to Start: even the readable workflow run and the update
  // check get no job.
  EXPECT_TRUE(cron.Entries().empty());
}

TEST_F(CronServiceTest, UnreadableWorkflowRunsStillStartTheRest) {
  const int64_t id = SaveTaskRun("T1", "0 0 * * * *");
  Exec("DROP TABLE workflow_runs");
  // Workflow runs are treated more leniently than task runs: their table can be missing and Start
  // still succeeds.
  ASSERT_TRUE(cron.Start());
  EXPECT_EQ(Jobs(),
            (std::map<std::string, std::string>{{scheduler::SavedRunKey(SavedRunType::kTask, id), "0 0 * * * *"},
                                                {"task execution cleanup", "0 10 * * * *"}}));
}

TEST_F(CronServiceTest, TaskKeyedJobRunsTheTaskWithoutState) {
  ASSERT_TRUE(cron.AddOrUpdateTask("T9", "* * * * * *"));
  ASSERT_TRUE(cron.Start());
  ASSERT_TRUE(tasks.WaitForCalls(1, 3s));
  auto call = tasks.Calls().front();
  EXPECT_EQ(call.task_id, "T9");
  // A job keyed by task has no stored run values, so the state is null rather than an empty
  // object.
  EXPECT_TRUE(call.state.is_null());
  EXPECT_EQ(call.plugin_name, "");
}

TEST_F(CronServiceTest, NoStartAfterStop) {
  SaveTaskRun("T1", "* * * * * *");
  cron.Stop();
  cron.Stop();
  // Start after Stop reports success yet registers nothing, so a caller cannot tell from the
  // result that no job will fire.
  ASSERT_TRUE(cron.Start());
  EXPECT_TRUE(cron.Entries().empty());
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(tasks.Calls().empty());
}

}  // namespace
}  // namespace schedtest
