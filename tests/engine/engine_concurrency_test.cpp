// Workers: waiting runs don't hold up others, and dispatches are spaced.
#include <atomic>
#include <latch>
#include <thread>

#include "engine_fixture.h"
#include "support/eventually.h"

namespace enginetest {
namespace {

TEST(TaskPool, BlockedJobsLeaveRoomAndThreadsStayCapped) {
  engine::TaskPool pool({.max_active = 1, .max_threads = 3, .idle_exit = std::chrono::milliseconds(30000)});
  std::latch release(1);
  std::atomic<int> blocked{0}, ran{0};
  for (int i = 0; i < 2; ++i)
    pool.Submit([&] {
      ++blocked;
      pool.Blocking([&] { release.wait(); });
    });
  // Two jobs wait; the single compute slot is free for the others.
  for (int i = 0; i < 5; ++i) pool.Submit([&] { ++ran; });
  testsupport::Eventually([&] { return ran == 5; }, std::chrono::seconds(10));
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(blocked.load(), 2);
  EXPECT_LE(pool.ThreadCount(), 3u);

  // At the ceiling, new work waits instead of starting threads.
  pool.Submit([&] { pool.Blocking([&] { release.wait(); }); });
  pool.Submit([&] { ++ran; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(pool.ThreadCount(), 3u);
  release.count_down();
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 6);
}

TEST_F(EngineTest, PausedRunDoesNotStarveOthers) {
  Build({.max_active = 1, .max_threads = 8, .idle_exit = std::chrono::milliseconds(30000)}, /*with_debug=*/true);
  AutoFinish();
  provider.Put(LoadWorkflow("linear"));
  provider.Put(LoadWorkflow("two_tasks"));
  engine::RunOptions debug_run;
  debug_run.debug = true;
  debug_run.breakpoints = {"A"};
  ASSERT_TRUE(engine->RunWorkflow("wf_linear", debug_run));
  ASSERT_TRUE(debug.WaitPaused(1));

  ASSERT_TRUE(engine->RunWorkflow("wf_two", {}));
  testsupport::Eventually([&] { return !Completions().empty(); }, std::chrono::seconds(10));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["workflowId"], "wf_two");

  debug.Release("A");
  engine->WaitIdle();
  done = Completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["workflowId"], "wf_linear");
  // The paused task ran in debug mode, and its status came from the debugger.
  auto d = runner.Dispatches();
  bool debugged = false;
  for (const auto& x : d) debugged |= x.task_id == "tA" && x.debug && x.state["rootRunId"] != done[0]["rootRunId"];
  EXPECT_TRUE(debugged);
}

// The pause is between handing the next nodes on; each task then starts
// on a worker of its own, whenever that worker gets to run.
TEST_F(EngineTest, DispatchesOfOneNodeEndAreSpaced) {
  Build({}, false, std::chrono::milliseconds(100));
  Run("two_tasks");
  ASSERT_EQ(runner.times.size(), 2u);
  std::vector<Event> dispatched;
  for (auto& e : Events("workflow:node_run"))
    if (e.payload.value("taskId", "") != "") dispatched.push_back(e);
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_GE(dispatched[1].at - dispatched[0].at, std::chrono::milliseconds(100));
}

// Tasks that end while the node before them is still handing on (it
// pauses between dispatches): their ends must not be lost.
TEST_F(EngineTest, BranchesEndingBeforeTheirSourceIsDone) {
  Build({}, false, std::chrono::milliseconds(40));
  AutoFinish();
  Run("two_tasks");
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
  // The branches run on workers of their own, so either may end last.
  std::string last_node;
  for (const auto& e : Events("workflow:node_status"))
    if (e.payload["status"] == "success" && (e.payload["nodeId"] == "A" || e.payload["nodeId"] == "B"))
      last_node = e.payload["nodeId"].get<std::string>();
  ASSERT_FALSE(last_node.empty());
  EXPECT_EQ(done[0]["lastTaskId"], "t" + last_node);

  // Inside a loop the next pass waits for the child that handed on.
  events.clear();
  runner.dispatches.clear();
  Run("loop_chain", Any(R"({"n":2})"));
  std::vector<std::string> tasks;
  for (const auto& d : runner.Dispatches()) tasks.push_back(d.task_id);
  EXPECT_EQ(tasks, (std::vector<std::string>{"tB", "tA", "tB", "tA"}));
  EXPECT_EQ(Completions().size(), 1u);
}

}  // namespace
}  // namespace enginetest
