/*
 * Runs WorkflowDebugService over the fixture's real engine and database, with a task runner that
 * ends tasks at once unless told to hold them. A debug run opens a session, engine workers stop in
 * it at breakpoints, and the test steers them through the service by session id. Results are read
 * from the recorded events, the list of started tasks and the run's status in the database. The
 * engine works on other threads, so the tests wait for a state before they judge what follows from
 * it. Calls that can't be carried out are checked for their exact error texts.
 */
#include "workflow/workflow_debug_service.h"

#include <gtest/gtest.h>

#include <future>

#include "workflow_fixture.h"

namespace workflowtest {
namespace {

class WorkflowDebugServiceTest : public WorkflowTest {
 protected:
  // The root run of the workflow's only run so far.
  std::string RootRun(const std::string& workflow_id) {
    return Scalar("SELECT run_id FROM workflow_executions WHERE workflow_id = '" + workflow_id + "'");
  }
  bool WaitForHits(size_t n) {
    // The count covers the whole test, so n is a total and not the number of further hits.
    return WaitUntil([&] { return Events("BREAKPOINT_HIT").size() >= n; });
  }
  std::string RunChain(std::vector<std::string> breakpoints) {
    auto r = debug_service.RunDebugWorkflow("wf_chain", breakpoints, Json{{"seed", 1}});
    // ASSERT can't be used in a function that returns a value, so after a failure here the test
    // goes on with whatever id it got.
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_FALSE(r.session_id.empty());
    return r.session_id;
  }
};

TEST_F(WorkflowDebugServiceTest, BreakpointPausesUntilResumed) {
  const std::string sid = RunChain({"B"});
  ASSERT_TRUE(WaitForHits(1));
  auto session = debug_service.GetSession(sid);
  // The event isn't taken as proof of the status, which gets a wait of its own; a resume is
  // refused unless the session is paused.
  ASSERT_TRUE(WaitUntil([&] { return session->Status() == "paused"; }));
  EXPECT_EQ(debug_service.GetFirstPausedNodeID(sid), "B");
  // The node is held before its task starts: A has run, and tB isn't in the list yet.
  EXPECT_EQ(runner.Started(), (std::vector<std::string>{"tA"}));

  const auto hit = Events("BREAKPOINT_HIT").at(0);
  EXPECT_EQ(hit.session_id, sid);
  EXPECT_EQ(hit.payload["nodeId"], "B");
  EXPECT_EQ(hit.payload["state"]["seed"], 1);
  EXPECT_EQ(Events("workflow:node_status").at(0).payload["isBreakpoint"], true);

  // Continue: the run goes to its end without stopping at C.
  EXPECT_TRUE(debug_service.ResumeDebugSession(sid, "continue", "B").success);
  const std::string root = RootRun("wf_chain");
  ASSERT_TRUE(WaitForStatus(root, "completed"));
  EXPECT_EQ(EventNodes("RESUMED"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(EventNodes("BREAKPOINT_HIT"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(runner.Started(), (std::vector<std::string>{"tA", "tB", "tC"}));
  EXPECT_EQ(runner.DebugFlags(), (std::vector<bool>{true, true, true}));
  // The status follows pauses and stops, not the end of the run: the session still says running
  // after the run has completed.
  EXPECT_EQ(session->Status(), "running");
}

TEST_F(WorkflowDebugServiceTest, StepReleasesOneNodeAtATime) {
  const std::string sid = RunChain({"A"});
  ASSERT_TRUE(WaitForHits(1));
  auto session = debug_service.GetSession(sid);

  // The run is held at A with one hit and no task started. The first step runs tA and stops at B:
  // two hits, one task. The second runs tB and stops at C: three hits, two tasks. Hence hits - 1.
  for (size_t hits = 2; hits <= 3; ++hits) {
    ASSERT_TRUE(WaitUntil([&] { return session->Status() == "paused"; }));
    ASSERT_TRUE(debug_service.ResumeDebugSession(sid, "step", "").success);
    ASSERT_TRUE(WaitForHits(hits));
    EXPECT_EQ(runner.Started().size(), hits - 1);
  }
  EXPECT_EQ(EventNodes("BREAKPOINT_HIT"), (std::vector<std::string>{"A", "B", "C"}));
  // A step's pause is no breakpoint.
  auto statuses = Events("workflow:node_status");
  EXPECT_EQ(statuses.back().payload["isBreakpoint"], false);

  ASSERT_TRUE(WaitUntil([&] { return session->Status() == "paused"; }));
  // Only the exact text "step" steps; anything else continues.
  ASSERT_TRUE(debug_service.ResumeDebugSession(sid, "Step", "").success);
  ASSERT_TRUE(WaitForStatus(RootRun("wf_chain"), "completed"));
  EXPECT_EQ(EventNodes("BREAKPOINT_HIT").size(), 3u);
  EXPECT_EQ(EventNodes("RESUMED"), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(WorkflowDebugServiceTest, BreakpointOnStartNodeDoesNotHoldTheCaller) {
  auto call =
      std::async(std::launch::async, [&] { return debug_service.RunDebugWorkflow("wf_chain", {"start"}, nullptr); });
  // The call has a thread of its own, so a service that waited for the paused node shows up as a
  // timeout here and not as a hanging test.
  if (call.wait_for(3s) != std::future_status::ready) {
    // FAIL leaves the function, and the future's destructor then waits for the call; the paused
    // node has to be released first or that wait would not end.
    debug.StopAll();
    FAIL() << "RunDebugWorkflow waited for the paused start node";
  }
  auto result = call.get();
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(WaitForHits(1));
  EXPECT_EQ(EventNodes("BREAKPOINT_HIT"), (std::vector<std::string>{"start"}));
  EXPECT_TRUE(runner.Started().empty());
  EXPECT_EQ(WorkflowStatus(RootRun("wf_chain")), "running");

  ASSERT_TRUE(WaitUntil([&] { return debug_service.GetSession(result.session_id)->Status() == "paused"; }));
  // Empty action and node id: the run continues from the node that is paused, here the start node.
  EXPECT_TRUE(debug_service.ResumeDebugSession(result.session_id, "", "").success);
  ASSERT_TRUE(WaitForStatus(RootRun("wf_chain"), "completed"));
}

TEST_F(WorkflowDebugServiceTest, AFailedStartLeavesNoSession) {
  auto missing_start = debug_service.RunDebugWorkflow("wf_no_start", {"A"}, nullptr);
  EXPECT_FALSE(missing_start.success);
  EXPECT_EQ(missing_start.session_id, "");
  EXPECT_EQ(missing_start.error, "Failed to start workflow: start node not found in workflow wf_no_start");
  // The session opened for the run must not stay active, or the workflow would seem to be under
  // debugging with nothing running.
  EXPECT_EQ(debug_service.GetActiveSession("wf_no_start"), nullptr);

  auto unknown = debug_service.RunDebugWorkflow("nope", {}, nullptr);
  EXPECT_EQ(unknown.error, "Failed to start workflow: failed to get workflow nope: record not found");
  EXPECT_EQ(workflow::ToJson(unknown), (Json{{"success", false}, {"sessionId", ""}, {"error", unknown.error}}));

  auto plain = debug_service.RunWorkflow("nope", nullptr);
  ASSERT_FALSE(plain);
  // The same cause as above, but this error begins in lower case while the debug result's text
  // begins with a capital.
  EXPECT_EQ(plain.error().What(), "failed to start workflow: failed to get workflow nope: record not found");
}

TEST_F(WorkflowDebugServiceTest, SessionStatesAnswerWithFixedTexts) {
  // A session opened without a run, so nothing moves it out of idle until a case below stops it.
  const std::string idle = debug_service.StartDebugSession("wf_chain", {"A"}).session_id;
  ASSERT_FALSE(idle.empty());
  using Op = std::function<workflow::ResumeDebugSessionResult(const std::string&)>;
  const std::map<std::string, Op> ops = {
      {"resume", [&](const std::string& s) { return debug_service.ResumeDebugSession(s, "continue", ""); }},
      {"pause", [&](const std::string& s) { return debug_service.PauseDebugSession(s); }},
      {"stop", [&](const std::string& s) { return debug_service.StopDebugSession(s); }},
      {"breakpoints", [&](const std::string& s) { return debug_service.UpdateBreakpoints(s, {}); }},
  };
  struct Case {
    std::string op;
    bool stop_first;
    std::string session;  // "idle" or an unknown id
    std::string error;    // empty: success
  };
  // The order matters: the idle cases share one session and stop_first is never undone, so those
  // that need it idle come before the first that stops it.
  const std::vector<Case> cases = {
      {"resume", false, "missing", "Session not found"},
      {"pause", false, "missing", "Session not found"},
      {"stop", false, "missing", "Session not found"},
      {"breakpoints", false, "missing", "Session not found"},
      {"resume", false, "idle", "Session is not paused"},
      {"pause", false, "idle", "Session is not running (status=idle)"},
      {"breakpoints", false, "idle", ""},
      {"stop", true, "idle", ""},  // a second stop succeeds as well
      {"pause", true, "idle", "Session is already stopped"},
      {"breakpoints", true, "idle", "Session is already stopped"},
      {"resume", true, "idle", "Session is not paused"},
  };
  for (const auto& c : cases) {
    // Stops the session directly, past the service, so that the operation under test is the first
    // service call to meet it stopped.
    if (c.stop_first) debug_service.GetSession(idle)->Stop();
    auto r = ops.at(c.op)(c.session == "idle" ? idle : c.session);
    EXPECT_EQ(r.success, c.error.empty()) << c.op << " " << c.session;
    EXPECT_EQ(r.error, c.error) << c.op << " " << c.session;
  }
  // Unlike an unknown session, an unknown run counts as success.
  EXPECT_TRUE(debug_service.StopWorkflowRun("no-such-run").success);
  // A success carries no error key at all, not an empty one.
  EXPECT_EQ(workflow::ToJson(workflow::ResumeDebugSessionResult{true, ""}), (Json{{"success", true}}));
  EXPECT_EQ(workflow::ToJson(workflow::ResumeDebugSessionResult{false, "x"}),
            (Json{{"success", false}, {"error", "x"}}));

  // With no manager, no runner and no engine set, each call answers with an error.
  // RunDebugWorkflow lacks both the manager and the engine and names the manager.
  workflow::WorkflowDebugService bare(nullptr, nullptr);
  EXPECT_EQ(bare.PauseDebugSession("s").error, "DebugManager not initialized");
  EXPECT_EQ(bare.RunDebugWorkflow("wf", {}, nullptr).error, "DebugManager not initialized");
  EXPECT_EQ(bare.StopWorkflowRun("r").error, "WorkflowEngine not initialized");
  EXPECT_FALSE(bare.StartDebugSession("wf", {}).success);
  EXPECT_EQ(bare.RunWorkflow("wf", nullptr).error().What(), "WorkflowEngine not initialized");
}

TEST_F(WorkflowDebugServiceTest, ANewDebugRunReplacesTheActiveSession) {
  const std::string first = debug_service.StartDebugSession("wf_chain", {}).session_id;
  EXPECT_EQ(debug_service.GetActiveSession("wf_chain")->SessionID(), first);
  // Without breakpoints this run may already be over when the checks below are made; its session
  // counts as the active one all the same.
  const std::string second = RunChain({});
  EXPECT_NE(first, second);
  EXPECT_EQ(debug_service.GetSession(first)->Status(), "stopped");
  EXPECT_EQ(debug_service.GetActiveSession("wf_chain")->SessionID(), second);
}

TEST_F(WorkflowDebugServiceTest, StoppingASessionStopsEveryRunOfItsWorkflow) {
  // tA never reports its end, so the plain run is still open when the session is stopped. That
  // session started no run itself: the stop reaches the run through the workflow they share.
  runner.Hold("tA");
  auto plain = debug_service.RunWorkflow("wf_chain", nullptr);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(WaitUntil([&] { return runner.Started().size() == 1; }));
  const std::string sid = debug_service.StartDebugSession("wf_chain", {}).session_id;
  EXPECT_TRUE(debug_service.StopDebugSession(sid).success);
  EXPECT_TRUE(WaitForStatus(*plain, "terminated"));
}

// The runs stop before the session lets its paused node go, so that node
// finds its run stopped and starts no task.
TEST_F(WorkflowDebugServiceTest, StoppingASessionAtABreakpointStartsNothingMore) {
  const std::string sid = RunChain({"B"});
  ASSERT_TRUE(WaitForHits(1));
  ASSERT_TRUE(WaitUntil([&] { return debug_service.GetSession(sid)->Status() == "paused"; }));
  EXPECT_TRUE(debug_service.StopDebugSession(sid).success);
  ASSERT_TRUE(WaitForStatus(RootRun("wf_chain"), "terminated"));
  // A wrongly started tB would come from a worker released by the stop. The list is judged only
  // once the engine is idle, or it could be read before that start.
  engine->WaitIdle();
  EXPECT_EQ(runner.Started(), (std::vector<std::string>{"tA"}));
}

}  // namespace
}  // namespace workflowtest
