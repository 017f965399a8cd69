// Starting runs, task dispatch and the normal ends of a run.
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// The run waits at task tA until Finish reports for it, so the checks before that report see a run
// in flight: one dispatch and no completion.
TEST_F(EngineTest, StartToFinishWithOutputMapping) {
  const std::string root = Run("linear");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].task_id, "tA");
  EXPECT_EQ(d[0].state["rootRunId"], root);
  // A task run has an id of its own; the root run's id travels beside it in the state, under
  // "rootRunId".
  EXPECT_NE(d[0].RunId(), root);
  EXPECT_TRUE(Completions().empty());

  // The reported 7 sits at out.total. The edge to the finish node copies it to sum and total, as
  // the trace shows below, and the run's output then carries it as result and sum.
  Finish(d[0], Any(R"({"out":{"total":7}})"));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
  EXPECT_EQ(done[0]["lastTaskId"], "finish");
  EXPECT_EQ(done[0]["rootRunId"], root);
  // Sorting the keys makes the text comparison independent of member order. "missing" has to be
  // there as null, not left out.
  EXPECT_EQ(utils::DumpJson(utils::SortedKeys(done[0]["output"])),
            R"({"lit":"done","missing":null,"result":7,"sum":7})");

  auto fin = logger.Calls("FinishWorkflow");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].status, "completed");
  EXPECT_EQ(fin[0].last, "finish");
  EXPECT_EQ(fin[0].data["result"], 7.0);

  // The node's final state is kept as its output file.
  auto file = utils::ReadFile(home.AppDir() / "work/data/wf_linear/run/A.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"total\":7"), std::string::npos);

  // The trace of the run lies in the private trace folder.
  auto trace = utils::ReadFile(home.path() / "traces" / ("wf_linear__" + root + ".log"));
  ASSERT_TRUE(trace);
  EXPECT_NE(trace->find("[Workflow] 🚀 Starting workflow run workflow=wf_linear rootRun=" + root), std::string::npos);
  // The trace must name each mapped target with its source path and the value taken, so a wrong
  // mapping can be read from the log alone.
  EXPECT_NE(trace->find("target=finish(type=finish task=) handle= details=[sum<=out.total=7; total<=out.total=7]"),
            std::string::npos);
}

// Two kinds of surplus report are tried: a second one for a run id already processed, and one
// whose task id is real but whose run id belongs to no run. Neither may end the run again.
TEST_F(EngineTest, ReportsOfARunIdAreProcessedOnce) {
  Run("linear");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  Finish(d[0]);
  Finish(d[0]);  // "task_completed" after "task_finish"
  engine->OnTaskFinished("tA", "unknown", Json::object());
  // Lets the engine settle after the direct call, so a wrong second end would show in the counts
  // instead of coming after them.
  engine->WaitIdle();
  EXPECT_EQ(Completions().size(), 1u);
  EXPECT_EQ(logger.Calls("FinishWorkflow").size(), 1u);
}

TEST_F(EngineTest, TasksRunInTheProfileTheRunWasStartedOn) {
  struct Case {
    const char* inputs;
    std::string profile;
  };
  // The profile comes from the "clientName" input with outer blanks cut, so " Fake " gives "Fake".
  // An absent name, an empty one and a value that isn't a string, such as 7, all count as none
  // picked and dispatch with an empty profile.
  const std::vector<Case> cases = {
      {R"({"clientName":"Shop"})", "Shop"},
      {R"({"clientName":" Fake "})", "Fake"},
      // None picked: the task's own profile, else any, decides.
      {R"({})", ""},
      {R"({"clientName":""})", ""},
      {R"({"clientName":7})", ""},
  };
  // Each task reports a state without the name: later tasks still get it.
  runner.on_run = [this](const Dispatch& d) { engine->OnTaskFinished(d.task_id, d.RunId(), Json::object()); };
  for (const auto& c : cases) {
    // Dispatches pile up across runs of one fixture; without this the count of 4 would take in the
    // earlier cases.
    runner.dispatches.clear();
    Run("loop", Any(c.inputs));
    auto d = runner.Dispatches();
    ASSERT_EQ(d.size(), 4u) << c.inputs;
    for (const auto& one : d) EXPECT_EQ(one.profile, c.profile) << c.inputs << " task " << one.task_id;
  }
}

// An input takes precedence over a schema default, and a field without an input keeps its default.
// With b = 5 the state holds 5 both at b and at a.b, while c stays "x".
TEST_F(EngineTest, StartNodeSchemaTakesInputs) {
  Run("start_schema", Any(R"({"b":5})"));
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 1u);
  const Json& s = d[0].state;
  EXPECT_EQ(s["b"], 5.0);
  EXPECT_EQ(utils::DumpJson(s["a"]), R"({"b":5})");
  EXPECT_EQ(s["c"], "x");
  EXPECT_FALSE(s.contains("n"));  // no default and no input
  // The schema handed on with the state shows the values in use as its defaults, so its first
  // entry reads 5, the input.
  EXPECT_EQ(s["config_schema"][0]["defaultValue"], 5.0);
  EXPECT_EQ(s["config_schema"][1]["defaultValue"], "x");

  Run("start_map_schema", Any(R"({"x":2})"));
  d = runner.Dispatches();
  // The first run's dispatch is still in the list, so this run's is at index 1. Its single input x
  // = 2 has to reach both x and y.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].state["x"], 2.0);
  EXPECT_EQ(d[1].state["y"], 2.0);
}

// Starts are refused for two reasons: the workflow has no start node or can't be found, or the
// logger can't store the run's record. The second must leave no trace of a run behind.
TEST_F(EngineTest, RefusedStarts) {
  provider.Put(LoadWorkflow("no_start"));
  auto r = engine->RunWorkflow("wf_no_start", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "start node not found in workflow wf_no_start");
  auto unknown = engine->RunWorkflow("nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "failed to get workflow nope: record not found");
  EXPECT_FALSE(engine->StartWorkflow("nope"));

  // A run its record can't be stored for never starts: no node runs, no
  // debug session, nothing that reads as a run under way.
  Build({}, /*with_debug=*/true);
  provider.Put(LoadWorkflow("linear"));
  // The ENOSPC in the cause goes with a message that begins "disk full". The later error has no
  // such cause and must reach the caller word for word.
  logger.start_error = utils::Error::WithCause("database or disk is full", utils::Error::FromErrno("write", ENOSPC));
  engine::RunOptions debugged;
  debugged.debug = true;
  auto full = engine->RunWorkflow("wf_linear", debugged);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().What().starts_with("disk full: the run can't be recorded")) << full.error().What();
  logger.start_error = utils::Error("database disk image is malformed");
  auto damaged = engine->StartWorkflow("wf_linear");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().What(), "database disk image is malformed");
  // The checks below look for things that must not happen, so they mean something only once the
  // engine is idle.
  engine->WaitIdle();
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(logger.Calls("StartWorkflow").empty());
  EXPECT_TRUE(logger.Calls("StartNode").empty());
  EXPECT_TRUE(runner.Dispatches().empty());
  EXPECT_EQ(debug.session_workflow, "") << "a refused run left a debug session";
}

TEST_F(EngineTest, TaskSchemaTakesMappedValuesAndDefaults) {
  // The schema is a JSON string here, not a list, and its default is the text "4" for a field of
  // type number. The state of tC must still get the number 4.
  runner.task_configs["tC"] = Json(R"([{"keyPath":"z","label":"Z","type":"number","defaultValue":"4"}])");
  Run("task_schema", Any(R"({"seed":1})"));
  Finish(runner.Dispatches().at(0), Any(R"({"who":"bob","max":3})"));
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 2u);
  const Json& b = d[1].state;
  EXPECT_TRUE(d[1].market);
  // A's "who" is mapped to two places: the dotted key user.name, which becomes a nested object,
  // and the plain key name. A's "max" of 3 arrives as limit.
  EXPECT_EQ(utils::DumpJson(b["user"]), R"({"name":"bob"})");
  EXPECT_EQ(b["limit"], 3.0);
  EXPECT_EQ(b["name"], "bob");
  EXPECT_FALSE(b.contains("seed"));  // a mapping passes only what it names
  // As with the start node, the schema passed to the task shows the mapped value as its default.
  EXPECT_EQ(b["config_schema"][0]["defaultValue"], "bob");

  // No mapping: the run's initial state passes on, and the task's own
  // schema (stored as text) stands in for the node's.
  Finish(d[1], Any(R"({"fromB":1})"));
  d = runner.Dispatches();
  ASSERT_EQ(d.size(), 3u);
  const Json& c = d[2].state;
  EXPECT_EQ(c["seed"], 1.0);
  // B's own report doesn't flow into C without a mapping: seed comes from the inputs the run was
  // started with.
  EXPECT_FALSE(c.contains("fromB"));
  EXPECT_EQ(c["z"], 4.0);
  EXPECT_EQ(c["config_schema"][0]["keyPath"], "z");
}

// Both dispatches are taken before either reports, so the second report comes after the first has
// ended the run. It must add no second completion and must not replace the first output.
TEST_F(EngineTest, RunEndsOnceWhenTwoBranchesReachAFinish) {
  Run("race_to_finish");
  auto d = runner.Dispatches();
  ASSERT_EQ(d.size(), 2u);
  Finish(d[0], Any(R"({"by":"first"})"));
  Finish(d[1], Any(R"({"by":"second"})"));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["output"]["by"], "first");
  auto fin = logger.Calls("FinishWorkflow");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].data["by"], "first");
}

// With go = "yes" only A's edge holds, so tA alone is dispatched. With "no" no edge holds, and the
// run must end at once instead of waiting for a task that never comes.
TEST_F(EngineTest, EdgeConditions) {
  struct Case {
    const char* go;
    std::vector<std::string> tasks;
  } cases[] = {
      {"yes", {"tA"}},  // B's malformed condition never holds
      {"no", {}},
  };
  for (const auto& c : cases) {
    runner.dispatches.clear();
    events.clear();
    Run("edge_conditions", Json{{"go", c.go}});
    std::vector<std::string> tasks;
    for (const auto& x : runner.Dispatches()) tasks.push_back(x.task_id);
    EXPECT_EQ(tasks, c.tasks) << c.go;
    if (c.tasks.empty()) {
      ASSERT_EQ(Completions().size(), 1u);
      // No task ran, so the last id reported is that of the start node itself.
      EXPECT_EQ(Completions()[0]["lastTaskId"], "start");
    }
  }
}

TEST_F(EngineTest, LastTaskWithoutEdgeEndsTheRun) {
  AutoFinish();
  Run("two_tasks");
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "completed");
  // The two branches have no fixed order, so either task may be the last one. No finish node maps
  // an output, hence the empty object below.
  std::string last = done[0]["lastTaskId"];
  EXPECT_TRUE(last == "tA" || last == "tB") << last;
  EXPECT_EQ(done[0]["output"], Json::object());
  EXPECT_EQ(logger.Calls("FinishWorkflow").size(), 1u);
}

TEST_F(EngineTest, TaskThatCannotStartEndsTheRunWithItsError) {
  runner.failures["tA"] = "CannotReadTask: record not found";
  Run("linear");
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "error");
  EXPECT_EQ(done[0]["error"], "CannotReadTask: record not found");
  EXPECT_EQ(done[0]["lastTaskId"], "tA");
  // The node passes through "queued" and "running" before its error, so a task that can't start
  // shows the same first steps as one that can.
  EXPECT_EQ(Statuses("A"), (std::vector<std::string>{"A:queued", "A:running", "A:error"}));

  auto fin = logger.Calls("FinishWorkflow");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].status, "error");
  EXPECT_EQ(fin[0].error, "CannotReadTask: record not found");
  // Pages say which node's task could not start, the cause as it came.
  const Json said = model::ToJson({model::Sentence{
      "taskNotStarted",
      {{"node", ""}, {"nodeId", "A"}, {"task", ""}, {"taskId", "tA"}, {"error", "CannotReadTask: record not found"}}}});
  // The completion event, the run's record and the node's record must all carry this same
  // sentence. The names are empty strings, not left out, and the ids stand beside them.
  EXPECT_EQ(done[0]["errorSentences"], said);
  EXPECT_EQ(fin[0].sentences, said);
  std::optional<LogCall> node_error;
  // Other nodes may log their ends too, so only the one that ended in error is kept.
  for (const auto& c : logger.Calls("FinishNode"))
    if (c.status == "error") node_error = c;
  ASSERT_TRUE(node_error);
  EXPECT_EQ(node_error->sentences, said) << "the node's own row says it too";
  auto queue = Events("workflow_queue_update").back().payload;
  ASSERT_EQ(queue["finished"].size(), 1u);
  EXPECT_EQ(queue["finished"][0]["status"], "error");
  // An ended run moves to the finished list with no current tasks, or the queue would still show
  // tA as running.
  EXPECT_EQ(queue["finished"][0]["currentTasks"], Json::array());
}

TEST_F(EngineTest, FailedBranchMakesThePathEndAnError) {
  // One branch can't start while the other runs on: the run ends when the
  // other branch is done, and not as "completed".
  runner.failures["tB"] = "CannotReadTask: gone";
  Run("two_tasks");
  // B has failed by now, but A is still out, so the run may not end yet.
  EXPECT_TRUE(Completions().empty());
  Finish(runner.Dispatches().at(0));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "error");
  EXPECT_EQ(done[0]["error"], "CannotReadTask: gone");
}

// A task that ran and reported a failure differs from one that couldn't start: the run goes on
// along its edges and ends "completed", with the failure listed in "failedNodes" and in its error
// text.
TEST_F(EngineTest, AFailedTaskIsRecordedAndNamedWhileItsEdgesStillLeadToTheEnd) {
  const std::string why = "click failed: #missing not found";
  runner.on_run = [&](const Dispatch& d) {
    Json state = d.state;
    std::string error;
    // The error goes out twice: inside the state, where the finish node's mapping can read
    // "_error", and as the argument of OnTaskFinished below. Tasks other than tB report an empty
    // error.
    if (d.task_id == "tB") state["_error"] = error = why;
    engine->OnTaskFinished(d.task_id, d.RunId(), state, error);
  };
  // Ending at the finish node (whose output maps the failed task's
  // "_error"), and at a path end with nothing left running.
  struct Case {
    std::string graph;
    Json output;
  } cases[] = {
      {"failing_chain", Json{{"why", why}}},
      {"two_tasks", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    const std::string root = Run(c.graph);
    // The engine and logger serve both graphs, so the newest completion is taken and its root id
    // checked against this run.
    const Json done = Completions().back();
    EXPECT_EQ(done["rootRunId"], root);
    // The run reached its end, so it stays "completed" with its output,
    // and names the node that failed.
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["output"], c.output);
    ASSERT_EQ(done["failedNodes"].size(), 1u);
    EXPECT_EQ(utils::SortedKeys(done["failedNodes"][0]),
              utils::SortedKeys(Json{{"nodeId", "B"}, {"taskId", "tB"}, {"error", why}}));
    EXPECT_EQ(done["error"], "node B (task tB) failed: " + why);
    EXPECT_EQ(Statuses("B").back(), "B:error");

    const LogCall fin = logger.Calls("FinishWorkflow").back();
    EXPECT_EQ(fin.status, "completed");
    EXPECT_EQ(fin.error, "node B (task tB) failed: " + why);
    std::map<std::string, LogCall> node_ends;  // by the task's run id
    for (const auto& call : logger.Calls("FinishNode")) node_ends[call.id] = call;
    for (const auto& d : runner.Dispatches()) {
      // Dispatches of the earlier graph are still in the list and belong to another root run.
      if (d.state["rootRunId"] != root) continue;
      const LogCall& end = node_ends[d.RunId()];
      // Status and error are compared as one text; "success " with its trailing blank stands for a
      // success with an empty error.
      EXPECT_EQ(end.status + " " + end.error, d.task_id == "tB" ? "error " + why : "success ") << d.task_id;
      // The node's row names the failure as the run's error does.
      const Json said =
          d.task_id == "tB"
              ? model::ToJson({model::Sentence{
                    "taskFailed", {{"node", ""}, {"nodeId", "B"}, {"task", ""}, {"taskId", "tB"}, {"error", why}}}})
              : Json::array();
      EXPECT_EQ(end.sentences, said) << d.task_id;
    }
  }
  // A node status of the failure carries its error for the canvas.
  bool said = false;
  // These events cover both graphs, and one that matches in node, status and error is enough.
  for (const auto& e : Events("workflow:node_status"))
    said |= e.payload["nodeId"] == "B" && e.payload["status"] == "error" && e.payload["error"] == why;
  EXPECT_TRUE(said);
}

// The text for callers that read text; the sentence, with the same names
// as values, for pages that say it in their own language.
TEST_F(EngineTest, AFailedTaskIsNamedByItsNodesTitleAndItsTasksName) {
  runner.on_run = [&](const Dispatch& d) {
    engine->OnTaskFinished(d.task_id, d.RunId(), d.state, d.task_id == "tB" ? "no element matches #buy" : "");
  };
  struct Case {
    std::string label, title, error;
  };
  // A missing label or title is replaced by the id in the text: no label gives "B", no title gives
  // (task "tB"). With both missing the short form is used, which names the ids once and has no
  // bracketed tail.
  const Case cases[] = {
      {"Click buy", "Buy the shoes",
       R"("Click buy" (task "Buy the shoes") failed: no element matches #buy [node B, task tB])"},
      {"", "Buy the shoes", R"("B" (task "Buy the shoes") failed: no element matches #buy [node B, task tB])"},
      {"Click buy", "", R"("Click buy" (task "tB") failed: no element matches #buy [node B, task tB])"},
      {"", "", "node B (task tB) failed: no element matches #buy"},
  };
  for (const auto& c : cases) {
    // The workflow is loaded anew for each case, so a label set for one case can't carry over to
    // the next.
    db::Workflow wf = LoadWorkflow("two_tasks");
    for (auto& n : wf.nodes)
      if (n.id == "B") n.data.label = c.label;
    provider.Put(wf);
    runner.titles["tB"] = c.title;
    ASSERT_TRUE(engine->RunWorkflow(wf.workflow_id, {}));
    engine->WaitIdle();
    EXPECT_EQ(Completions().back()["error"], c.error);
    EXPECT_EQ(logger.Calls("FinishWorkflow").back().error, c.error);
    // The sentence keeps an empty label or title as it is; falling back to the ids is done only in
    // the text.
    const Json said = model::ToJson({model::Sentence{"taskFailed",
                                                     {{"node", c.label},
                                                      {"task", c.title},
                                                      {"nodeId", "B"},
                                                      {"taskId", "tB"},
                                                      {"error", "no element matches #buy"}}}});
    EXPECT_EQ(Completions().back()["errorSentences"], said);
    EXPECT_EQ(logger.Calls("FinishWorkflow").back().sentences, said);
  }
}

// Both tasks of a run are taken by the same client, which gives one record, not two. The second
// run records that client again, so the limit holds per root run and not per client.
TEST_F(EngineTest, EachBrowserClientThatTakesATaskIsRecordedOncePerRun) {
  runner.client = "Fake";
  runner.on_run = [&](const Dispatch& d) { engine->OnTaskFinished(d.task_id, d.RunId(), d.state, ""); };
  const std::string first = Run("two_tasks");
  ASSERT_EQ(runner.Dispatches().size(), 2u);
  const std::string second = Run("two_tasks");
  std::vector<std::string> recorded;
  for (const auto& c : logger.Calls("RecordClient")) recorded.push_back(c.id + " " + c.last);
  EXPECT_EQ(recorded, (std::vector<std::string>{first + " Fake", second + " Fake"}));
}

// The engine looks the workflow up again when a task reports, so a deletion while tA is out shows
// only then. The run must end with that lookup's error instead of staying open.
TEST_F(EngineTest, WorkflowDeletedMidRunEndsTheRun) {
  Run("linear");
  provider.Remove("wf_linear");
  Finish(runner.Dispatches().at(0));
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["status"], "error");
  EXPECT_EQ(done[0]["error"], "failed to get workflow wf_linear: record not found");
}

// Output files need ids that are plain names; the trace sanitises its name.
TEST_F(EngineTest, UnsafeIdsWriteNoOutputFilesButATraceInsideItsFolder) {
  AutoFinish();
  const std::string root = Run("unsafe_ids");
  ASSERT_EQ(Completions().size(), 1u);
  // Not even the parent folder may be made, so the ids have to be checked before any folder is
  // created.
  EXPECT_FALSE(std::filesystem::exists(home.AppDir() / "work"));
  // The ".." is just the front of a longer file name that ends in the root id, so it names a file
  // within traces and not the folder above.
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "traces" / ("..__" + root + ".log")));
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

TEST_F(EngineTest, GraphQueries) {
  db::Workflow wf = LoadWorkflow("task_schema");
  // Node A gets its schema as a JSON string to tell apart three answers checked below: a list for
  // B, a failure for A and an empty list for C.
  wf.nodes[1].data.config_schema = Json(R"([{"keyPath":"a"}])");  // stored as text
  provider.Put(wf);
  provider.Put(LoadWorkflow("two_tasks"));

  auto start = engine->GetStartNode("wf_two");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->id, "start");
  auto next = engine->GetWorkflowStartSuccessors("wf_two");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 2u);
  EXPECT_EQ((*next)[0].id, "A");
  // This message carries no workflow id, unlike the one RunWorkflow gives for the same unknown
  // workflow.
  EXPECT_EQ(engine->GetStartNode("nope").error().What(), "failed to get workflow: record not found");

  auto schema = engine->GetNodeConfigSchema("wf_task_schema", "B");
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->size(), 2u);
  EXPECT_EQ((*schema)[0].key_path, "user.name");
  EXPECT_FALSE(engine->GetNodeConfigSchema("wf_task_schema", "A"));  // JSON text, not a list
  auto none = engine->GetNodeConfigSchema("wf_task_schema", "C");
  ASSERT_TRUE(none);
  // A node without a schema is a success with an empty list; a node that isn't in the workflow is
  // an error.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(engine->GetNodeConfigSchema("wf_task_schema", "Z").error().What(),
            "node Z not found in workflow wf_task_schema");
}

// The loop node is started directly, with ids that no earlier run registered. The unknown node
// must give a single error status and no other status before it.
TEST_F(EngineTest, LoopFromDebugWithUnknownNode) {
  provider.Put(LoadWorkflow("loop"));
  engine->ExecuteLoopNodeFromDebug("nope", "wf_loop", "root1", "run1", Json::object());
  engine->WaitIdle();
  EXPECT_EQ(Statuses("nope"), std::vector<std::string>{"nope:error"});
  EXPECT_EQ(Events("workflow:node_status").back().payload["error"], "Loop node not found");
  // Nothing of that run is left registered.
  engine->BroadcastNodeStatus("x", model::RunStatus::kRunning, "run1", "");
  EXPECT_FALSE(Events("workflow:node_status").back().payload.contains("workflowId"));
}

}  // namespace
}  // namespace enginetest
