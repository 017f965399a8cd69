// Loop nodes: passes, entry children, completion.
#include "engine_fixture.h"

namespace enginetest {
namespace {

std::vector<std::string> LoopEvents(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const Json& p = e.payload;
    if (e.topic != "workflow:node_status" || p["nodeId"] != "L" || !p.contains("loopIteration")) continue;
    out.push_back(p["status"].get<std::string>() + " " + std::to_string(p["loopIteration"].get<int64_t>()) + "/" +
                  std::to_string(p["loopTotal"].get<int64_t>()));
  }
  return out;
}

TEST_F(EngineTest, LoopRunsItsChildOncePerPass) {
  AutoFinish({{"tX", Any(R"({"acc":1})")}});
  Run("loop");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const Json& s = d[i].state;
    EXPECT_EQ(d[i].task_id, "tX");
    // Written by the engine: integers.
    EXPECT_TRUE(s["loopIndex"].is_number_integer());
    EXPECT_EQ(s["loopIndex"], i);
    EXPECT_EQ(s["loopIteration"], i + 1);
    EXPECT_EQ(s["loopNodeId"], "L");
    EXPECT_EQ(s["config_schema"][0]["keyPath"], "k");
  }
  EXPECT_EQ(LoopEvents(Events()),
            (std::vector<std::string>{"running 1/3", "running 2/3", "running 3/3", "running 4/3", "success 3/3"}));

  const Json& after = d[3].state;
  EXPECT_EQ(d[3].task_id, "tAfter");
  EXPECT_EQ(after["loopIndex"], 3);
  EXPECT_EQ(after["loopCompleted"], true);
  EXPECT_EQ(after["acc"], 1.0);  // the last pass's report is handed on

  // One registration carries every pass, and nothing of it is left.
  std::set<std::string> loop_runs;
  for (const auto& e : Events("workflow:node_status"))
    if (e.payload["nodeId"] == "L") loop_runs.insert(e.payload["runId"].get<std::string>());
  EXPECT_EQ(loop_runs.size(), 1u);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["lastTaskId"], "tAfter");
  EXPECT_EQ(Events("workflow_queue_update").back().payload["finished"][0]["currentTasks"], Json::array());
  bool loop_row_finished = false;
  for (const auto& c : logger.Calls("FinishNode"))
    loop_row_finished |= c.id == *loop_runs.begin() && c.status == "success";
  EXPECT_TRUE(loop_row_finished);
}

// A pass that can start nothing would be the same every time: the loop
// completes at once.
TEST_F(EngineTest, LoopWithoutChildrenCompletesAtOnce) {
  Run("loop_empty");
  EXPECT_TRUE(runner.Dispatches().empty());
  EXPECT_EQ(LoopEvents(Events()), (std::vector<std::string>{"running 1/3", "running 4/3", "success 3/3"}));
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0]["lastTaskId"], "L");
}

TEST_F(EngineTest, AHugeCountOfSkippedPassesEndsAtOnce) {
  Run("loop_long");  // a billion passes, none of which can start anything
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(LoopEvents(Events()), (std::vector<std::string>{"running 1/1000000000", "running 1000000001/1000000000",
                                                            "success 1000000000/1000000000"}));
}

TEST_F(EngineTest, LoopPassRunsChildrenAlongTheirEdges) {
  AutoFinish();
  Run("loop_chain", Any(R"({"n":2})"));
  std::vector<std::string> tasks;
  for (const auto& d : runner.Dispatches()) tasks.push_back(d.task_id);
  // B is the entry child (A is fed by B); the next pass waits for A.
  EXPECT_EQ(tasks, (std::vector<std::string>{"tB", "tA", "tB", "tA"}));
  ASSERT_EQ(Completions().size(), 1u);
}

TEST_F(EngineTest, LoopChildThatCannotStartEndsTheRun) {
  runner.failures["tX"] = "CannotReadTask: gone";
  Run("loop");
  EXPECT_EQ(Statuses("X"), (std::vector<std::string>{"X:queued", "X:running", "X:error"}));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "error");
  EXPECT_EQ(done[0]["error"], "CannotReadTask: gone");
  EXPECT_EQ(Statuses("L").back(), "L:error");
}

TEST_F(EngineTest, LoopFromDebugWithoutWorkflow) {
  engine->ExecuteLoopNodeFromDebug("L", "nope", "root", "run1", Json::object());
  auto s = Events("workflow:node_status");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].payload["status"], "error");
  EXPECT_EQ(s[0].payload["error"], "record not found");
}

}  // namespace
}  // namespace enginetest
