/*
 * Takes saved workflow runs through their whole life: stored, scheduled, started on the engine
 * with a fake task runner, logged and deleted. Run builds the inputs from the saved config and
 * client, starts the workflow and returns the root run id, under which both the execution row and
 * the saved run's log row are found. The engine works on its own threads, so a run can end before
 * or after its log row is written, and tests cover both orders. A cron service attached with
 * SetCronService is told of each schedule change and belongs to the test, so it has to be detached
 * before it goes out of scope.
 */
#include "core/store/saved_run_service.h"

#include <gtest/gtest.h>

#include <set>

#include "scheduler/cron_service.h"
#include "workflow_fixture.h"

namespace workflowtest {
namespace {

class WorkflowRunServiceTest : public WorkflowTest {
 protected:
  // Saves a run of wf_chain, the workflow whose three tasks are tA, tB and tC. Returns 0 on
  // failure, since a helper with a return value can't use ASSERT.
  int64_t Create(const std::string& client = "", const std::string& cron = "", const std::string& config = "") {
    auto r = runs.Create("title", "wf_chain", client, cron, config);
    EXPECT_TRUE(r) << r.error().What();
    return r ? r->id : 0;
  }
  // The inputs a start received, as the start node's row holds them.
  Json StartInputs(const std::string& root) {
    // The start node's row is the first one of its run. Callers ask right after Run returns,
    // without waiting for the end, so that row must be stored by then.
    auto nodes = log.GetWorkflowNodeExecutions(root);
    EXPECT_TRUE(nodes && !nodes->empty());
    // EXPECT doesn't stop the function, so the empty case has to be left here before front() is
    // called. An input that can't be parsed gives a null Json, which equals none of the expected
    // inputs.
    if (!nodes || nodes->empty()) return nullptr;
    return utils::ParseJson(nodes->front().input_data).value_or(Json());
  }
};

TEST_F(WorkflowRunServiceTest, ScheduleFollowsTheRow) {
  scheduler::CronService cron{&runner};
  runs.SetCronService(&cron);
  // Creating the row is enough to register the schedule. The service is never started in this
  // test, so entries can be counted without anything firing.
  const int64_t id = Create("", "0 */5 * * * *");
  ASSERT_EQ(cron.Entries().size(), 1u);
  EXPECT_EQ(cron.Entries()[0].name, "wr:" + std::to_string(id));

  // An empty cron expression on update takes the schedule away, while the row stays and gets its
  // new fields.
  ASSERT_TRUE(runs.Update(id, "t2", "work", "", "{}"));
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);
  auto dto = runs.Get(id);
  ASSERT_TRUE(dto);
  EXPECT_EQ(dto->title, "t2");
  EXPECT_EQ(dto->client_name, "work");
  EXPECT_EQ(dto->run_config, "{}");

  // A schedule that could never fire is refused, on create and on update.
  EXPECT_FALSE(runs.Create("title", "wf_chain", "", "every day", ""));
  // This has five fields, but the schedule starts with seconds, as in the six-field expression
  // used above, so an ordinary crontab line is refused.
  auto update = runs.Update(id, "t3", "", "*/15 * * * *", "");
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().What().starts_with("Cron expression format error ")) << update.error().What();
  // The refused update left the title at "t2", and the refused create added no row, hence the
  // single one.
  EXPECT_EQ(runs.Get(id)->title, "t2");
  EXPECT_EQ(runs.GetAll()->size(), 1u);
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);

  const int64_t scheduled = Create("", "@hourly");
  EXPECT_EQ(cron.GetScheduledTaskCount(), 1);
  ASSERT_TRUE(runs.Run(scheduled));
  // The run isn't waited for and may still be going when its saved run is deleted; its log rows
  // have to disappear all the same.
  ASSERT_TRUE(runs.Delete(scheduled));
  EXPECT_EQ(cron.GetScheduledTaskCount(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM workflow_run_logs WHERE workflow_run_id = " + std::to_string(scheduled)), "0");
  // runs belongs to the fixture and outlives the local cron, so its pointer is cleared first.
  runs.SetCronService(nullptr);
}

TEST_F(WorkflowRunServiceTest, MissingRowsAndEngineAreReported) {
  // Get and Run pass on the store's "record not found" after their own text; Update and Delete
  // report only the plain message.
  EXPECT_EQ(runs.Get(99).error().What(), "workflow run not found: record not found");
  EXPECT_EQ(runs.Run(99).error().What(), "workflow run not found: record not found");
  EXPECT_EQ(runs.Update(99, "", "", "", "").error().What(), "workflow run not found");
  EXPECT_EQ(runs.Delete(99).error().What(), "workflow run not found");

  // Create doesn't check that the workflow exists, so the mistake shows only at Run. That start
  // fails before there is a run, and so leaves no log row.
  auto gone = runs.Create("t", "no_such_workflow", "", "", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(runs.Run(gone->id).error().What(),
            "failed to run workflow: failed to get workflow no_such_workflow: record not found");
  EXPECT_TRUE(runs.GetRunLogs(gone->id)->empty());

  // A starter that was never given an engine answers with an error of its own.
  workflow::WorkflowRunStarter unwired_starter;
  store::SavedRunService unwired(store::kWorkflowRuns, unwired_starter);
  EXPECT_EQ(unwired.Run(gone->id).error().What(), "workflow engine not initialized");
}

// A start's log row is stored with a status: its run's final one when the
// run has already ended, else "running"; a refused start "failed". The
// browsers its tasks went to so far replace the saved run's client.
TEST_F(WorkflowRunServiceTest, AStartsLogRowTakesItsStatusFromTheRunSoFar) {
  const std::string failed = R"([{"key":"taskFailed","values":{"nodeId":"B"}}])";
  const model::RunError refused = model::Said("browser 'p' is not connected", "browserNotConnected", {{"name", "p"}});
  struct Case {
    std::string name;
    // The run's execution row, none when its status is empty.
    std::string run_status, run_error, run_sentences, run_clients;
    bool ended;
    model::RunError refused;
    std::string status, error, sentences, client;
  };
  // The status follows from the execution row and the refusal. "completed" with an error becomes
  // "failed", without one "success"; no row at all reads as "running" unless the start was
  // refused. The saved run's client "p" survives only where the run has recorded no client, so "A,
  // B" replaces it and an empty list doesn't.
  const Case cases[] = {
      {"no execution row yet", "", "", "", "", false, {}, "running", "", "", "p"},
      {"a run still going", "running", "", "", "Fake", false, {}, "running", "", "", "Fake"},
      {"a run that ended well", "completed", "", "", "A, B", true, {}, "success", "", "", "A, B"},
      {"a run that went on past a failed task",
       "completed",
       "node B failed",
       failed,
       "",
       true,
       {},
       "failed",
       "node B failed",
       failed,
       "p"},
      {"a stopped run", "terminated", "stopped", "", "", true, {}, "terminated", "stopped", "", "p"},
      {"a refused start", "", "", "", "", false, refused, "failed", refused.text,
       model::EncodeSentences(refused.sentences), "p"},
  };
  workflow::WorkflowRunStarter starter;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = "r-" + std::to_string(++n);
    // The values are pasted into the SQL unescaped, which works because the sentences contain only
    // double quotes. The refusal's text has single quotes, but that case has no status and inserts
    // no row.
    if (!c.run_status.empty())
      Exec(
          "INSERT INTO workflow_executions (run_id, workflow_id, status, error, error_sentences, client_name, "
          "start_time, end_time, created_at, updated_at) VALUES ('" +
          run_id + "', 'wf', '" + c.run_status + "', '" + c.run_error + "', '" + c.run_sentences + "', '" +
          c.run_clients + "', '2026-01-01T00:00:00Z', " + (c.ended ? "'2026-01-01T00:00:01Z'" : "NULL") +
          ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    // Hides the fixture's log inside the loop. It is a plain row that SetStartStatus fills in
    // through a reference; the test never stores it and checks its fields directly.
    db::SavedRunLog log;
    log.run_id = run_id;
    log.client_name = "p";
    ASSERT_TRUE(db::Transaction([&](db::Conn& conn) -> utils::Result<void> {
      starter.SetStartStatus(conn, store::SavedRunStart{run_id, "p", c.refused}, log);
      return {};
    }));
    EXPECT_EQ(log.status, c.status);
    EXPECT_EQ(log.error, c.error);
    EXPECT_EQ(log.error_sentences, c.sentences);
    EXPECT_EQ(log.client_name, c.client);
  }
}

TEST_F(WorkflowRunServiceTest, RunConfigBecomesTheInputs) {
  struct Case {
    std::string config, client;
    Json inputs;
    std::string profile;  // where every task of the run went
  };
  // A config that isn't a JSON object, be it empty, null, a list or broken, counts as no inputs
  // and doesn't stop the start. A picked client is then written over clientName: config "A" with
  // client "B" runs on "B", while config "A" with no client keeps "A".
  const std::vector<Case> cases = {
      {"", "", Json::object(), ""},
      {"null", "", Json::object(), ""},
      {"[1,2]", "", Json::object(), ""},
      {"{broken", "B", {{"clientName", "B"}}, "B"},
      {R"({"a":1,"clientName":"A"})", "B", {{"a", 1.0}, {"clientName", "B"}}, "B"},
      {R"({"a":1,"clientName":"A"})", "", {{"a", 1.0}, {"clientName", "A"}}, "A"},
  };
  for (const auto& c : cases) {
    const int64_t id = Create(c.client, "", c.config);
    // The runner's list grows over all cases, so the entries of this run are those after the old
    // size: three more, one for each task of the chain.
    const size_t before = runner.Profiles().size();
    auto root = runs.Run(id);
    ASSERT_TRUE(root) << root.error().What();
    EXPECT_EQ(StartInputs(*root), c.inputs) << c.config << " / " << c.client;
    // The profiles are read only after the end; earlier, some of the three tasks might not have
    // been dispatched yet.
    ASSERT_TRUE(WaitForStatus(*root, "completed"));
    const auto profiles = runner.Profiles();
    ASSERT_EQ(profiles.size(), before + 3);
    for (size_t i = before; i < profiles.size(); ++i)
      EXPECT_EQ(profiles[i], c.profile) << c.config << " / " << c.client;
  }
}

// Each start's row names the browser that ran it: the one picked, or the
// one the dispatch chose when none was.
TEST_F(WorkflowRunServiceTest, StartsAreLoggedWithTheRunsEnd) {
  const int64_t any = Create();
  auto ran = runs.Run(any);
  ASSERT_TRUE(ran);
  // Named once the dispatch has answered, which a task that ends at once may outrun.
  EXPECT_TRUE(
      WaitUntil([&] { return runs.GetRunLogs(any)->front().client_name == InstantTaskRunner::kAnyClient; }, 5000ms));
  // Removed so that GetAll below finds just the second saved run.
  ASSERT_TRUE(runs.Delete(any));

  const int64_t id = Create("work", "", R"({"x":1})");
  std::vector<std::string> roots;
  for (int i = 0; i < 2; ++i) {
    auto root = runs.Run(id);
    ASSERT_TRUE(root);
    // Waiting before the next start settles which log is the latest. The statuses are read without
    // another wait, so a log row must be settled no later than its run reads "completed".
    ASSERT_TRUE(WaitForStatus(*root, "completed"));
    roots.push_back(*root);
  }
  auto logs = runs.GetRunLogs(id);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].run_id, roots[1]);  // latest first
  for (const auto& l : *logs) {
    EXPECT_EQ(l.status, "success");
    EXPECT_EQ(l.client_name, "work");
    EXPECT_EQ(l.saved_run_id, id);
  }
  auto all = runs.GetAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].run_count, 2);
  const Json dto = store::ToJson(store::kWorkflowRuns, (*all)[0]);
  EXPECT_EQ(dto["workflowId"], "wf_chain");
  EXPECT_EQ(dto["runCount"], 2);
  // The row's saved_run_id goes out under the name that kWorkflowRuns gives it, workflowRunId.
  const Json log_json = store::ToJson(store::kWorkflowRuns, logs->front());
  EXPECT_EQ(log_json["status"], "success");
  EXPECT_EQ(log_json["workflowRunId"], id);
}

TEST_F(WorkflowRunServiceTest, ARunPastAFailedTaskIsLoggedFailedWithItsError) {
  runner.FailWith("tB", "element not found");
  const int64_t id = Create();
  auto root = runs.Run(id);
  ASSERT_TRUE(root);
  ASSERT_TRUE(WaitForStatus(*root, "completed"));
  // The engine went on to the end; the start still did not succeed.
  EXPECT_EQ(runner.Started(), (std::vector<std::string>{"tA", "tB", "tC"}));
  auto logs = runs.GetRunLogs(id);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  const Json row = store::ToJson(store::kWorkflowRuns, logs->front());
  EXPECT_EQ(row["status"], "failed");
  // The text only has to contain the task's message, since the engine may put words around it; the
  // sentence's error value below must be the bare message.
  EXPECT_NE(row.value("error", "").find("element not found"), std::string::npos) << row;
  ASSERT_EQ(row["errorSentences"].size(), 1u) << row;
  EXPECT_EQ(row["errorSentences"][0]["key"], "taskFailed");
  EXPECT_EQ(row["errorSentences"][0]["values"]["error"], "element not found");
}

// Ends each run in the log as soon as its start node is done, before the
// saved-run service gets to record the start, and drops the engine's own
// later end: the order a very short run can take.
class EarlyEndLogger : public engine::WorkflowLogger {
 public:
  // Keeps a reference, so the inner logger must outlive this one. The error text decides how the
  // early end is read: empty means success, anything else a failed task.
  EarlyEndLogger(engine::WorkflowLogger& inner, std::string error) : inner_(inner), error_(std::move(error)) {}
  utils::Result<void> StartWorkflow(std::string_view root, std::string_view wf) override {
    return inner_.StartWorkflow(root, wf);
  }
  // Reports success without storing anything, so the engine carries on and can't overwrite the
  // early end.
  utils::Result<void> FinishWorkflow(std::string_view, model::RunStatus, const Json&, const model::RunError&,
                                     std::string_view) override {
    return {};
  }
  utils::Result<void> RecordClient(std::string_view root, std::string_view client) override {
    return inner_.RecordClient(root, client);
  }
  utils::Result<void> StartNode(std::string_view run, std::string_view root, std::string_view node,
                                std::string_view task, const Json& input) override {
    // FinishNode is given only the node's own run id, so the root is remembered here for the start
    // node. Other nodes are left out, which is how FinishNode knows them.
    if (node == "start") {
      std::lock_guard l(mu_);
      start_roots_[std::string(run)] = std::string(root);
    }
    return inner_.StartNode(run, root, node, task, input);
  }
  utils::Result<void> FinishNode(std::string_view run, model::RunStatus status, const Json& output,
                                 const model::RunError& error) override {
    // If the node's end can't be stored, its error is returned at once and the run isn't ended
    // early.
    VELK_TRY(inner_.FinishNode(run, status, output, error));
    std::string root;
    {
      // The lock covers only the lookup and is released before the inner logger is called to end
      // the run.
      std::lock_guard l(mu_);
      if (auto it = start_roots_.find(std::string(run)); it != start_roots_.end()) root = it->second;
    }
    if (!root.empty())
      return inner_.FinishWorkflow(root, model::RunStatus::kCompleted, Json::object(), {error_, {}}, "start");
    return {};
  }

 private:
  engine::WorkflowLogger& inner_;
  const std::string error_;
  std::mutex mu_;
  std::map<std::string, std::string> start_roots_;
};

TEST_F(WorkflowRunServiceTest, ALogRowWrittenAfterTheEndTakesTheFinalStatus) {
  // Both runs end as kCompleted; only the error text differs, and it alone turns "success" into
  // "failed".
  for (const auto& [error, status] : {std::pair{"", "success"}, std::pair{"node B failed", "failed"}}) {
    EarlyEndLogger early(log, error);
    engine->SetLogger(&early);
    const int64_t id = Create();
    auto root = runs.Run(id);
    ASSERT_TRUE(root);
    // Checked without waiting: the run has already ended when Run returns, so its log row had to
    // take the final status from the execution row.
    EXPECT_EQ(WorkflowStatus(*root), "completed");
    auto logs = runs.GetRunLogs(id);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0].status, status);
    EXPECT_EQ((*logs)[0].error, error);
    // early lives for one pass of the loop, while the engine still runs the remaining nodes
    // through it. The engine has to be idle before the fixture's logger is put back and early is
    // destroyed.
    engine->WaitIdle();
    engine->SetLogger(&log);
  }
}

TEST_F(WorkflowRunServiceTest, ASecondsCronFiresTheSavedRun) {
  scheduler::CronService cron{&runner};
  // The two services need each other: cron calls runs when a workflow schedule fires, and runs
  // tells cron which schedules exist.
  cron.SetSavedRunRunner(store::SavedRunType::kWorkflow, &runs);
  runs.SetCronService(&cron);
  ASSERT_TRUE(cron.Start());
  const int64_t id = Create("", "* * * * * *");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto logs = runs.GetRunLogs(id);
        // Logs come latest first, so back() is the oldest start. The newest may be only just
        // running, as another one starts each second.
        return logs && !logs->empty() && logs->back().status == "success";
      },
      5000ms));
  // Takes the schedule away first, so no further start is due while the service is being stopped
  // and detached.
  ASSERT_TRUE(runs.Delete(id));
  cron.Stop();
  runs.SetCronService(nullptr);
  // One finished run means three tasks; more firings may have added to them, hence "at least".
  EXPECT_GE(runner.Started().size(), 3u);
}

}  // namespace
}  // namespace workflowtest
