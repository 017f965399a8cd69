// The workflow and workflow_debug groups on a real server, database, engine
// and debug manager; the engine's task nodes go to the fake runner, and the
// test ends them the way the extension's report would.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/db/database.h"
#include "core/model/run_status.h"
#include "engine/workflow_engine.h"
#include "engine/workflow_provider.h"
#include "mcp/tools/tool_args.h"
#include "mcp/tools/workflow_debug_tools.h"
#include "mcp/tools/workflow_tools.h"
#include "mcp_fixture.h"
#include "utils/fs.h"
#include "workflow/debug_manager.h"
#include "workflow/workflow_debug_service.h"
#include "workflow/workflow_log_service.h"
#include "workflow/workflow_service.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;
using utils::Json;

// start -> A (task "t-a") [-> B (task "t-b")] -> finish
Json Graph(const std::string& id, bool two_tasks = false) {
  Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                            Json{{"id", "A"}, {"type", "task"}, {"data", {{"taskId", "t-a"}}}}});
  Json edges = Json::array({Json{{"id", "e1"}, {"source", "start"}, {"target", "A"}}});
  // The node that the edge to finish leaves from. With two_tasks it moves on to B, so the chain
  // becomes start, A, B, finish; otherwise e3 joins A to finish and no e2 exists.
  std::string last = "A";
  if (two_tasks) {
    nodes.push_back(Json{{"id", "B"}, {"type", "task"}, {"data", {{"taskId", "t-b"}}}});
    edges.push_back(Json{{"id", "e2"}, {"source", "A"}, {"target", "B"}});
    last = "B";
  }
  nodes.push_back(Json{{"id", "finish"}, {"type", "finish"}, {"data", Json::object()}});
  edges.push_back(Json{{"id", "e3"}, {"source", last}, {"target", "finish"}});
  return Json{{"workflowId", id},
              {"name", "Shop prices"},
              {"description", "Reads the price list"},
              {"nodes", std::move(nodes)},
              {"edges", std::move(edges)}};
}

// Wires the debug manager, debug service, engine and workflow service together and hands them to
// the server. Engine events and workflow changes go out on the fixture's bus. Tests play two
// parts: the agent, through Wf and Dbg, and the extension, through NextRun and FinishTask, without
// which a dispatched task never ends.
class WorkflowToolsTest : public MCPServerTest {
 protected:
  void SetUp() override {
    MCPServerTest::SetUp();
    // Comes first, as the debug service and the engine are both given its plain pointer.
    manager = std::make_unique<workflow::DebugManager>();
    debugService = std::make_unique<workflow::WorkflowDebugService>(manager.get(), &runner);
    engine::EngineOptions eo;
    eo.publish = [this](std::string_view topic, Json payload) { bus.Publish(topic, std::move(payload)); };
    // These two short times keep the runs quick.
    eo.finish_pause = 1ms;
    eo.dispatch_spacing = 1ms;
    eo.trace_dir = home.path() / "traces";
    engine = std::make_unique<engine::WorkflowEngine>(runner, provider, engine::ConditionEvaluator{}, manager.get(),
                                                      &runLog, eo);
    // The debug service exists before the engine, so it is told of the engine afterwards. This
    // must happen before the server starts and a tool can ask for a debug run.
    debugService->SetEngine(engine.get());
    workflows = std::make_unique<workflow::WorkflowService>(
        dbService, [this](std::string_view topic, Json payload) { bus.Publish(topic, std::move(payload)); });

    auto services = Services();
    services.workflow_debug_service = debugService.get();
    services.workflow_service = workflows.get();
    // Bounds on how long the debug tools wait. AStepWaitIsBoundedWhateverTheAgentAsks relies on
    // step_max, and a longer timeout asked for in any test here is cut to it.
    services.workflow_debug_times.start = 2s;
    services.workflow_debug_times.step_max = 2s;
    StartServer(Deps(services));
  }
  void TearDown() override {
    // A test may end with a run still open, waiting at a breakpoint or for a task nobody finishes.
    // Sessions are therefore stopped before waiting for the engine to go idle, and the bus is
    // drained after that, since the engine publishes to it.
    manager->StopAll();
    engine->WaitIdle();
    bus.WaitIdle();
    // The server goes before the engine and the services whose pointers it was given, and the
    // engine goes before the base class takes down the fixture's own parts, such as the runner it
    // uses.
    server.reset();
    engine.reset();
    MCPServerTest::TearDown();
  }

  Json Wf(const std::string& tool, const Json& args) { return Call("workflow", tool, args); }
  Json Dbg(const std::string& tool, const Json& args) { return Call("workflow_debug", tool, args); }
  // Text that is not JSON fails the test but gives a null value back, so the caller's own checks
  // still run and report. Use it on answers that are meant to be JSON; most refusals are plain
  // text.
  static Json Parsed(const Json& result) {
    auto j = utils::ParseJson(Text(result));
    EXPECT_TRUE(j.has_value()) << Text(result);
    return j ? *j : Json();
  }
  // The place where the event log of a workflow is expected; tests also write files here
  // themselves to control what the events tool reads.
  std::filesystem::path EventsFile(const std::string& id) const {
    return home.AppDir() / "work" / "data" / id / "run" / "debug_events.jsonl";
  }
  // A missing file gives no lines. Text after the last line feed is left out, as it may still be
  // being written, and a line that does not parse is dropped, so the result can be shorter than
  // the file's line count.
  std::vector<Json> EventLines(const std::string& id) const {
    std::vector<Json> out;
    std::string text = utils::ReadFile(EventsFile(id)).value_or("");
    for (size_t p = 0, nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
      if (auto j = utils::ParseJson(std::string_view(text).substr(p, nl - p))) out.push_back(*j);
    return out;
  }
  // The fake runner's newest task dispatch for `task`, waited for.
  std::optional<FakeRunner::Run> NextRun(size_t after) {
    // Takes the run at index `after`, not the last one. With RunCount() taken before the dispatch,
    // say 3, it waits for a fourth run and returns runs[3]. Gives nullopt when none comes in time.
    // The copy is made under the runner's lock, as the engine may add runs meanwhile.
    std::optional<FakeRunner::Run> found;
    Eventually([&] {
      std::lock_guard lock(runner.mu);
      if (runner.runs.size() > after) found = runner.runs[after];
      return found.has_value();
    });
    return found;
  }
  // Read this before the call that dispatches a task. Read afterwards, it may count the new run
  // already, and NextRun would then wait for one more.
  size_t RunCount() {
    std::lock_guard lock(runner.mu);
    return runner.runs.size();
  }
  // What the extension's completion report does.
  void FinishTask(const FakeRunner::Run& run, Json state = Json::object()) {
    // The run id is taken from the state the engine gave the runner, so the report reaches the run
    // that dispatched the task even when several runs use the same task.
    engine->OnTaskFinished(run.task_id, run.state.value("runId", ""), std::move(state));
  }

  // Members are destroyed in reverse order, so the manager declared first outlives the debug
  // service and the engine that point to it, and provider and runLog outlive the engine.
  std::unique_ptr<workflow::DebugManager> manager;
  std::unique_ptr<workflow::WorkflowDebugService> debugService;
  engine::DBWorkflowProvider provider;
  workflow::WorkflowLogService runLog;
  std::unique_ptr<engine::WorkflowEngine> engine;
  std::unique_ptr<workflow::WorkflowService> workflows;
};

std::vector<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Checks which tools each target lists and in which order. Later checks pick tools by position, so
// adding or moving a tool means changing the indexes here too.
TEST_F(WorkflowToolsTest, GroupsSitOnTheirTargetsInOrder) {
  const std::vector<std::string> wf = {"workflow_run",           "workflow_get",        "workflow_search",
                                       "workflow_save",          "workflow_create",     "workflow_delete",
                                       "workflow_market_search", "workflow_market_get", "workflow_market_run",
                                       "workflow_run_result",    "workflow_share"};
  const std::vector<std::string> dbg = {"workflow_debug_run",
                                        "workflow_debug_run_resume",
                                        "workflow_debug_step",
                                        "workflow_debug_step_over",
                                        "workflow_debug_stop",
                                        "workflow_debug_pause",
                                        "workflow_debug_update_breakpoints",
                                        "workflow_debug_get_session",
                                        "workflow_debug_get_events",
                                        "workflow_backup",
                                        "workflow_restore"};
  EXPECT_EQ(Names(server->SSETools("workflow")), wf);
  EXPECT_EQ(Names(server->SSETools("workflow_debug")), dbg);
  auto all = Names(server->SSETools(""));
  // 11 workflow tools and 11 debug tools make the last 22 of the whole-server list, workflow
  // first. What stands before them is not checked here.
  std::vector<std::string> tail(all.end() - 22, all.end());
  std::vector<std::string> both = wf;
  both.insert(both.end(), dbg.begin(), dbg.end());
  EXPECT_EQ(tail, both);

  Json listed = Rpc("/http/workflow_debug", "tools/list")["result"]["tools"];
  ASSERT_EQ(listed.size(), 11u);
  // Index 8 is workflow_debug_get_events. Its since_line is declared a string although the tool
  // also takes numbers, as EventsReadCompleteLinesFromTheAskedLine shows.
  const Json& events = listed[8];
  EXPECT_EQ(events["inputSchema"]["properties"]["since_line"]["type"], "string");
  EXPECT_EQ(events["inputSchema"]["required"], Json::array({"workflow_id"}));
  EXPECT_NE(events["description"].get<std::string>().find("**Use this ONLY when MCP Sampling is unavailable.**"),
            std::string::npos);
  // Index 10 is workflow_share, the last of its group.
  EXPECT_EQ(Rpc("/http/workflow", "tools/list")["result"]["tools"][10]["inputSchema"]["required"],
            Json::array({"workflow_id", "status"}));
  // Kept in a variable because a range-for straight over the call would, before C++23, walk into a
  // temporary already destroyed.
  const Json task_tools = Rpc("/mcp", "tools/list")["result"]["tools"];
  for (const auto& t : task_tools) EXPECT_FALSE(t["name"].get<std::string>().starts_with("workflow")) << t["name"];
}

// Follows two workflows, one created by name and one saved as a document, through reading,
// searching and deleting.
TEST_F(WorkflowToolsTest, LocalToolsStoreReadSearchAndDelete) {
  Json created = Wf("workflow_create", {{"name", "Empty one"}});
  const std::string id = Text(created);
  EXPECT_FALSE(IsError(created));
  EXPECT_EQ(id.size(), 6u) << id;

  Json saved = Wf("workflow_save", {{"workflow_json", utils::DumpJson(Graph("wf-shop"))}});
  EXPECT_EQ(Text(saved), "Workflow wf-shop saved successfully");
  Json got = Wf("workflow_get", {{"workflow_id", "wf-shop"}});
  ASSERT_FALSE(IsError(got)) << Text(got);
  EXPECT_EQ(Text(got).find('\n'), std::string::npos);  // compact
  Json doc = Parsed(got);
  // Keys are collected in the order of the document, so both the fields and their order are
  // pinned. The graph saved above has five of them; the other five must be filled in by saving or
  // reading.
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"workflowId", "name", "description", "remoteWorkflowId", "shareLink",
                                            "cronExpression", "nodes", "edges", "entryTaskId", "categoryId"}));

  // A keyword matches name or description without regard to case: "PRICE LIST" finds "Reads the
  // price list" and "empty" finds "Empty one". Arguments that are no object, or a keyword that is
  // no string, filter nothing.
  struct Case {
    Json args;
    Json ids;  // null: "workflows" is null
  } cases[] = {
      {Json::object(), {"wf-shop", id}},          {"not an object", {"wf-shop", id}},
      {{{"keyword", "PRICE LIST"}}, {"wf-shop"}}, {{{"keyword", "empty"}}, {id}},
      {{{"keyword", 7}}, {"wf-shop", id}},        {{{"keyword", "nothing like it"}}, nullptr},
  };
  for (const auto& c : cases) {
    Json page = Parsed(Wf("workflow_search", c.args));
    // Null and an empty array are kept apart, as a search without a match must answer null for
    // "workflows".
    Json ids = page["workflows"].is_null() ? Json() : Json::array();
    for (const auto& w : page["workflows"].is_null() ? Json::array() : page["workflows"])
      ids.push_back(w["workflowId"]);
    if (c.ids.is_null())
      EXPECT_TRUE(ids.is_null()) << c.args.dump();
    else {
      // Compared as sets, so the order of the results is left open.
      std::set<std::string> want(c.ids.begin(), c.ids.end()), have(ids.begin(), ids.end());
      EXPECT_EQ(have, want) << c.args.dump();
    }
    // The total must be 0 when the list is null.
    EXPECT_EQ(page["total"], ids.is_null() ? 0 : ids.size()) << c.args.dump();
  }

  EXPECT_EQ(Text(Wf("workflow_delete", {{"workflow_id", "wf-shop"}})), "Workflow wf-shop deleted successfully");
  // Deleting an id that was never stored is answered as a success, with the same text as a real
  // deletion.
  EXPECT_EQ(Text(Wf("workflow_delete", {{"workflow_id", "never-was"}})), "Workflow never-was deleted successfully");
  Json gone = Wf("workflow_get", {{"workflow_id", "wf-shop"}});
  EXPECT_TRUE(IsError(gone));
  EXPECT_TRUE(Text(gone).starts_with("Failed to get workflow: ")) << Text(gone);
}

TEST_F(WorkflowToolsTest, BadInputAnswersTheToolsOwnTexts) {
  // Has to exist, so that the cases naming wf-1 fail on the argument under test and not because
  // the workflow is unknown.
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(Graph("wf-1"))));
  struct Case {
    const char* group;
    const char* tool;
    Json args;
    std::string text;  // ends with "…": a prefix
  } cases[] = {
      {"workflow", "workflow_run", {{"workflow_id", ""}}, "workflow_id is required and must be a non-empty string"},
      {"workflow",
       "workflow_run",
       {{"workflow_id", "wf-1"}, {"inputs", "[1,2]"}},
       "Invalid inputs JSON: expected an object, found array"},
      {"workflow", "workflow_run", {{"workflow_id", "nope"}}, "Failed to run workflow: …"},
      {"workflow",
       "workflow_run_result",
       {{"workflow_id", "wf-1"}},
       "run_id is required and must be a non-empty string"},
      {"workflow", "workflow_get", {{"workflow_id", 3}}, "workflow_id is required"},
      {"workflow", "workflow_save", {{"workflow_json", ""}}, "workflow_json is required"},
      {"workflow", "workflow_save", {{"workflow_json", "{"}}, "Invalid workflow JSON: …"},
      {"workflow",
       "workflow_save",
       {{"workflow_json", R"({"workflowId":5})"}},
       "Invalid workflow JSON: workflowId: expected a string, found number 5"},
      {"workflow",
       "workflow_save",
       {{"workflow_json", R"({"name":"x"})"}},
       "workflow_json must contain a workflowId field"},
      {"workflow",
       "workflow_save",
       {{"workflow_json", R"({"workflowId":"w","nodes":"x"})"}},
       "Failed to save workflow: …"},
      {"workflow", "workflow_create", {{"name", nullptr}}, "name is required"},
      {"workflow", "workflow_delete", Json::object(), "workflow_id is required"},
      {"workflow", "workflow_market_search", Json::object(), "TaskRemoteService is not initialized"},
      {"workflow_debug",
       "workflow_debug_run",
       {{"workflow_id", "wf-1"}, {"breakpoints", "[1]"}},
       "Invalid breakpoints JSON: [0]: expected a node id string, found number 1"},
      {"workflow_debug",
       "workflow_debug_run",
       {{"workflow_id", "wf-1"}, {"inputs", 5}},
       "inputs must be a JSON object or JSON string"},
      {"workflow_debug",
       "workflow_debug_run",
       {{"workflow_id", "wf-1"}, {"inputs", "[1]"}},
       "inputs must be valid JSON object: expected an object, found array"},
      {"workflow_debug",
       "workflow_debug_run",
       {{"workflow_id", "wf-1"}, {"inputs", "null"}},
       "inputs must be a JSON object"},
      {"workflow_debug",
       "workflow_debug_run",
       {{"workflow_id", "../wf-1"}},
       "Failed to start debug: invalid workflow id: ../wf-1"},
      {"workflow_debug",
       "workflow_debug_run",
       {{"workflow_id", "nope"}},
       "Failed to start debug: Failed to start workflow: …"},
      {"workflow_debug", "workflow_debug_run_resume", Json::object(), "session_id is required"},
      {"workflow_debug",
       "workflow_debug_run_resume",
       {{"session_id", "s"}},
       "Failed to resume debug session: Session not found"},
      {"workflow_debug",
       "workflow_debug_step",
       {{"session_id", "s"}},
       "Failed to step debug session: Session not found"},
      {"workflow_debug",
       "workflow_debug_step_over",
       {{"session_id", "s"}},
       "Failed to step over debug session: Session not found"},
      {"workflow_debug",
       "workflow_debug_stop",
       {{"session_id", "s"}},
       "Failed to stop debug session: Session not found"},
      {"workflow_debug",
       "workflow_debug_pause",
       {{"session_id", "s"}},
       "Failed to pause debug session: Session not found"},
      {"workflow_debug",
       "workflow_debug_update_breakpoints",
       {{"session_id", "s"}, {"breakpoints", Json::array({"A"})}},
       "breakpoints is required"},
      {"workflow_debug",
       "workflow_debug_update_breakpoints",
       {{"session_id", "s"}, {"breakpoints", "[\"A\"]"}},
       "Failed to update breakpoints: Session not found"},
      {"workflow_debug",
       "workflow_debug_get_session",
       {{"workflow_id", "wf-none"}},
       "No active or recent debug session found for this workflow"},
      {"workflow_debug", "workflow_debug_get_events", {{"workflow_id", ".."}}, "invalid workflow id: .."},
      {"workflow_debug", "workflow_backup", {{"workflow_id", "nope"}}, "Failed to backup workflow: …"},
      {"workflow_debug",
       "workflow_backup",
       {{"workflow_id", "a/b"}},
       "Failed to backup workflow: invalid workflow id: a/b"},
      {"workflow_debug", "workflow_restore", {{"workflow_id", "wf-1"}}, "filename is required"},
  };
  // Each case must come back as an error result with the text given, compared in full unless it
  // ends with the ellipsis.
  for (const auto& c : cases) {
    Json r = Call(c.group, c.tool, c.args);
    EXPECT_TRUE(IsError(r)) << c.tool << " " << c.args.dump();
    std::string want = c.text;
    if (want.ends_with("…")) {
      // The ellipsis takes more than one byte in UTF-8, so its whole length is cut off, not a
      // single char.
      want.resize(want.size() - std::string("…").size());
      // The answer must also be longer than the prefix: some detail has to follow it.
      EXPECT_TRUE(Text(r).starts_with(want) && Text(r).size() > want.size()) << c.tool << ": " << Text(r);
    } else {
      EXPECT_EQ(Text(r), want) << c.tool << " " << c.args.dump();
    }
  }
  // Arguments that are not an object (the SSE servers pass them as sent).
  struct Capture : mcp::ToolRegistrar {
    // Collects the handlers in place of a server, so they can be called with arguments the HTTP
    // path might change on the way.
    std::vector<std::pair<std::string, mcp::ToolHandler>> tools;
    void AddTool(mcp::Tool t, mcp::ToolHandler h) override { tools.emplace_back(t.name, std::move(h)); }
  } capture;
  for (const auto& group : mcp::BuiltinToolGroups(Services()))
    if (group.key.starts_with("workflow")) mcp::AddTools(capture, group.rows(server->Log()));
  // Two groups of 11. Without this check an empty capture would let the loop below pass without
  // testing anything.
  ASSERT_EQ(capture.tools.size(), 22u);
  for (const auto& [name, handler] : capture.tools) {
    // workflow_search takes any arguments as an unfiltered search, and workflow_market_search
    // answers first that its remote service is missing, so the common text is not expected from
    // every tool.
    if (name == "workflow_search" || name.starts_with("workflow_market") || name == "workflow_share") continue;
    auto r = handler(mcp::CallContext{}, mcp::CallToolRequest{name, Json::array({1})});
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->is_error) << name;
    EXPECT_EQ(r->text, "Arguments must be a JSON object") << name;
  }

  // The failed start leaves no coordinator session behind.
  EXPECT_FALSE(coordinator->GetTaskStatusSnapshot("nope").value_or(mcp::TaskStatusSnapshot{}).session_active);
}

TEST_F(WorkflowToolsTest, RunResultBucketsNodeRowsByStatus) {
  // Binds the arguments to the statement's question marks in order. ASSERT needs a function
  // returning void, which this lambda is; a failure leaves the lambda, not the test.
  auto exec = [](const char* sql, auto... args) {
    ASSERT_TRUE(db::Run([&](db::Conn& c) -> utils::Result<void> {
      c.Exec(sql, args...);
      return {};
    }));
  };
  // Five values follow: run id, status, error, last node id and output. The workflow is 'wf' for
  // every run.
  const char* run_row =
      "INSERT INTO workflow_executions (run_id, workflow_id, status, start_time, error, last_node_id, output_data) "
      "VALUES (?, 'wf', ?, '2024-05-01 10:00:00+00:00', ?, ?, ?)";
  // Mind the two ids: run_id is the node's own, such as n1, and workflow_run_id is the run it
  // belongs to. Swapped, the rows would belong to no run asked for below.
  const char* node_row =
      "INSERT INTO workflow_node_executions (run_id, workflow_run_id, node_id, task_id, status, start_time, error) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  // One run with five nodes of different status, to show which list each falls into.
  exec(run_row, "r-run", "running", "", "", "");
  exec(node_row, "n1", "r-run", "start", "", "success", "2024-05-01 10:00:01+00:00", "");
  exec(node_row, "n2", "r-run", "A", "t-a", "Completed", "2024-05-01 10:00:02+00:00", "");
  exec(node_row, "n3", "r-run", "B", "t-b", "queued", "2024-05-01 10:00:03+00:00", "");
  exec(node_row, "n4", "r-run", "C", "", "skipped", "2024-05-01 10:00:04+00:00", "");
  exec(node_row, "n5", "r-run", "D", "t-d", "error", "2024-05-01 10:00:05+00:00", "boom");
  // Output that does not parse as JSON must come back as the plain text.
  exec(run_row, "r-ok", "Completed", "", "finish", "not json");
  // The same column holding an object must come back as an object.
  exec(run_row, "r-obj", "completed", "", "finish", R"({"b":1,"a":2})");
  // Has an output stored, which the answer must leave out because the run was terminated.
  exec(run_row, "r-bad", "terminated", "Task terminated by user", "A", R"({"a":1})");
  exec(run_row, "r-went-on", "completed", "node B (task t-b) failed: click failed", "finish",
       R"({"why":"click failed"})");
  exec(node_row, "m1", "r-went-on", "A", "t-a", "success", "2024-05-01 10:00:01+00:00", "");
  exec(node_row, "m2", "r-went-on", "B", "t-b", "error", "2024-05-01 10:00:02+00:00", "click failed");

  // A run id without a row is answered as pending, not as an error, as the agent may ask before
  // the run is recorded.
  Json pending = Parsed(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "other"}}));
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["finished"], false);

  Json running = Parsed(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "r-run"}}));
  EXPECT_EQ(running["finished"], false);
  // The total counts every row of the run. The three lists hold one node each: start, B and D.
  // Nodes A ("Completed") and C ("skipped") appear in the total alone.
  EXPECT_EQ(running["total_nodes"], 5);
  // An entry has a taskId just when the row names a task; start has none.
  EXPECT_EQ(running["completed_nodes"], Json::array({Json{{"nodeId", "start"}, {"status", "success"}}}));
  EXPECT_EQ(running["running_nodes"], Json::array({Json{{"nodeId", "B"}, {"status", "queued"}, {"taskId", "t-b"}}}));
  EXPECT_EQ(running["error_nodes"],
            Json::array({Json{{"error", "boom"}, {"nodeId", "D"}, {"status", "error"}, {"taskId", "t-d"}}}));
  // The three counts are the sizes of the lists above, so they need not add up to the total of 5.
  EXPECT_EQ(running["message"],
            "Workflow is still running. 1 nodes completed, 1 nodes running, 1 nodes failed. Please call "
            "workflow_run_result again after 5 seconds.");

  // The status is recognised whatever its case, yet is told as it was stored.
  Json ok = Parsed(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "r-ok"}}));
  EXPECT_EQ(ok["finished"], true);
  EXPECT_EQ(ok["status"], "Completed");
  EXPECT_EQ(ok["output"], "not json");
  EXPECT_EQ(ok["completed_nodes"], Json::array());
  EXPECT_EQ(ok["message"], "Workflow execution completed successfully. 0 nodes executed.");
  EXPECT_EQ(Parsed(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "r-obj"}}))["output"],
            (Json{{"a", 2}, {"b", 1}}));

  Json bad = Parsed(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "r-bad"}}));
  EXPECT_EQ(bad["finished"], true);
  EXPECT_FALSE(bad.contains("output"));
  EXPECT_EQ(bad["last_node_id"], "A");
  EXPECT_EQ(bad["message"], "Workflow execution terminated. Error: Task terminated by user");

  // Agents read these texts as they are, to the byte.
  EXPECT_EQ(Text(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "other"}})), R"({
  "finished": false,
  "message": "Workflow execution not found yet. Please retry after 5 seconds.",
  "run_id": "other",
  "status": "pending",
  "workflow_id": "wf"
})");
  // The keys stand in alphabetical order with an indent of two blanks, and empty node lists are
  // written as [] rather than left out. Changing the dump settings breaks this text.
  EXPECT_EQ(Text(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "r-bad"}})), R"({
  "completed_nodes": [],
  "error": "Task terminated by user",
  "error_nodes": [],
  "finished": true,
  "last_node_id": "A",
  "message": "Workflow execution terminated. Error: Task terminated by user",
  "run_id": "r-bad",
  "running_nodes": [],
  "status": "terminated",
  "total_nodes": 0,
  "workflow_id": "wf"
})");

  // A run that went on past a failed task to its end: its output stands,
  // and the failure is told beside it, never as a success.
  Json went_on = Parsed(Wf("workflow_run_result", {{"workflow_id", "wf"}, {"run_id", "r-went-on"}}));
  // The run's own status stays completed, so an agent has to read error and error_nodes to see the
  // failure. The message counts the failed nodes, here 1.
  EXPECT_EQ(went_on["finished"], true);
  EXPECT_EQ(went_on["status"], "completed");
  EXPECT_EQ(went_on["output"], (Json{{"why", "click failed"}}));
  EXPECT_EQ(went_on["error"], "node B (task t-b) failed: click failed");
  EXPECT_EQ(went_on["error_nodes"],
            Json::array({Json{{"error", "click failed"}, {"nodeId", "B"}, {"status", "error"}, {"taskId", "t-b"}}}));
  EXPECT_EQ(went_on["message"],
            "Workflow execution completed, but 1 of its nodes failed: node B (task t-b) failed: click failed");
}

TEST_F(WorkflowToolsTest, RunPassesInputsAndIsPolledToItsEnd) {
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(Graph("wf-run"))));
  // The object and the same object as text are passed on. The number, the blank text and the text
  // "null" start the run without inputs; unlike "[1,2]" in BadInputAnswersTheToolsOwnTexts they
  // are not refused.
  const Json inputs[] = {Json{{"q", "shoes"}}, Json("{\"q\":\"shoes\"}"), Json(5), Json("  "), Json("null")};
  for (const auto& in : inputs) {
    // Every round starts a new run of the same workflow, so the count tells this round's dispatch
    // from those before it.
    const size_t before = RunCount();
    Json r = Parsed(Wf("workflow_run", {{"workflow_id", "wf-run"}, {"inputs", in}}));
    ASSERT_EQ(r["success"], true) << r.dump();
    const std::string run_id = r["run_id"];
    auto task = NextRun(before);
    ASSERT_TRUE(task) << in.dump();
    EXPECT_EQ(task->task_id, "t-a");
    // True for the first two inputs. For the other three the task's state must have no "q", read
    // here as an empty string.
    const bool given = in.is_object() || (in.is_string() && in.get<std::string>().starts_with("{"));
    EXPECT_EQ(task->state.value("q", ""), given ? "shoes" : "") << in.dump();

    // Stands in for the extension's report; the run waits at A until it comes.
    FinishTask(*task, {{"price", 3}});
    Json done;
    // Polls as an agent would. A finished task is not yet a finished run, since the engine still
    // has to pass the finish node and record the end.
    ASSERT_TRUE(Eventually(
        [&] {
          done = Parsed(Wf("workflow_run_result", {{"workflow_id", "wf-run"}, {"run_id", run_id}}));
          return done["finished"] == true;
        },
        5s))
        << done.dump();
    EXPECT_EQ(done["status"], "completed");
    EXPECT_EQ(done["completed_nodes"].size(), 2u) << done.dump();  // start and A
  }
}

// Takes one session through a breakpoint, a step, a resume and its end, then stops a second one
// while it is paused. Later parts use `session`, `before` and `page` from earlier ones, so the
// order of the steps matters.
TEST_F(WorkflowToolsTest, DebugRunPausesStepsResumesAndStops) {
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(Graph("wf-dbg", true))));
  // The editor learns of a debug run the agent started, breakpoints as given.
  std::mutex starts_mu;
  // Filled by the bus handler, which may run on another thread, so it is read and written under
  // starts_mu.
  std::vector<Json> starts;
  bus.Subscribe("mcp:workflow_debug_start", [&](const Json& p) {
    std::lock_guard lock(starts_mu);
    starts.push_back(p);
  });
  Json started = Parsed(Dbg("workflow_debug_run", {{"workflow_id", "wf-dbg"}, {"breakpoints", R"(["A","A"])"}}));
  const std::string session = started["sessionId"];
  ASSERT_FALSE(session.empty()) << started.dump();
  // Without this the comparison could run before the handler has stored the event.
  bus.WaitIdle();
  {
    std::lock_guard lock(starts_mu);
    EXPECT_EQ(starts, std::vector<Json>{Json::parse(R"({"workflowId":"wf-dbg","breakpoints":["A","A"]})")});
  }
  ASSERT_TRUE(started.contains("runId")) << started.dump();
  EXPECT_NE(started["message"].get<std::string>().find("Sampling NOT available"), std::string::npos);

  // The debug run goes on in the background and reaches the breakpoint some time after the tool
  // has answered.
  ASSERT_TRUE(Eventually([&] { return !debugService->GetFirstPausedNodeID(session).empty(); }));
  Json view = Parsed(Dbg("workflow_debug_get_session", {{"workflow_id", "wf-dbg"}}));
  EXPECT_EQ(view["status"], "paused");
  EXPECT_EQ(view["normalizedStatus"], "paused");
  EXPECT_EQ(view["pausedNodeId"], "A");
  // The session holds each breakpoint once, although the start event above carried A twice as it
  // was given.
  EXPECT_EQ(view["breakpoints"], Json::array({"A"}));
  EXPECT_EQ(view["sessionActive"], true);
  EXPECT_EQ(view["sessionId"], session);

  // The breakpoint's "idle" announcement is in the record, once.
  // The record is written by the session's own queue, a moment later.
  Json page;
  // Counted anew at each poll, as every page starts from the first line; adding up over polls
  // would count the same events again.
  int idle = 0;
  Eventually(
      [&] {
        page = Parsed(Dbg("workflow_debug_get_events", {{"workflow_id", "wf-dbg"}, {"session_id", session}}));
        idle = 0;
        for (const auto& e : page["events"]) idle += e["stepId"] == "A" && e["status"] == "idle";
        return idle >= 2;
      },
      5s);
  EXPECT_EQ(idle, 2) << page.dump();  // one per listed breakpoint, duplicates kept

  // A step releases A; the listener hands A's end to the waiting call.
  const size_t before = RunCount();
  // The step call blocks until A has ended, so the report that ends A must come from another
  // thread. It is started first and waits for the dispatch that the step sets off.
  std::thread extension([&] {
    if (auto task = NextRun(before)) FinishTask(*task, {{"price", 3}});
  });
  // The 5 s asked for are more than step_max in this fixture, so the wait is really 2 s at most.
  // The report has to arrive within that time.
  Json stepped = Parsed(Dbg("workflow_debug_step", {{"session_id", session}, {"timeout", "5s"}}));
  extension.join();
  EXPECT_EQ(stepped["action"], "step");
  EXPECT_EQ(stepped["message"], "Step executed successfully") << stepped.dump();
  EXPECT_EQ(stepped["stepResult"]["stepId"], "A");
  EXPECT_EQ(stepped["stepResult"]["status"], "success");
  EXPECT_EQ(stepped["stepResult"]["output"]["nodeId"], "A");

  // The step stopped the run at its next node.
  ASSERT_TRUE(Eventually([&] { return debugService->GetFirstPausedNodeID(session) == "B"; }, 5s))
      << debugService->GetFirstPausedNodeID(session);
  // No node is named C, so the new list clears the breakpoint at A and adds none that can stop
  // this run. The count is of the entries given, duplicates included.
  Json bp =
      Parsed(Dbg("workflow_debug_update_breakpoints", {{"session_id", session}, {"breakpoints", R"(["C","C"])"}}));
  EXPECT_EQ(bp["count"], 2);
  EXPECT_EQ(bp["message"], "Breakpoints updated: 2 breakpoints set");
  // B's dispatch is the one after A's, hence before + 1.
  std::thread extension_b([&] {
    if (auto task = NextRun(before + 1)) FinishTask(*task);
  });
  // The page was read before the step, so asking from its last line gives what the step and the
  // resume added.
  const int64_t last = page["lastLine"];
  Json resumed = Parsed(Dbg("workflow_debug_run_resume", {{"session_id", session}}));
  // The whole answer is compared, which also shows that a resume, unlike a step, does not wait for
  // a result.
  EXPECT_EQ(
      resumed,
      (Json{{"action", "resume"}, {"message", "Debug session resumed"}, {"sessionId", session}, {"success", true}}));
  extension_b.join();
  // The session ends after the run has passed B and finish, which is later than the resume's
  // answer.
  ASSERT_TRUE(Eventually(
      [&] {
        return Parsed(Dbg("workflow_debug_get_session", {{"workflow_id", "wf-dbg"}}))["sessionActive"] == false;
      },
      5s));
  Json after = Parsed(Dbg("workflow_debug_get_session", {{"workflow_id", "wf-dbg"}}));
  EXPECT_EQ(after["status"], "completed") << after.dump();
  // Breakpoints go with the session, so the view has null here, and dataSource tells that the
  // status is the last one known and no longer live.
  EXPECT_EQ(after["breakpoints"], nullptr);
  EXPECT_EQ(after["dataSource"], "debug_coordinator/last_known");
  // The ended session's queue drains after its end is reported: the last
  // line follows shortly.
  Json tail;
  Eventually(
      [&] {
        tail = Parsed(Dbg("workflow_debug_get_events", {{"workflow_id", "wf-dbg"}, {"since_line", last}}));
        // The check for an empty list comes first, as back() needs an element. This holds for a
        // null list as well.
        return !tail["events"].empty() && tail["events"].back()["type"] == "workflow_execution_completed";
      },
      5s);
  ASSERT_FALSE(tail["events"].empty()) << tail.dump();
  EXPECT_EQ(tail["events"].back()["type"], "workflow_execution_completed") << tail.dump();
  EXPECT_EQ(tail["events"].back()["status"], "completed");

  // A second run, stopped while paused; a stopped session refuses resume.
  Json second = Parsed(Dbg("workflow_debug_run", {{"workflow_id", "wf-dbg"}, {"breakpoints", R"(["A"])"}}));
  const std::string s2 = second["sessionId"];
  ASSERT_TRUE(Eventually([&] { return !debugService->GetFirstPausedNodeID(s2).empty(); }));
  // The session is stopped while held at A. Resume and pause are then refused with different
  // texts, since one asks whether it is paused and the other whether it is stopped.
  EXPECT_EQ(Parsed(Dbg("workflow_debug_stop", {{"session_id", s2}}))["action"], "stop");
  EXPECT_EQ(Text(Dbg("workflow_debug_run_resume", {{"session_id", s2}})),
            "Failed to resume debug session: Session is not paused");
  EXPECT_EQ(Text(Dbg("workflow_debug_pause", {{"session_id", s2}})),
            "Failed to pause debug session: Session is already stopped");
}

// An agent may ask for any timeout. The wait must end at the group's own bound even for a number
// far beyond what a duration can hold.
TEST_F(WorkflowToolsTest, AStepWaitIsBoundedWhateverTheAgentAsks) {
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(Graph("wf-slow"))));
  Json started = Parsed(Dbg("workflow_debug_run", {{"workflow_id", "wf-slow"}, {"breakpoints", R"(["A"])"}}));
  const std::string session = started["sessionId"];
  ASSERT_TRUE(Eventually([&] { return !debugService->GetFirstPausedNodeID(session).empty(); }));
  // Nobody ends the task: the wait ends at the group's bound (2 s here).
  const auto t0 = std::chrono::steady_clock::now();
  // 1e300 must be cut to 2 s. The limit of 10 s below leaves room for a slow machine and still
  // shows that the wait was bounded.
  Json r = Parsed(Dbg("workflow_debug_step_over", {{"session_id", session}, {"node_id", "A"}, {"timeout", 1e300}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Running out of time is no error: the command was sent and the node goes on, so the answer says
  // so and has no stepResult.
  EXPECT_EQ(r["message"], "Step Over command sent (timeout waiting for result)");
  EXPECT_FALSE(r.contains("stepResult"));
}

TEST_F(WorkflowToolsTest, EachEngineEventIsOneLineHoweverManyTargetsCarryTheGroup) {
  // Gives the workflow a live session, which the completion event below has to end.
  coordinator->RegisterTaskSession("wf-ev", nullptr);
  // Recorded with the type task_status and the node as stepId.
  bus.Publish("workflow:node_status",
              Json{{"workflowId", "wf-ev"}, {"nodeId", "A"}, {"status", "running"}, {"runId", "r1"}});
  // A step-update that brings its own type keeps it in the record.
  bus.Publish("step-update", Json{{"workflowId", "wf-ev"},
                                  {"nodeId", "B"},
                                  {"type", "task_step_complete"},
                                  {"status", "success"},
                                  {"runId", "r2"}});
  // This payload and the next name no workflow they could be recorded for, so they must add no
  // line.
  bus.Publish("workflow:node_status", Json("not an object"));
  bus.Publish("step-update", Json{{"nodeId", "A"}, {"status", "running"}});  // no workflow
  // The status is trimmed and mapped, so " Cancelled " is recorded as terminated. It names no
  // node, which leaves stepId empty.
  bus.Publish("workflow:execution_completed",
              Json{{"workflowId", "wf-ev"}, {"status", " Cancelled "}, {"lastRunId", "r2"}});
  bus.WaitIdle();
  ASSERT_TRUE(Eventually([&] { return EventLines("wf-ev").size() >= 3; }));
  // Three lines may be there while a duplicate is still on its way; the extra wait gives it time
  // to show before the exact count.
  std::this_thread::sleep_for(100ms);
  auto lines = EventLines("wf-ev");
  ASSERT_EQ(lines.size(), 3u);
  // A set, as the order of the lines is left open. Three lines and three different entries
  // together mean that each event was written once.
  std::set<std::string> seen;
  for (const auto& l : lines)
    seen.insert(l.value("type", "") + "/" + l.value("stepId", "") + "/" + l.value("status", ""));
  EXPECT_EQ(seen, (std::set<std::string>{"task_status/A/running", "task_step_complete/B/success",
                                         "workflow_execution_completed//terminated"}));
  auto snap = coordinator->GetTaskStatusSnapshot("wf-ev");
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->session_active);  // the completion ended it
}

// Reads a prepared file from various starting lines, then checks how a long poll behaves without
// and with a live session.
TEST_F(WorkflowToolsTest, EventsReadCompleteLinesFromTheAskedLine) {
  const std::string id = "wf-read";
  std::string text;
  for (int i = 1; i <= 14; ++i)
    text +=
        utils::Format(
            R"({"type":"task_status","seq":%d,"sessionId":"%s","taskId":"wf-read","stepId":"","timestamp":"2024-05-01T10:00:00Z"})",
            i, i % 2 ? "s-odd" : "s-even") +
        "\n";
  text += "\nnot json\n";                                     // an empty piece is no line; a bad one counts
  // Has no line feed, so it counts neither as a line nor as an event.
  text += R"({"type":"task_status","seq":99,"taskId":"wf-)";  // being written
  ASSERT_TRUE(utils::MakeDirs(EventsFile(id).parent_path()));
  ASSERT_TRUE(utils::WriteFile(EventsFile(id), text));

  struct Case {
    Json since;
    Json session;
    int count;
  } cases[] = {
      {"12", nullptr, 2},    {12, nullptr, 2},   {12.7, nullptr, 2},
      {-3, nullptr, 14},     {40, nullptr, 0},   {"12", "s-odd", 1},
      {"12", "  ", 2},       {"x", "s-none", 0}, {"99999999999999999999999", nullptr, 0},
      {-1e300, nullptr, 14},
  };
  for (const auto& c : cases) {
    Json args = {{"workflow_id", id}, {"since_line", c.since}};
    if (!c.session.is_null()) args["session_id"] = c.session;
    Json page = Parsed(Dbg("workflow_debug_get_events", args));
    EXPECT_EQ(page["count"], c.count) << args.dump();
    // 14 events and the bad line make 15, whatever was asked for. An agent passing this number
    // back will not read the bad line again.
    EXPECT_EQ(page["lastLine"], 15) << args.dump();
    // A blank session id is no filter, as the case with two blanks shows.
    const bool filtered = c.session.is_string() && !mcp::IsBlank(c.session.get<std::string>());
    if (c.count == 0) {
      // An empty page has null events without a session filter and an empty array with one.
      EXPECT_EQ(page["events"].is_null(), !filtered) << args.dump();
    }
  }

  // A long poll with nothing new returns at once without a live session,
  // and with one returns when a line lands.
  const auto t0 = std::chrono::steady_clock::now();
  // Nobody could add a line without a live session, so the 120 s asked for are not waited.
  Parsed(Dbg("workflow_debug_get_events", {{"workflow_id", id}, {"since_line", 15}, {"wait_seconds", 120}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  const std::string live = "wf-poll";
  // With a session registered, the poll has something to wait for.
  coordinator->RegisterTaskSession(live, nullptr);
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    bus.Publish("workflow:node_status", Json{{"workflowId", live}, {"nodeId", "N"}, {"status", "success"}});
  });
  const auto t1 = std::chrono::steady_clock::now();
  // The wait may be given as text. The line is published after 300 ms, so an answer within 4 s
  // shows that the poll ended on the new line and not on its own limit of 5 s.
  Json page = Parsed(Dbg("workflow_debug_get_events", {{"workflow_id", live}, {"wait_seconds", "5"}}));
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 4s);
  EXPECT_EQ(page["count"], 1) << page.dump();
  EXPECT_EQ(page["lastLine"], 1);
  // Ends the session that was registered by hand above.
  coordinator->UnregisterTaskSession(live);
}

// A poll reads from where the previous poll of the file ended, not the
// whole file again: bytes changed in place far back are not seen (a full
// read would count the extra line they make). An unfinished last line waits
// for its line feed; a file made anew is read from its start.
TEST_F(WorkflowToolsTest, EventsPollsReadOnlyWhatWasAppended) {
  const std::string id = "wf-tail";
  // Seq starts at 0 here, so the event with seq n stands on line n + 1. The length of a line grows
  // with the digits of seq, which the last part of the test uses.
  auto line = [&](int seq) {
    return utils::Format(
               R"({"type":"task_status","seq":%d,"taskId":"%s","stepId":"s","timestamp":"2024-05-01T10:00:00Z"})", seq,
               id) +
           "\n";
  };
  auto poll = [&](int64_t since) {
    return Parsed(Dbg("workflow_debug_get_events", {{"workflow_id", id}, {"since_line", since}}));
  };
  auto seqs = [](const Json& page) {
    std::vector<int> out;
    for (const auto& e : page["events"]) out.push_back(e["seq"]);
    return out;
  };
  ASSERT_TRUE(utils::MakeDirs(EventsFile(id).parent_path()));
  constexpr int kEarly = 20000;
  std::string text;
  for (int i = 0; i < kEarly; ++i) text += line(i);
  ASSERT_TRUE(utils::WriteFile(EventsFile(id), text));
  // The first poll reads the whole file and sets the place from which the next one goes on.
  EXPECT_EQ(poll(0)["lastLine"], kEarly);

  {
    // Opened for reading and writing, so the file is changed in place and not cut to nothing; its
    // size stays the same.
    std::fstream f(EventsFile(id), std::ios::in | std::ios::out | std::ios::binary);
    // Ten bytes into the second line, the one with seq 1. The line feed put there would make a
    // full read count one line more.
    f.seekp(static_cast<std::streamoff>(line(0).size() + 10));
    f.write("\n", 1);  // line 1 would read as two
  }
  // Appends a full line with seq 20000 and the beginning of the next. The stream is a temporary,
  // so it is closed, and the bytes written, before the poll that follows.
  std::ofstream(EventsFile(id), std::ios::app) << line(kEarly) << R"({"type":"task_status","seq":)";
  Json page = poll(kEarly);
  EXPECT_EQ(seqs(page), std::vector<int>{kEarly});
  // 20001 lines: a full read would say 20002 because of the line feed put in above.
  EXPECT_EQ(page["lastLine"], kEarly + 1);
  page = poll(kEarly + 1);
  EXPECT_EQ(page["count"], 0);  // the last line is not finished
  EXPECT_EQ(page["lastLine"], kEarly + 1);
  // Completes the half line with its seq, 20001, and its line feed, after which it must be given
  // as one whole event.
  std::ofstream(EventsFile(id), std::ios::app) << kEarly + 1 << R"(,"taskId":"wf-tail"})"
                                               << "\n";
  page = poll(kEarly + 1);
  EXPECT_EQ(seqs(page), std::vector<int>{kEarly + 1});
  EXPECT_EQ(page["lastLine"], kEarly + 2);

  // Made anew with lines of other lengths: the old place means nothing.
  std::filesystem::remove(EventsFile(id));
  // Three lines are far shorter than the old file, so the place kept from the last poll lies
  // beyond the new end.
  std::string fresh;
  for (int i = 0; i < 3; ++i) fresh += line(i);
  ASSERT_TRUE(utils::WriteFile(EventsFile(id), fresh));
  EXPECT_EQ(poll(0)["lastLine"], 3);
  std::filesystem::remove(EventsFile(id));
  fresh.clear();
  for (int i = 100000; i < 100005; ++i) fresh += line(i);
  ASSERT_TRUE(utils::WriteFile(EventsFile(id), fresh));
  page = poll(3);
  EXPECT_EQ(seqs(page), (std::vector<int>{100003, 100004}));
  EXPECT_EQ(page["lastLine"], 5);
}

TEST_F(WorkflowToolsTest, BackupsRestoreFromTheirOwnFolderOnly) {
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(Graph("wf-b"))));
  // The answer of a backup is the bare file name, which workflow_restore takes back.
  Json made = Dbg("workflow_backup", {{"workflow_id", "wf-b"}});
  const std::string name = Text(made);
  ASSERT_FALSE(IsError(made)) << name;
  ASSERT_TRUE(name.ends_with(".json")) << name;
  const auto dir = home.AppDir() / "work" / "data" / "workflow" / "wf-b" / "backup";
  EXPECT_TRUE(std::filesystem::exists(dir / name));

  // Stored over the original under the same id, so the old name can come back just through the
  // restore.
  Json changed = Graph("wf-b");
  changed["name"] = "Changed";
  ASSERT_TRUE(dbService.SaveWorkflow(utils::DumpJson(changed)));
  // Cuts the five characters of ".json": a backup may be named without its extension.
  const std::string stem = name.substr(0, name.size() - 5);
  EXPECT_EQ(Text(Dbg("workflow_restore", {{"workflow_id", "wf-b"}, {"filename", stem}})),
            "Workflow restored from " + stem);
  EXPECT_EQ(dbService.GetWorkflow("wf-b")->name, "Shop prices");

  // A file outside the folder, named by a climbing path, is never read.
  ASSERT_TRUE(utils::WriteFile(home.AppDir() / "outside.json", utils::DumpJson(changed)));
  // Five steps up lead from the backup folder to the application folder, where outside.json lies,
  // so the path as given would name a real file.
  Json climbed = Dbg("workflow_restore", {{"workflow_id", "wf-b"}, {"filename", "../../../../../outside.json"}});
  EXPECT_TRUE(IsError(climbed));
  // The error names outside.json inside the backup folder: just the last part of the given path
  // was used.
  EXPECT_NE(Text(climbed).find((dir / "outside.json").string()), std::string::npos) << Text(climbed);
  EXPECT_EQ(dbService.GetWorkflow("wf-b")->name, "Shop prices");

  Json other = Graph("wf-other");
  // Lies in the right folder but holds another workflow. Restoring it is refused by comparing the
  // id in the document with the one asked for.
  ASSERT_TRUE(utils::WriteFile(dir / "foreign.json", utils::DumpJson(other)));
  EXPECT_EQ(Text(Dbg("workflow_restore", {{"workflow_id", "wf-b"}, {"filename", "foreign.json"}})),
            "Failed to restore workflow: backup workflowId mismatch: expected wf-b, got wf-other");
}

// Checks small rules as plain functions, without the fixture or a server.
TEST(WorkflowDebugRules, StatusMapsAndNumbers) {
  // An empty status with an error text counts as failed. Known words are trimmed and matched
  // without regard to case, and an unknown one without an error counts as completed.
  struct Terminal {
    const char* status;
    const char* error;
    const char* want;
  } terminal[] = {{"", "boom", "failed"},  {" Cancelled ", "", "terminated"}, {"success", "", "completed"},
                  {"error", "", "failed"}, {"stopped", "", "terminated"},     {"weird", "", "completed"}};
  for (const auto& c : terminal)
    EXPECT_EQ(model::Format(mcp::MapWorkflowTerminalStatus(mcp::ParseWorkflowEndWord(c.status), c.error)), c.want)
        << c.status;

  // Differs from the map above: as a session status "Success" means running, not completed. A word
  // that is not known comes back as it was given, with its case.
  struct Norm {
    const char* in;
    const char* want;
  } norm[] = {{"Success", "running"},    {"", "unknown"},          {"skipped", "skipped"}, {" PAUSED ", "paused"},
              {"stopped", "terminated"}, {"Odd Case", "Odd Case"}, {"failed", "failed"}};
  for (const auto& c : norm) EXPECT_EQ(mcp::NormalizeWorkflowSessionStatus(c.in), c.want) << c.in;

  // Text is read up to the first character that is no digit, so "5s" gives 5 and " -7x" gives -7.
  // Text without a number, true and null give the default of 30, and 2.9 is cut to 2. Values out
  // of range stop at the limits; the negative limit is INT64_MIN for a number but -INT64_MAX for
  // text.
  struct Int {
    Json value;
    int64_t want;
  } ints[] = {{"5s", 5},
              {" -7x", -7},
              {"abc", 30},
              {"", 30},
              {2.9, 2},
              {-1, -1},
              {true, 30},
              {nullptr, 30},
              {"99999999999999999999", INT64_MAX},
              {1e300, INT64_MAX},
              {-1e300, INT64_MIN},
              {"-99999999999999999999", -INT64_MAX}};
  for (const auto& c : ints) EXPECT_EQ(mcp::LooseInt(Json{{"n", c.value}}, "n", 30), c.want) << c.value.dump();

  // Just the C differs in case here, and ASCII letters are folded; the è is the same bytes on both
  // sides.
  EXPECT_TRUE(mcp::ContainsIgnoreCase("Crème BRÛLÉE list", "crème"));
  EXPECT_FALSE(mcp::ContainsIgnoreCase("CRÈME", "crème"));  // non-ASCII bytes compare as they are
  // A time that was never set is written as empty text.
  EXPECT_EQ(mcp::FormatDebugTimestamp(utils::Time()), "");
  // The Unix time is 10:00:00 UTC on that day. The offset of 3600 seconds moves it to
  // 11:00:00+01:00, and the 999 below the second is dropped.
  EXPECT_EQ(mcp::FormatDebugTimestamp(utils::Time::FromUnix(1714557600, 999, 3600)), "2024-05-01T11:00:00+01:00");
}

}  // namespace
}  // namespace mcptest
