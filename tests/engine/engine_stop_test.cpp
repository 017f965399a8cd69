// Stopping runs and terminated task runs.
#include "engine_fixture.h"

#include <future>
#include <latch>
#include <thread>

namespace enginetest {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, StopOneRootRunLeavesTheOther) {
  const std::string r1 = Run("two_tasks");
  const std::string r2 = Run("two_tasks");
  engine->StopWorkflowRun(r1);
  engine->WaitIdle();

  // Each stop names its own run, so the other run of the same task goes on.
  std::set<std::string> stopped;
  for (const auto& [task, run] : runner.stops) stopped.insert(task + "/" + run);
  std::set<std::string> want;
  for (const auto& d : runner.Dispatches())
    if (d.state["rootRunId"] == r1) want.insert(d.task_id + "/" + d.RunId());
  EXPECT_EQ(stopped, want);

  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["rootRunId"], r1);
  EXPECT_EQ(done[0]["status"], "terminated");
  EXPECT_FALSE(done[0].contains("output"));
  std::string last = done[0]["lastTaskId"];
  EXPECT_TRUE(last == "tA" || last == "tB") << last;
  auto fin = logger.Calls("FinishWorkflow");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].error, "Task terminated by user");

  // The extension's own "terminated" reports change nothing more.
  for (const auto& d : runner.Dispatches())
    if (d.state["rootRunId"] == r1) engine->OnTaskTerminated(d.task_id, d.RunId());
  // The second run ends normally.
  for (const auto& d : runner.Dispatches())
    if (d.state["rootRunId"] == r2) Finish(d);
  engine->WaitIdle();
  done = Completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["rootRunId"], r2);
  EXPECT_EQ(done[1]["status"], "completed");
}

TEST_F(EngineTest, StopWorkflowStopsEveryRun) {
  Run("two_tasks");
  Run("two_tasks");
  engine->StopWorkflow("wf_two");
  engine->WaitIdle();
  EXPECT_EQ(runner.stops.size(), 4u);
  auto done = Completions();
  ASSERT_EQ(done.size(), 2u);
  for (const auto& c : done) EXPECT_EQ(c["status"], "terminated");
}

TEST_F(EngineTest, OneTerminatedBranchLeavesTheRunRunning) {
  Run("two_tasks");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 2u);
  engine->OnTaskTerminated(d[0].task_id, d[0].RunId());
  engine->WaitIdle();
  EXPECT_EQ(Statuses(d[0].task_id == "tA" ? "A" : "B").back(),
            std::string(d[0].task_id == "tA" ? "A" : "B") + ":terminated");
  EXPECT_TRUE(Completions().empty());
  Finish(d[0]);  // a finish report after the termination is ignored
  EXPECT_TRUE(Completions().empty());
  Finish(d[1]);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
}

// A run cut short reads as what happened: a stop as stopped by the user, a
// task its browser lost as failed for the reason its own run gives. Either
// way its last node is the node that was running, not that node's task.
TEST_F(EngineTest, ARunCutShortReadsAsWhatHappened) {
  const model::RunError lost = model::Said("browser extension disconnected and did not come back", "extensionGone");
  struct Case {
    const char* name;
    bool stop;
    const char* run_status;
    const char* node_status;
    std::string error;
    const char* sentence;
  } cases[] = {
      {"stopped", true, "terminated", "terminated", "Task terminated by user", "terminatedByUser"},
      {"lost with its browser", false, "failed", "error", lost.text, "extensionGone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build({});
    events.clear();
    const std::string root = Run("linear");
    auto d = runner.Dispatches().back();
    if (c.stop)
      engine->OnTaskTerminated(d.task_id, d.RunId());
    else
      engine->OnTaskLost(d.task_id, d.RunId(), lost);
    engine->WaitIdle();
    Finish(d);  // a late end report changes nothing

    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["status"], c.run_status);
    EXPECT_EQ(done[0]["lastTaskId"], "tA");
    EXPECT_EQ(done[0].value("error", ""), c.stop ? "" : c.error) << done[0];
    EXPECT_EQ(Statuses("A").back(), std::string("A:") + c.node_status);

    std::optional<LogCall> run_end, node_end;
    for (const auto& f : logger.Calls("FinishWorkflow"))
      if (f.id == root) run_end = f;
    for (const auto& f : logger.Calls("FinishNode"))
      if (f.id == d.RunId()) node_end = f;
    ASSERT_TRUE(run_end && node_end);
    EXPECT_EQ(run_end->status, c.run_status);
    EXPECT_EQ(run_end->error, c.error);
    EXPECT_EQ(run_end->last, "A") << "the node, not its task";
    EXPECT_EQ(run_end->sentences[0]["key"], c.sentence);
    EXPECT_EQ(node_end->status, c.node_status);
    EXPECT_EQ(node_end->error, c.error);
    EXPECT_EQ(node_end->sentences, run_end->sentences) << "the node's row says it as the run's does";
  }
}

// A lost loop child ends its loop, and the run, failed.
TEST_F(EngineTest, ALostLoopChildFailsTheLoop) {
  Run("loop");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  engine->OnTaskLost("tX", d[0].RunId(),
                     model::Said("dispatch never acknowledged by a browser extension", "dispatchNeverAcknowledged"));
  engine->WaitIdle();
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(Statuses("L").back(), "L:error");
}

// No record the logger refuses goes without a word, and none changes the
// run: it ends as it would have.
TEST_F(EngineTest, ARefusedRecordIsLoggedAndTheRunGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  utils::SetLogOutputs({[&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }});
  logger.write_error = utils::Error("database is locked");
  AutoFinish();
  const std::string root = Run("linear");
  utils::SetLogOutputs({});
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
  auto said = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(what) != std::string::npos && l.find("is not recorded: database is locked") != std::string::npos;
    });
  };
  EXPECT_TRUE(said("the start of node A")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(said("the end of workflow run " + root + " (completed)")) << ::testing::PrintToString(lines);
  for (const auto& d : runner.Dispatches()) EXPECT_TRUE(said("the end of node run " + d.RunId() + " (success)"));
}

TEST_F(EngineTest, TerminationOfUnknownRunOnlyLogs) {
  engine->OnTaskTerminated("t", "plain-run");
  engine->OnTaskTerminated("t", "");
  engine->WaitIdle();
  EXPECT_TRUE(Events().empty());
}

TEST_F(EngineTest, StopDuringALoopEndsOnce) {
  Run("loop");
  ASSERT_EQ(runner.Dispatches().size(), 1u);
  const std::string root = runner.Dispatches()[0].state["rootRunId"];
  engine->StopWorkflowRun(root);
  engine->WaitIdle();
  // Only the child has a task to stop; the loop is ended in the engine.
  ASSERT_EQ(runner.stops.size(), 1u);
  EXPECT_EQ(runner.stops[0].first, "tX");
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "terminated");
  Finish(runner.Dispatches()[0]);
  EXPECT_EQ(Completions().size(), 1u);
  EXPECT_EQ(runner.Dispatches().size(), 1u);
}

TEST_F(EngineTest, TerminatedLoopChildEndsTheLoop) {
  // A stopped child run: the loop can't go on.
  Run("loop");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  engine->OnTaskTerminated("tX", d[0].RunId());
  engine->WaitIdle();
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "terminated");
  EXPECT_EQ(Statuses("L").back(), "L:terminated");
}

// A condition node held at a breakpoint is registered, so a stop in that
// moment ends it and its branch goes no further.
TEST_F(EngineTest, StopReachesAConditionHeldAtItsBreakpoint) {
  Build({}, /*with_debug=*/true);
  AutoFinish();
  provider.Put(LoadWorkflow("exclusive_join"));
  engine::RunOptions opts;
  opts.debug = true;
  opts.breakpoints = {"C"};
  opts.inputs = Any(R"({"go":"left"})");
  auto run = engine->RunWorkflow(LoadWorkflow("exclusive_join").workflow_id, opts);
  ASSERT_TRUE(run);
  ASSERT_TRUE(debug.WaitPaused(1));
  engine->StopWorkflowRun(run->run_id);
  debug.Stop();
  engine->WaitIdle();
  EXPECT_TRUE(runner.Dispatches().empty());
  EXPECT_EQ(Statuses("C").back(), "C:terminated");
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "terminated");
}

// A task being handed over when the stop comes is sent before its stop
// request, never after it, so the extension can't run it untracked; and the
// stop does not wait for the hand-over, however slow (a browser launch).
TEST_F(EngineTest, StopRequestFollowsADeliveryInFlight) {
  provider.Put(LoadWorkflow("linear"));
  std::latch entered(1), release(1);
  size_t stops_when_sent = 99;
  runner.on_run = [&](const Dispatch&) {
    entered.count_down();
    release.wait();
    std::lock_guard l(runner.mu);
    stops_when_sent = runner.stops.size();
  };
  auto run = engine->RunWorkflow("wf_linear", {});
  ASSERT_TRUE(run);
  entered.wait();
  auto stop = std::async(std::launch::async, [&] { engine->StopWorkflowRun(run->run_id); });
  const bool returned = stop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.count_down();
  stop.wait();
  EXPECT_TRUE(returned) << "the stop waited for the task's start";
  engine->WaitIdle();
  EXPECT_EQ(stops_when_sent, 0u);
  ASSERT_EQ(runner.stops.size(), 1u);
  EXPECT_EQ(runner.stops[0].first, "tA");
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0]["status"], "terminated");
}

// Joins that never fire, loop counters, the marks of ended runs and their
// ids go with their run: after many root runs of every shape, stopped ones
// too, nothing per run is left once ended ids expire, and kept ended ids
// never pass their cap.
TEST_F(EngineTest, EndedRunsLeaveNothingPerRun) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ttl;
    size_t cap;
    size_t max_ids;
  } cases[] = {
      {"ended ids expire at once", 0ms, 50000, 0},
      {"ended ids kept up to the cap", std::chrono::minutes(10), 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure = [&c](engine::EngineOptions& o) {
      o.recent_id_ttl = c.ttl;
      o.recent_id_cap = c.cap;
    };
    Build({});
    events.clear();
    size_t runs = 0;
    for (int round = 0; round < 20; ++round) {
      AutoFinish({{"tT", Any(R"({"count":9})")}});
      for (const char* graph : {"linear", "fanout_join", "loop", "race_to_finish", "condition", "condition_cycle"}) {
        Run(graph);
        ++runs;
      }
      Run("exclusive_join", Any(R"({"go":"left"})"));  // its join never fires
      ++runs;
      runner.on_run = nullptr;
      engine->StopWorkflowRun(Run("two_tasks"));
      engine->WaitIdle();
      ++runs;
    }
    ASSERT_EQ(Completions().size(), runs);
    auto held = engine->Held();
    EXPECT_EQ(held.roots, 0u);
    EXPECT_EQ(held.active_runs, 0u);
    EXPECT_LE(held.run_ids, c.max_ids);
  }
}

}  // namespace
}  // namespace enginetest
