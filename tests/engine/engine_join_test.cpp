// Joins: a node with several incoming edges starts once all sources delivered.
#include "engine_fixture.h"

namespace enginetest {
namespace {

const Dispatch& Of(const std::vector<Dispatch>& d, const std::string& task) {
  for (const auto& x : d)
    if (x.task_id == task) return x;
  ADD_FAILURE() << "no dispatch of " << task;
  static Dispatch none;
  return none;
}

TEST_F(EngineTest, JoinStartsOnceWithMergedStates) {
  Run("fanout_join");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 2u);
  Finish(Of(d, "tB"), Any(R"({"items":[3,4],"n":2})"));
  EXPECT_EQ(runner.Dispatches().size(), 2u);  // C waits for A
  Finish(Of(d, "tA"), Any(R"({"items":[1],"n":1})"));

  d = runner.Dispatches();
  ASSERT_EQ(d.size(), 3u);
  const Json& c = Of(d, "tC").state;
  // Lists are joined in source order (A before B); on plain values the
  // source sorting last wins.
  EXPECT_EQ(utils::DumpJson(c["items"]), "[1,3,4]");
  EXPECT_EQ(c["n"], 2.0);
  Json queued;
  for (const auto& e : Events("workflow:node_status"))
    if (e.payload["nodeId"] == "C" && e.payload["status"] == "queued") queued = e.payload;
  EXPECT_EQ(utils::DumpJson(queued["sourceNodeIds"]), R"(["A","B"])");

  Finish(Of(d, "tC"));
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0]["lastTaskId"], "finish");
}

TEST_F(EngineTest, JoinsOfTwoRootRunsAreSeparate) {
  Run("fanout_join");
  Run("fanout_join");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 4u);
  // A of the first run and B of the second: neither join is complete.
  const Dispatch* a1 = nullptr;
  const Dispatch* b2 = nullptr;
  const Dispatch* b1 = nullptr;
  const std::string root1 = d[0].state["rootRunId"];
  for (const auto& x : d) {
    bool first = x.state["rootRunId"] == root1;
    if (first && x.task_id == "tA") a1 = &x;
    if (first && x.task_id == "tB") b1 = &x;
    if (!first && x.task_id == "tB") b2 = &x;
  }
  ASSERT_TRUE(a1 && b1 && b2);
  Finish(*a1);
  Finish(*b2);
  EXPECT_EQ(runner.Dispatches().size(), 4u);
  Finish(*b1);
  d = runner.Dispatches();
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[4].task_id, "tC");
  EXPECT_EQ(d[4].state["rootRunId"], root1);
}

TEST_F(EngineTest, JoinFedByExclusiveBranchesEndsTheRun) {
  Run("exclusive_join", Any(R"({"go":"left"})"));
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].task_id, "tA");
  Finish(d[0]);
  // D waits for B, which can't run; with nothing left the run ends.
  EXPECT_EQ(runner.Dispatches().size(), 1u);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
  EXPECT_EQ(done[0]["lastTaskId"], "tA");
}

}  // namespace
}  // namespace enginetest
