// The events of a run, their order and payloads, and the workflow queue.
#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// "topic status/type node" per event, leaving out queue updates.
std::vector<std::string> Outline(const std::vector<Event>& events) {
  // Topics other than the four below add nothing, so a new kind of event won't show up in a
  // comparison made with this.
  std::vector<std::string> out;
  for (const auto& e : events) {
    const Json& p = e.payload;
    if (e.topic == "workflow:node_status")
      out.push_back("status " + p["status"].get<std::string>() + " " + p["nodeId"].get<std::string>());
    else if (e.topic == "workflow:node_run")
      out.push_back("node_run " + p["nodeId"].get<std::string>());
    else if (e.topic == "step-update")
      out.push_back("step " + p["type"].get<std::string>() + " " + p["stepId"].get<std::string>());
    else if (e.topic == "workflow:execution_completed")
      out.push_back("completed " + p["status"].get<std::string>());
  }
  return out;
}

TEST_F(EngineTest, EventsOfARunInOrder) {
  // Tasks are answered inside the dispatch call, so the whole graph has run by the time Run
  // returns, and the list below covers the run from start to end.
  AutoFinish();
  const std::string root = Run("linear");
  EXPECT_EQ(Outline(Events()), (std::vector<std::string>{
                                   "node_run start",
                                   "status queued start",
                                   "status running start",
                                   "step task_step_start start",
                                   "step task_step_complete start",
                                   "status success start",
                                   "status success start",  // again, when its end is processed
                                   "status queued A",
                                   "node_run A",
                                   "status running A",
                                   "status success A",
                                   "status queued finish",
                                   "status running finish",
                                   "step task_step_start finish",
                                   "step task_step_complete finish",
                                   "status success finish",
                                   "completed completed",
                               }));

  const auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  // Filled with the last event that matches each filter. One that never matches stays null, and
  // the comparisons below then fail.
  Json queued_a, run_a, step_done;
  for (const auto& e : Events()) {
    if (e.topic == "workflow:node_status" && e.payload["nodeId"] == "A" && e.payload["status"] == "queued")
      queued_a = e.payload;
    if (e.topic == "workflow:node_run" && e.payload["nodeId"] == "A") run_a = e.payload;
    if (e.topic == "step-update" && e.payload["stepId"] == "finish" && e.payload["type"] == "task_step_complete")
      step_done = e.payload;
  }
  EXPECT_EQ(queued_a["runId"], d[0].RunId());
  EXPECT_EQ(queued_a["workflowId"], "wf_linear");
  EXPECT_EQ(queued_a["sourceNodeId"], "start");
  EXPECT_EQ(queued_a["sourceNodeIds"], Json::array({"start"}));
  // A missing key would read as null and fail here, so the handle has to be present even when it
  // is empty.
  EXPECT_EQ(queued_a["sourceHandle"], "");
  EXPECT_TRUE(queued_a["timestamp"].is_number_integer());
  EXPECT_FALSE(queued_a.contains("error"));
  EXPECT_FALSE(queued_a.contains("isBreakpoint"));  // no debug manager
  // The whole object is compared: a key added to this payload breaks the test, unlike the
  // key-by-key checks above.
  EXPECT_EQ(run_a, (Json{{"runId", d[0].RunId()}, {"nodeId", "A"}, {"taskId", "tA"}, {"workflowId", "wf_linear"}}));
  EXPECT_EQ(step_done["nodeId"], "finish");
  EXPECT_EQ(step_done["status"], "success");
  EXPECT_TRUE(step_done.contains("output"));

  // The queue ends with this run finished and nothing current.
  auto queue = Events("workflow_queue_update").back().payload;
  EXPECT_EQ(queue["running"], Json::array());
  ASSERT_EQ(queue["finished"].size(), 1u);
  const Json& entry = queue["finished"][0];
  EXPECT_EQ(entry["workflow_id"], "wf_linear");
  EXPECT_EQ(entry["rootRunId"], root);
  EXPECT_EQ(entry["status"], "completed");
  // The three steps are start, A and finish; nodes without a task count as well.
  EXPECT_EQ(entry["totalSteps"], 3);
  EXPECT_EQ(entry["completedSteps"], 3);
  // Run was given no inputs, and that shows up as an explicit null.
  EXPECT_TRUE(entry["input"].is_null());
}

TEST_F(EngineTest, NodeStatusPayloadRules) {
  Build({}, /*with_debug=*/true);
  // The session belongs to workflow wf, so n2 counts as a breakpoint there and in no other
  // workflow.
  debug.CreateSession("wf", {"n2"});
  // Ties run1 to wf_registered. The run id "gone" used below is never registered.
  engine->RegisterRun("run1", "n1", "wf_registered", "root", "");
  // Drops what was published so far, so that indexes 0 to 2 are the three broadcasts below.
  events.clear();
  engine->BroadcastNodeStatus("n1", model::RunStatus::kRunning, "run1", "");
  engine->BroadcastNodeStatus("n2", model::RunStatus::kRunning, "run1", "", Json{{"workflowId", "wf"}});
  engine->BroadcastNodeStatus("n3", model::RunStatus::kTerminated, "gone", "Task terminated by user");
  auto s = Events("workflow:node_status");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].payload["workflowId"], "wf_registered");
  // With a debug manager and a known workflow the flag is sent even when it is false.
  EXPECT_EQ(s[0].payload["isBreakpoint"], false);
  EXPECT_EQ(s[1].payload["workflowId"], "wf");  // the sender's value wins
  // The lookup uses the workflow that was sent: (wf, n2) is a breakpoint, while (wf_registered,
  // n2) would give false.
  EXPECT_EQ(s[1].payload["isBreakpoint"], true);
  // Neither a registration nor the sender names a workflow here, so there is none to send and none
  // to look a breakpoint up in.
  EXPECT_FALSE(s[2].payload.contains("workflowId"));
  EXPECT_FALSE(s[2].payload.contains("isBreakpoint"));
  EXPECT_EQ(s[2].payload["error"], "Task terminated by user");
}

TEST_F(EngineTest, QueueKeepsTheNewestHundredFinishedRuns) {
  std::vector<std::string> roots;
  // One run more than the queue keeps, so exactly one has to go: 101 - 100 = 1, the oldest.
  for (int i = 0; i < 101; ++i) {
    roots.push_back(Run("condition_no_branch", Any(R"({"x":2})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct start times
  }
  auto last = Events("workflow_queue_update").back().payload;
  auto finished = last["finished"];
  // The message prints the running and queued lists, as a run stuck in one of them would also make
  // the finished list short.
  ASSERT_EQ(finished.size(), 100u) << utils::DumpJson(last["running"]) << utils::DumpJson(last["queued"]);
  // The newest run comes first, so index 0 is the one started last.
  EXPECT_EQ(finished[0]["rootRunId"], roots.back());
  for (const auto& e : finished) EXPECT_NE(e["rootRunId"], roots.front());
  // Dropped for good: later publications don't bring it back.
  engine->BroadcastWorkflowQueue();
  const Json later = Events("workflow_queue_update").back().payload["finished"];
  for (const auto& e : later) EXPECT_NE(e["rootRunId"], roots.front());
}

}  // namespace
}  // namespace enginetest
