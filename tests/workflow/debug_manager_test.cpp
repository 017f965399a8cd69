/*
 * Drives DebugManager and its sessions without an engine: the test thread plays the user who
 * resumes, steps, pauses or stops, while std::async threads play workers blocked in CheckAndPause.
 * The manager hands its events to a callback, which the fixture records under a mutex. A pause
 * happens on another thread, so a test waits until it shows before acting on it. The last test
 * covers the pusher that passes events on to the UI and the bus.
 */
#include "workflow/debug_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "workflow_fixture.h"

namespace workflowtest {
namespace {

using workflow::DebugManager;
using workflow::DebugSession;

class DebugManagerTest : public ::testing::Test {
 protected:
  // This body runs before any member is destroyed. The manager is declared first and so goes last,
  // after the mutex and the list its callback uses; stopping the sessions here pushes nothing into
  // members already gone.
  ~DebugManagerTest() override { manager.StopAll(); }

  // Runs the check on a thread of its own, as an engine worker does.
  std::future<bool> Check(std::shared_ptr<DebugSession> s, std::string node, std::string run, std::string root) {
    // The thread outlives this call, so it takes copies of the arguments. The destructor of a
    // future from std::async waits for its thread, so a test has to release the run before it
    // drops the future.
    return std::async(std::launch::async, [=, this] {
      return manager.CheckAndPause(s, node, run, root, Json{{"k", 1}});
    });
  }
  bool WaitPausedAt(const std::shared_ptr<DebugSession>& s, const std::string& node) {
    // An empty run id means that no run is paused at the node. A non-empty one shows that the
    // pause is registered, not that its events have been pushed.
    return WaitUntil([&] { return !s->GetRunIDForNode(node).empty(); });
  }
  std::vector<std::string> Types() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type + ":" + e.payload.value("nodeId", ""));
    return out;
  }

  DebugManager manager{[this](std::string_view sid, std::string_view type, const Json& payload) {
    // Worker threads push too, hence the lock. The views are copied because the record outlives
    // the call.
    std::lock_guard l(mu);
    events.push_back({std::string(sid), std::string(type), payload});
  }};
  std::mutex mu;
  std::vector<DebugEvent> events;
};

TEST_F(DebugManagerTest, RunsPausedAtOneNodeAreReleasedOneByOne) {
  auto s = manager.NewSession("wf", {"J"});
  s->MarkRunning();
  auto first = Check(s, "J", "r1", "root");
  // Its events out too: the runs' events are ordered per run, not between runs.
  ASSERT_TRUE(WaitPausedAt(s, "J") && WaitUntil([&] { return Types().size() == 2; }));
  auto second = Check(s, "J", "r2", "root");
  ASSERT_TRUE(WaitUntil([&] { return Types().size() == 4; }));
  EXPECT_EQ(s->Status(), "paused");
  EXPECT_EQ(s->GetFirstPausedNodeID(), "J");
  EXPECT_EQ(s->GetRunIDForNode("other"), "");

  // Naming r1 releases that run alone; the session stays paused as long as r2 is held.
  s->Resume("continue", "r1");
  EXPECT_TRUE(first.get());
  EXPECT_EQ(s->Status(), "paused");
  EXPECT_EQ(s->GetRunIDForNode("J"), "r2");
  // An empty run id leaves the choice to the session. Only r2 is left, and its release turns the
  // status back to running.
  s->Resume("continue", "");
  EXPECT_TRUE(second.get());
  EXPECT_EQ(s->Status(), "running");
  EXPECT_EQ(s->GetFirstPausedNodeID(), "");

  const auto types = Types();
  // Four events for each of the two runs: two at the pause and two at the release.
  ASSERT_EQ(types.size(), 8u);
  // Each run's "paused" events come before its own "running" ones.
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 2),
            (std::vector<std::string>{"workflow:node_status:J", "BREAKPOINT_HIT:J"}));
  // Types() locks the same mutex, which isn't recursive, so this lock comes after the last call to
  // it.
  std::lock_guard l(mu);
  EXPECT_EQ(events[0].session_id, s->SessionID());
  EXPECT_EQ(events[0].payload, (Json{{"nodeId", "J"}, {"runId", "r1"}, {"status", "paused"}, {"isBreakpoint", true}}));
  EXPECT_EQ(events[1].payload, (Json{{"nodeId", "J"}, {"runId", "r1"}, {"state", {{"k", 1}}}}));
  EXPECT_EQ(events.back().payload, (Json{{"nodeId", "J"}, {"runId", "r2"}}));
  EXPECT_EQ(events.back().type, "RESUMED");
}

TEST_F(DebugManagerTest, StepMarksTheRootRunNotTheReleasedRun) {
  auto s = manager.NewSession("wf", {"A"});
  s->MarkRunning();
  auto at_a = Check(s, "A", "r1", "root1");
  ASSERT_TRUE(WaitPausedAt(s, "A"));
  s->Resume("step", "r1");
  EXPECT_TRUE(at_a.get());

  // Another root run passes; the stepped root stops at its next node,
  // whatever that node run's id, and only once.
  EXPECT_FALSE(manager.CheckAndPause(s, "B", "x1", "root2", Json::object()));
  auto at_b = Check(s, "B", "r2", "root1");
  ASSERT_TRUE(WaitPausedAt(s, "B"));
  s->Resume("continue", "");
  EXPECT_TRUE(at_b.get());
  // The step was used up at B, so C passes. A check that doesn't pause returns false at once and
  // can run on the test thread; one that pauses returns true, but only after its release.
  EXPECT_FALSE(manager.CheckAndPause(s, "C", "r3", "root1", Json::object()));
}

TEST_F(DebugManagerTest, PauseRequestStopsOnlyTheNextNodeOfARunningSession) {
  auto s = manager.NewSession("wf", {});
  s->RequestPause();  // idle: ignored
  EXPECT_FALSE(manager.CheckAndPause(s, "A", "r1", "root", Json::object()));

  s->MarkRunning();
  // Taken now that the session is running: the next node to check, B, stops although it has no
  // breakpoint. The unknown id on the next line is ignored.
  manager.PauseSession(s->SessionID());
  manager.PauseSession("no-such-session");
  auto at_b = Check(s, "B", "r2", "root");
  ASSERT_TRUE(WaitPausedAt(s, "B"));
  s->RequestPause();  // paused: ignored
  // An empty action continues, so C isn't held.
  s->Resume("", "");
  EXPECT_TRUE(at_b.get());
  EXPECT_FALSE(manager.CheckAndPause(s, "C", "r3", "root", Json::object()));
  std::lock_guard l(mu);
  // B was stopped by the request, and the event tells that apart from a breakpoint.
  EXPECT_EQ(events[0].payload["isBreakpoint"], false);
}

TEST_F(DebugManagerTest, StopReleasesEveryRunWithoutResumeEvents) {
  auto s = manager.NewSession("wf", {"A", "B"});
  s->MarkRunning();
  auto a = Check(s, "A", "r1", "root");
  auto b = Check(s, "B", "r2", "root");
  ASSERT_TRUE(WaitPausedAt(s, "A"));
  ASSERT_TRUE(WaitPausedAt(s, "B"));
  s->Stop();
  // True says only that the check had paused, not that the run may go on: a stop gives the same
  // answer as a resume.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(s->Status(), "stopped");
  EXPECT_EQ(s->GetFirstPausedNodeID(), "");
  EXPECT_EQ(s->GetRunIDForNode("A"), "");
  EXPECT_FALSE(manager.CheckAndPause(s, "A", "r3", "root", Json::object()));
  for (const auto& t : Types()) EXPECT_EQ(t.find("RESUMED"), std::string::npos) << t;
  // Pause on a stopped session returns at once.
  s->Pause("r4", "A");
}

TEST_F(DebugManagerTest, ANewSessionReplacesAndStopsTheOld) {
  auto first = manager.NewSession("wf", {"A"});
  first->MarkRunning();
  auto held = Check(first, "A", "r1", "root");
  ASSERT_TRUE(WaitPausedAt(first, "A"));

  const std::string second_id = manager.CreateSession("wf", {"B"});
  // Replacing the session stops it and so frees its worker; without that, get() would block here.
  EXPECT_TRUE(held.get());
  EXPECT_EQ(manager.GetSession(first->SessionID())->Status(), "stopped");
  EXPECT_EQ(manager.GetActiveSession("wf"), second_id);
  EXPECT_EQ(manager.GetSession(second_id)->Status(), "idle");
  manager.SetSessionRunning(second_id);
  EXPECT_EQ(manager.GetSession(second_id)->Status(), "running");
  EXPECT_EQ(manager.GetSession("nope"), nullptr);

  // A stopped latest session still answers breakpoint questions.
  manager.GetSession(second_id)->Stop();
  EXPECT_EQ(manager.ActiveSession("wf"), nullptr);
  EXPECT_EQ(manager.GetActiveSession("wf"), "");
  EXPECT_TRUE(manager.IsBreakpoint("wf", "B"));
  EXPECT_FALSE(manager.IsBreakpoint("wf", "A"));
  EXPECT_FALSE(manager.IsBreakpoint("never", "B"));
  EXPECT_EQ(manager.GetBreakpoints("wf"), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(manager.GetBreakpoints("never").empty());
}

// Every debug run makes a session; replaced ones don't pile up for the
// life of the process, while each workflow's latest stays, however old.
TEST_F(DebugManagerTest, ReplacedSessionsAreKeptOnlyUpToACap) {
  const std::string kept = manager.CreateSession("quiet", {"A"});
  std::vector<std::string> ids;
  // Each session replaces the one before it. With 50 more than the cap the oldest can no longer be
  // found, while the last but one, only just replaced, is still there as stopped.
  for (size_t i = 0; i < DebugManager::kKeptSessions + 50; ++i) ids.push_back(manager.CreateSession("busy", {}));
  EXPECT_NE(manager.GetSession(kept), nullptr);
  EXPECT_EQ(manager.GetActiveSession("quiet"), kept);
  EXPECT_EQ(manager.GetSession(ids.front()), nullptr);
  EXPECT_EQ(manager.GetSession(ids[ids.size() - 2])->Status(), "stopped");
  EXPECT_EQ(manager.GetActiveSession("busy"), ids.back());
}

TEST_F(DebugManagerTest, BreakpointsAreReplacedWhole) {
  auto s = manager.NewSession("wf", {"A", "B"});
  manager.UpdateBreakpoints(s->SessionID(), {"C"});
  EXPECT_EQ(s->Breakpoints(), (std::vector<std::string>{"C"}));
  manager.UpdateBreakpoints(s->SessionID(), {});
  EXPECT_TRUE(s->Breakpoints().empty());
  manager.UpdateBreakpoints("no-such-session", {"A"});
  EXPECT_TRUE(s->Breakpoints().empty());
}

TEST(DebugEventPusher, WrapsEachEventForTheUIAndTheBus) {
  std::vector<Json> sent;
  std::vector<std::pair<std::string, Json>> published;
  auto push = workflow::MakeDebugEventPusher(
      [&](const Json& m) { sent.push_back(m); },
      [&](std::string_view topic, Json p) { published.emplace_back(std::string(topic), std::move(p)); });
  push("s1", "RESUMED", Json{{"nodeId", "A"}});
  // The UI and the bus get the same envelope. The topic is workflow:debug_event, so a subscriber
  // finds the event's own type inside.
  const Json want = {{"type", "RESUMED"}, {"sessionId", "s1"}, {"payload", {{"nodeId", "A"}}}};
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], want);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "workflow:debug_event");
  EXPECT_EQ(published[0].second, want);
}

}  // namespace
}  // namespace workflowtest
