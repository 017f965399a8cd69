// Run ids: a drawn id never reuses one in use or lately ended.
#include "engine_fixture.h"

#include <deque>

namespace enginetest {
namespace {

using namespace std::chrono_literals;

// Hands out the ids a test queued, then fresh ones.
struct ScriptedIds {
  std::mutex mu;
  std::deque<std::string> queued;
  int drawn = 0;

  std::string Next() {
    std::lock_guard l(mu);
    if (!queued.empty()) {
      std::string id = queued.front();
      queued.pop_front();
      return id;
    }
    return utils::Format("id%04d", ++drawn);
  }
  void Queue(std::vector<std::string> ids) {
    std::lock_guard l(mu);
    queued.insert(queued.end(), ids.begin(), ids.end());
  }
};

TEST_F(EngineTest, ACollidingRunIdIsDrawnAgain) {
  // The first run is left at its task, or ended; the second run's draws
  // then repeat one of the first run's ids.
  enum class Repeat { EndedTaskRun, LiveTaskRun, LiveRootRun };
  struct Case {
    const char* name;
    Repeat repeat;
  } cases[] = {
      {"the id of a task run that has ended", Repeat::EndedTaskRun},
      {"the id of a task run in flight", Repeat::LiveTaskRun},
      {"the id of a root run in flight", Repeat::LiveRootRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = std::make_shared<ScriptedIds>();
    configure = [ids](engine::EngineOptions& o) { o.new_id = [ids] { return ids->Next(); }; };
    Build({});
    runner.dispatches.clear();
    events.clear();
    if (c.repeat == Repeat::EndedTaskRun)
      AutoFinish();
    else
      runner.on_run = nullptr;

    const std::string root1 = Run("linear");
    ASSERT_EQ(runner.Dispatches().size(), 1u);
    const Dispatch first = runner.Dispatches()[0];
    // Draws of a run: its start node's run, then the root run.
    if (c.repeat == Repeat::LiveRootRun)
      ids->Queue({"fresh1", root1});
    else
      ids->Queue({first.RunId()});

    runner.on_run = nullptr;
    const std::string root2 = Run("linear");
    ASSERT_FALSE(root2.empty());
    EXPECT_NE(root2, root1);
    auto dispatches = runner.Dispatches();
    ASSERT_EQ(dispatches.size(), 2u);
    const Dispatch second = dispatches[1];
    EXPECT_NE(second.RunId(), first.RunId());

    // For an ended first run this is a late second report, which must
    // reach nothing.
    Finish(first);
    Finish(second);
    auto done = Completions();
    ASSERT_EQ(done.size(), 2u);
    std::set<std::string> roots;
    for (const auto& d : done) {
      EXPECT_EQ(d["status"], "completed");
      roots.insert(d["rootRunId"].get<std::string>());
    }
    EXPECT_EQ(roots, (std::set<std::string>{root1, root2}));
  }
}

}  // namespace
}  // namespace enginetest
