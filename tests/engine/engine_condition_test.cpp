// Condition nodes choosing a branch.
#include "engine_fixture.h"

namespace enginetest {
namespace {

TEST_F(EngineTest, ConditionTakesOneBranch) {
  struct Case {
    const char* count;  // the JSON value T reports
    const char* task;   // the branch's task
  } cases[] = {{"7", "tYes"}, {"\"7\"", "tYes"}, {"5", "tNo"}, {"\"abc\"", "tNo"}};
  for (const auto& c : cases) {
    // Dispatches pile up across runs, so without this at(0) would be the first case's task and the
    // size check of 2 would fail from the second case on.
    runner.dispatches.clear();
    Run("condition");
    Finish(runner.Dispatches().at(0), Any(std::string(R"({"count":)") + c.count + "}"));
    auto d = runner.Dispatches();
    ASSERT_EQ(d.size(), 2u) << c.count;
    EXPECT_EQ(d[1].task_id, c.task) << c.count;
  }
  // Events aren't cleared between cases, so the last match wins: the payload kept is from the
  // "abc" run.
  Json cond;
  for (const auto& e : Events("workflow:node_status"))
    if (e.payload["nodeId"] == "C" && e.payload.contains("sourceNodeId")) cond = e.payload;
  EXPECT_EQ(cond["status"], "success");
  EXPECT_EQ(cond["sourceNodeId"], "T");
  EXPECT_EQ(cond["workflowId"], "wf_cond");
}

TEST_F(EngineTest, SkippedTargetIsAPathEnd) {
  // N's only edge leads to a task node without a task: the run ends at N.
  Run("condition");
  // A count of 1 goes the way 5 does above, so the second dispatch is tNo.
  Finish(runner.Dispatches().at(0), Any(R"({"count":1})"));
  Finish(runner.Dispatches().at(1));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["lastTaskId"], "tNo");
}

TEST_F(EngineTest, BranchWithoutEdgeEndsTheRun) {
  Run("condition_no_branch", Any(R"({"x":2})"));
  EXPECT_TRUE(runner.Dispatches().empty());
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
  // No task ran, so the id reported as last is the condition node's own.
  EXPECT_EQ(done[0]["lastTaskId"], "C");
  auto queue = Events("workflow_queue_update").back().payload;
  EXPECT_EQ(queue["finished"][0]["currentTasks"], Json::array());
}

TEST_F(EngineTest, CyclesWithoutTasksEndWithError) {
  struct Case {
    const char* graph;
    const char* error;
  } cases[] = {
      {"condition_cycle", "condition nodes form a cycle at node C"},
      {"loop_cycle", "loop node L is reached again without running a task"},
  };
  for (const auto& c : cases) {
    // Both graphs share one recorder. Left in place, the first run's completion would make the
    // second count 2.
    events.clear();
    Run(c.graph, Any(R"({"x":2})"));
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u) << c.graph;
    EXPECT_EQ(done[0]["status"], "error");
    // Only the beginning is compared, so the message may go on after the node's name.
    EXPECT_TRUE(done[0]["error"].get<std::string>().starts_with(c.error)) << done[0]["error"];
  }
}

}  // namespace
}  // namespace enginetest
