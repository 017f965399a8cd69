// The workflow, workflow log, workflow debug and saved workflow run routes:
// documents stored and read back, a run carried to its end by a test
// extension client, its execution log, and debug sessions.
#include <gtest/gtest.h>

#include "routes/route_fixture.h"

namespace routetest {
namespace {

using utils::Json;

// Builds a straight line of three nodes, start to n1 to end, with a single task to run. The tests
// lean on these details: the document test counts three nodes and the debug test sets its
// breakpoint on "n1".
Json Graph(const std::string& task_id) {
  return Json{{"nodes", Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                     {{"id", "n1"}, {"type", "task"}, {"data", {{"taskId", task_id}}}},
                                     {{"id", "end"}, {"type", "finish"}, {"data", Json::object()}}})},
              {"edges", Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                                     {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
}

class WorkflowRoutes : public RouteTest {
 protected:
  // Creates a workflow through the routes and stores the graph into it.
  std::string NewWorkflow(const std::string& task_id) {
    // The checks here are EXPECT, not ASSERT, because a fatal gtest assertion can only stand in a
    // function returning void, and this one returns the id. A failed create is therefore reported,
    // but the helper goes on.
    Json env = Post(std::string(kWf) + "CreateWorkflow", {{"name", "Flow"}});
    EXPECT_EQ(env["success"], true) << env;
    const std::string id = env["data"];
    Json body = Graph(task_id);
    // The save request is flat: workflowId and name sit beside nodes and edges, so the graph
    // object doubles as the request body.
    body["workflowId"] = id;
    body["name"] = "Flow";
    env = Post(std::string(kWf) + "SaveWorkflow", body);
    EXPECT_EQ(env, Json({{"success", true}})) << env;
    return id;
  }

  // Answers the next task the extension gets as finished.
  void FinishNextTask(testsupport::WSTestClient& ext, const Json& state) {
    // ReceiveRun supplies the task message whose taskId and runId are sent back, tying the finish
    // to that very run. A missing id becomes an empty string instead of throwing.
    Json task = ReceiveRun(ext);
    // A failed ASSERT leaves only this helper; the calling test carries on to its next line.
    ASSERT_TRUE(ext.Send(utils::DumpJson(Json{{"type", "task_finish"},
                                              {"taskId", task.value("taskId", "")},
                                              {"runId", task.value("runId", "")},
                                              {"state", state}}))
                    .has_value());
  }

  // extra is appended to the URL as it stands, so it must begin with "&" and need no escaping. An
  // empty workflow_id still sends "workflowID=", which the input test uses. Status 200 is expected
  // even when the query is refused, since refusals are told in the body.
  Json Executions(const std::string& workflow_id, const std::string& extra = "") {
    Reply r = Call("GET", "/api/v1/workflow-logs/executions?workflowID=" + workflow_id + extra);
    EXPECT_EQ(r.status, 200);
    return r.Json();
  }
};

TEST_F(WorkflowRoutes, DocumentsAreStoredCopiedCategorisedAndDeleted) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  // Workflow ids are six characters long, like the runId a saved run's start answers with.
  EXPECT_EQ(id.size(), 6u);

  Json env = Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["nodes"].size(), 3u);
  EXPECT_EQ(env["data"]["shareLink"], "");

  // Null nodes store an empty graph; a text is refused before anything is
  // stored.
  env = Post(std::string(kWf) + "SaveWorkflow", {{"workflowId", id}, {"name", "Flow"}, {"nodes", "oops"}});
  EXPECT_EQ(env["success"], false);
  // rfind with position 0 matches only at the very start, so this tests for a prefix and leaves
  // the detail after it open.
  EXPECT_EQ(env["error"].get<std::string>().rfind("Invalid nodes: ", 0), 0u) << env;
  env = Post(std::string(kWf) + "SaveWorkflow", {{"workflowId", id}, {"name", "Flow"}, {"edges", {{"a", 1}}}});
  EXPECT_EQ(env["error"].get<std::string>().rfind("Invalid edges: ", 0), 0u) << env;
  // Still three nodes: neither the refused nodes nor the refused edges touched the graph saved by
  // NewWorkflow.
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}})["data"]["nodes"].size(), 3u);

  env = Post(std::string(kWf) + "CopyWorkflow", {{"workflowId", id}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string copy = env["data"];
  // The copy is a document of its own under a new id, which is why it can be deleted further down
  // while the original stays.
  EXPECT_NE(copy, id);
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", copy}})["data"]["name"], "Flow (Copy)");
  env = Post(std::string(kWf) + "CopyWorkflow", {{"workflowId", "none"}});
  EXPECT_EQ(env["error"].get<std::string>().rfind("failed to get source workflow: ", 0), 0u) << env;

  // The category is made directly in the store, so this test depends on no category route.
  auto category = categories->Create("Flows");
  ASSERT_TRUE(category);
  EXPECT_EQ(Post(std::string(kWf) + "UpdateCategory", {{"workflowId", id}, {"categoryId", category->id}}),
            Json({{"success", true}}));
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}})["data"]["categoryId"], category->id);
  // Leaving categoryId out clears the category: the next read gives JSON null, not an empty string
  // or the old id.
  Post(std::string(kWf) + "UpdateCategory", {{"workflowId", id}});
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}})["data"]["categoryId"], nullptr);

  // The list is served for GET and POST alike, and a body that is not even JSON does not disturb
  // it. The two replies are compared byte for byte, so nothing may change a workflow between the
  // calls.
  Reply get = Call("GET", std::string(kWf) + "GetAllWorkflows", "ignored");
  Reply post = Call("POST", std::string(kWf) + "GetAllWorkflows");
  EXPECT_EQ(get.body, post.body);
  // The original and its copy; the refused copy of "none" left nothing behind.
  EXPECT_EQ(get.Json()["data"].size(), 2u);

  // An empty backupId is accepted, and the answer carries the name of the backup made, which the
  // restore below passes back unchanged.
  env = Post(std::string(kWf) + "BackupWorkflow", {{"workflowId", id}, {"backupId", ""}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string backup = env["data"];
  EXPECT_EQ(backup.substr(backup.size() - 5), ".json");
  EXPECT_EQ(Post(std::string(kWf) + "RestoreWorkflow", {{"workflowId", id}, {"backupId", backup}}),
            Json({{"success", true}}));

  EXPECT_EQ(Post(std::string(kWf) + "DeleteWorkflow", {{"workflowId", copy}}), Json({{"success", true}}));
  // Deleting an id that does not exist succeeds too, so a repeated delete is no error here. Saved
  // runs behave otherwise: their second delete fails.
  EXPECT_EQ(Post(std::string(kWf) + "DeleteWorkflow", {{"workflowId", "nothing"}}), Json({{"success", true}}));
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", copy}})["success"], false);

  // For each of these operations a wrong method gives 405, OPTIONS gives 204, and a cut-off JSON
  // body gives the common refusal. That refusal is compared as raw text, which also pins the
  // member order and the closing newline that parsed JSON would hide.
  for (const std::string op : {"RunWorkflow", "SaveWorkflow", "GetWorkflow", "CreateWorkflow", "UpdateCategory"}) {
    EXPECT_EQ(Call("PUT", std::string(kWf) + op).status, 405) << op;
    EXPECT_EQ(Call("OPTIONS", std::string(kWf) + op).status, 204) << op;
    EXPECT_EQ(Call("POST", std::string(kWf) + op, "[").body,
              "{\"success\":false,\"error\":\"Invalid request body\"}\n");
  }
}

TEST_F(WorkflowRoutes, ARunGoesToTheExtensionAndEndsInTheLog) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  // The extension is connected before the run starts, so there is a client to hand the task to.
  auto ext = DialExtension("work");

  Json env = Post(std::string(kWf) + "RunWorkflow", {{"workflowId", id}});
  // The answer carries no run id, so the run has to be found through the execution log by its
  // workflow.
  EXPECT_EQ(env, Json({{"success", true}}));
  FinishNextTask(*ext, {{"out", 1}});

  Json log;
  // The run ends some time after the finish message is sent, hence the polling. log lives outside
  // the lambda so the last answer serves both the failure message and the checks below. The total
  // is tested first, so the row is read only once it exists.
  ASSERT_TRUE(Eventually([&] {
    log = Executions(id);
    return log["data"]["total"] == 1 && log["data"]["executions"][0]["Status"] == "completed";
  })) << log;
  // A reference into log: it holds only while log is not assigned again.
  const Json& row = log["data"]["executions"][0];
  EXPECT_EQ(row["WorkflowID"], id);
  EXPECT_TRUE(row.contains("EndTime") && row.contains("LastNodeID"));

  // The node log is keyed by the run, not by the workflow, so the RunID comes from the row just
  // found.
  Reply nodes = Call("GET", "/api/v1/workflow-logs/node-executions?runID=" + row["RunID"].get<std::string>());
  ASSERT_EQ(nodes.Json()["success"], true) << nodes.body;
  EXPECT_GE(nodes.Json()["data"].size(), 1u);

  env = Post(std::string(kWf) + "RunWorkflow", {{"workflowId", "none"}});
  EXPECT_EQ(env["success"], false);
  EXPECT_FALSE(env.value("error", "").empty());
}

TEST_F(WorkflowRoutes, ExecutionLogQueriesCheckTheirInputs) {
  // The two runs are written straight into the log store. No workflow "Wf1" is saved and no
  // extension is needed, because only the queries are under test.
  ASSERT_TRUE(workflow_logs.StartWorkflow("r1", "Wf1"));
  ASSERT_TRUE(workflow_logs.StartWorkflow("r2", "Wf1"));

  Reply r = Call("POST", "/api/v1/workflow-logs/executions?workflowID=Wf1");
  EXPECT_EQ(r.status, 405);
  // An empty workflowID counts as a missing one.
  EXPECT_EQ(Executions(""), Json({{"success", false}, {"error", "workflowID is required"}}));
  r = Call("GET", "/api/v1/workflow-logs/node-executions");
  EXPECT_EQ(r.Json(), Json({{"success", false}, {"error", "runID is required"}}));

  // rows is the number of entries expected on the returned page, not the number of runs that
  // match.
  struct Case {
    std::string query;
    size_t rows;
  };
  // With two runs stored, page 2 of size 1 holds the second run and page 3 of size 1 lies past the
  // end, giving 0 rows. Words, a negative size and a size beyond 32 bits are not refused; each
  // still returns both runs.
  const Case cases[] = {
      {"", 2},
      {"&page=word&pageSize=word", 2},
      {"&page=2&pageSize=1", 1},
      {"&page=3&pageSize=1", 0},
      {"&pageSize=-1", 2},
      {"&pageSize=99999999999", 2},
  };
  for (const auto& c : cases) {
    Json env = Executions("Wf1", c.query);
    ASSERT_EQ(env["success"], true) << c.query << env;
    // The total counts all matching runs whatever the page, so it is 2 even for the empty third
    // page.
    EXPECT_EQ(env["data"]["total"], 2) << c.query;
    const Json& rows = env["data"]["executions"];
    // An empty page may come as something other than an array, such as null, and is then counted
    // as no rows.
    EXPECT_EQ(rows.is_array() ? rows.size() : 0u, c.rows) << c.query << env;
  }
}

TEST_F(WorkflowRoutes, DebugSessionsAnswerTheServicesOwnRecord) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  auto ext = DialExtension("work");
  auto ui = DialUI();
  const std::string dbg = "/api/v1/workflowdebug/";

  // Two layers of success: the outer one says the request was handled, the inner one under data is
  // the debug service's own verdict. An unknown session is thus true outside and false inside.
  Json env = Post(dbg + "ResumeDebugSession", {{"sessionId", "nope"}, {"mode", "continue"}});
  EXPECT_EQ(env, Json({{"success", true}, {"data", {{"success", false}, {"error", "Session not found"}}}}));

  env = Post(dbg + "StartDebugSession", {{"workflowId", id}, {"breakpoints", {"n1"}}});
  ASSERT_EQ(env["data"]["success"], true) << env;
  EXPECT_FALSE(env["data"]["sessionId"].get<std::string>().empty());

  env = Post(dbg + "RunDebugWorkflow", {{"workflowId", id}, {"breakpoints", {"n1"}}, {"inputs", {{"q", 1}}}});
  ASSERT_EQ(env["data"]["success"], true) << env;
  const std::string session = env["data"]["sessionId"];
  session_ids.push_back(session);

  // The run holds at n1, as the UI is told, until it is resumed; then the
  // task reaches the extension and the run ends.
  auto hit = ui->ReceiveType("BREAKPOINT_HIT");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["sessionId"], session);
  EXPECT_EQ((*hit)["payload"]["nodeId"], "n1");
  // Silence for 200 ms shows the task was not sent while the run is held. Without this check, a
  // breakpoint that is announced but does not hold would go unnoticed.
  EXPECT_FALSE(ext->Receive(std::chrono::milliseconds(200)));
  // The breakpoints are emptied while the run is still held, so the resume below goes on with none
  // set.
  EXPECT_EQ(Post(dbg + "UpdateBreakpoints", {{"sessionId", session}, {"breakpoints", Json::array()}})["data"],
            Json({{"success", true}}));
  EXPECT_EQ(Post(dbg + "ResumeDebugSession", {{"sessionId", session}, {"mode", "continue"}})["data"],
            Json({{"success", true}}));
  FinishNextTask(*ext, Json::object());
  Json log;
  // A total of 1 also shows that the session opened by StartDebugSession alone added no execution;
  // only RunDebugWorkflow did.
  EXPECT_TRUE(Eventually([&] {
    log = Executions(id);
    return log["data"]["total"] == 1 && log["data"]["executions"][0]["Status"] == "completed";
  })) << log;

  EXPECT_EQ(Post(dbg + "StopDebugSession", {{"sessionId", session}})["success"], true);
  // For an unknown run only the shape of the inner record is checked; whether it reports success
  // is left open.
  env = Post(dbg + "StopWorkflowRun", {{"rootRunId", "unknown"}});
  EXPECT_EQ(env["success"], true);
  EXPECT_TRUE(env["data"].contains("success"));
  EXPECT_EQ(Call("GET", dbg + "PauseDebugSession").status, 405);
  // This body is valid JSON with a number where a string belongs, and it gets the same refusal as
  // malformed JSON.
  EXPECT_EQ(Call("POST", dbg + "PauseDebugSession", "{\"sessionId\":1}").Json()["error"], "Invalid request body");
}

TEST_F(WorkflowRoutes, SavedRunsAreManagedAndStarted) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  auto ext = DialExtension("work");
  const std::string wr = "/api/v1/workflowrun/";

  EXPECT_EQ(Post(wr + "Create", {{"title", "t"}}), Json({{"success", false}, {"error", "workflowId is required"}}));
  // runConfig has to be a string that contains JSON. An object is refused here, while the same
  // values as text are accepted by the next Create.
  EXPECT_EQ(Post(wr + "Create", {{"workflowId", id}, {"runConfig", {{"q", 1}}}})["error"], "Invalid request body");

  Json env = Post(wr + "Create", {{"title", "Nightly"}, {"workflowId", id}, {"runConfig", "{\"q\":1}"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["WorkflowID"], id);
  // The numeric ID names the saved run itself; the runId returned by Run further down is a string
  // naming one start of it.
  const int64_t run_id = env["data"]["ID"];

  EXPECT_EQ(Call("GET", wr + "GetAll").Json()["data"].size(), 1u);
  // Get reads its id from a posted body, so the GET method is refused, unlike for GetAll.
  EXPECT_EQ(Call("GET", wr + "Get").status, 405);
  env = Post(wr + "Get", {{"id", run_id}});
  EXPECT_EQ(env["data"]["title"], "Nightly") << env;

  EXPECT_EQ(Post(wr + "Update", {{"id", run_id}, {"title", "Daily"}, {"runConfig", "{}"}}),
            Json({{"success", true}, {"data", {{"success", true}}}}));
  env = Post(wr + "Run", {{"id", run_id}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["runId"].get<std::string>().size(), 6u);
  FinishNextTask(*ext, Json::object());

  // There is no wait for the run to end, because only the number of history rows is checked and
  // not their status.
  env = Post(wr + "GetRunLogs", {{"workflowRunId", run_id}});
  ASSERT_EQ(env["data"].size(), 1u) << env;
  EXPECT_EQ(Post(wr + "Run", nullptr)["success"], false) << "id 0 names no saved run";
  EXPECT_EQ(Post(wr + "Delete", {{"id", run_id}}), Json({{"success", true}, {"data", {{"success", true}}}}));
  EXPECT_EQ(Post(wr + "Delete", {{"id", run_id}})["success"], false);
}

// Two browser profiles: each start runs its tasks in the profile it names
// (whatever the case of the name), a saved run names that profile in its
// history, and a saved run whose profile is not connected is refused and
// kept as a failed start.
TEST_F(WorkflowRoutes, TasksRunInTheProfileTheRunNames) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  auto shop = DialExtension("Shop");
  auto fake = DialExtension("Fake");
  const std::string wr = "/api/v1/workflowrun/";
  // The profile's extension gets the task, with the picked name; the other gets none.
  auto runs_on = [&](testsupport::WSTestClient& picked, testsupport::WSTestClient& other, const std::string& name) {
    // The lambda returns void so that ASSERT can be used in it. The finish is sent before the
    // other profile is checked, so the run can move on meanwhile.
    Json task = ReceiveRun(picked);
    EXPECT_EQ(task.value("pluginName", ""), name) << task;
    ASSERT_TRUE(picked
                    .Send(utils::DumpJson(Json{{"type", "task_finish"},
                                               {"taskId", task.value("taskId", "")},
                                               {"runId", task.value("runId", "")},
                                               {"state", Json::object()}}))
                    .has_value());
    // Reads until the other profile has been quiet for 300 ms. Other messages are allowed; only
    // one containing "steps" would be a task. Reading them all also leaves that socket empty for
    // the next turn.
    while (auto text = other.Receive(std::chrono::milliseconds(300)))
      EXPECT_EQ(text->find("\"steps\""), std::string::npos) << name << " ran on the other profile: " << *text;
  };

  // The run dialog's pick, for both profiles in turn.
  for (auto [picked, other, name] : {std::tuple{fake.get(), shop.get(), "Fake"}, {shop.get(), fake.get(), "Shop"}}) {
    // A direct run names its profile as clientName within inputs, whereas a saved run has a
    // clientName field of its own.
    Json env = Post("/api/v1/workflowdebug/RunDebugWorkflow", {{"workflowId", id}, {"inputs", {{"clientName", name}}}});
    ASSERT_EQ(env["data"]["success"], true) << env;
    session_ids.push_back(env["data"]["sessionId"]);
    runs_on(*picked, *other, name);
  }

  // A saved run's profile, also over a clientName in its run config.
  Json env = Post(
      wr + "Create",
      {{"title", "On Fake"}, {"workflowId", id}, {"clientName", "Fake"}, {"runConfig", R"({"clientName":"Shop"})"}});
  // The two names conflict on purpose: the field says Fake and the run config says Shop. The task
  // must arrive at Fake.
  ASSERT_EQ(env["success"], true) << env;
  const int64_t on_fake = env["data"]["ID"];
  env = Post(wr + "Run", {{"id", on_fake}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string root = env["data"]["runId"];
  runs_on(*fake, *shop, "Fake");
  // The history calls a good end "success", where the execution log says "completed".
  ASSERT_TRUE(Eventually([&] {
    return Post(wr + "GetRunLogs", {{"workflowRunId", on_fake}})["data"][0]["status"] == "success";
  }));
  env = Post(wr + "GetRunLogs", {{"workflowRunId", on_fake}});
  EXPECT_EQ(env["data"][0]["clientName"], "Fake") << env;
  EXPECT_EQ(env["data"][0]["runId"], root) << env;

  // A slip in the name's case still finds the profile, as profile names are
  // unique regardless of case; the history names it as it is called.
  env = Post(wr + "Create", {{"title", "On fake"}, {"workflowId", id}, {"clientName", "fake"}, {"runConfig", "{}"}});
  const int64_t on_slip = env["data"]["ID"];
  ASSERT_EQ(Post(wr + "Run", {{"id", on_slip}})["success"], true);
  // The task message carries the name as the saved run spells it, "fake", while the history row
  // checked below has the profile's own spelling, "Fake".
  runs_on(*fake, *shop, "fake");
  ASSERT_TRUE(Eventually([&] {
    return Post(wr + "GetRunLogs", {{"workflowRunId", on_slip}})["data"][0]["status"] == "success";
  }));
  EXPECT_EQ(Post(wr + "GetRunLogs", {{"workflowRunId", on_slip}})["data"][0]["clientName"], "Fake");

  // The profile is gone: nothing runs anywhere, and History says why.
  fake.reset();
  // The hub notices a closed connection only after a while. Starting before it has dropped the
  // client could still find the profile and miss the refusal.
  ASSERT_TRUE(Eventually([&] { return hub->GetClientsByName("Fake").empty(); }));
  env = Post(wr + "Run", {{"id", on_fake}});
  EXPECT_EQ(env, Json({{"success", false}, {"error", "browser 'Fake' is not connected"}}));
  while (auto text = shop->Receive(std::chrono::milliseconds(300)))
    EXPECT_EQ(text->find("\"steps\""), std::string::npos) << *text;
  env = Post(wr + "GetRunLogs", {{"workflowRunId", on_fake}});
  ASSERT_EQ(env["data"].size(), 2u) << env;
  // Row 0 is the newest start; the earlier success now sits at row 1.
  const Json& refused = env["data"][0];
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], "browser 'Fake' is not connected");
  // Besides the plain text, the failure is kept as a key with its values, so the name "Fake" can
  // be read apart from the sentence.
  EXPECT_EQ(refused["errorSentences"], Json::parse(R"([{"key": "browserNotConnected", "values": {"name": "Fake"}}])"));
  EXPECT_EQ(refused["clientName"], "Fake");
  // The refused start counts as well: one good run and one refusal make 2.
  EXPECT_EQ(Post(wr + "Get", {{"id", on_fake}})["data"]["runCount"], 2);
}

// A run that went on past a failed task ends "completed" in the execution
// log, and failed in the saved run's history, with the failure.
TEST_F(WorkflowRoutes, ASavedRunPastAFailedTaskReadsFailed) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  auto ext = DialExtension("work");
  const std::string wr = "/api/v1/workflowrun/";
  Json env = Post(wr + "Create", {{"title", "Nightly"}, {"workflowId", id}, {"runConfig", "{}"}});
  const int64_t saved = env["data"]["ID"];
  env = Post(wr + "Run", {{"id", saved}});
  ASSERT_EQ(env["success"], true) << env;
  // The task is answered by hand because FinishNextTask cannot send an error.
  Json task = ReceiveRun(*ext);
  ASSERT_TRUE(ext->Send(utils::DumpJson(Json{{"type", "task_finish"},
                                             {"taskId", task.value("taskId", "")},
                                             {"runId", task.value("runId", "")},
                                             {"state", Json::object()},
                                             {"error", "no element matches #missing"}}))
                  .has_value());
  // Waits for any end rather than for "failed", so a wrong final status shows up in the check
  // below instead of as a timeout.
  ASSERT_TRUE(Eventually([&] {
    return Post(wr + "GetRunLogs", {{"workflowRunId", saved}})["data"][0]["status"] != "running";
  }));
  env = Post(wr + "GetRunLogs", {{"workflowRunId", saved}});
  const Json& row = env["data"][0];
  EXPECT_EQ(row["status"], "failed") << env;
  EXPECT_NE(row.value("error", "").find("#missing"), std::string::npos) << env;
  EXPECT_EQ(Executions(id)["data"]["executions"][0]["Status"], "completed");
}

}  // namespace
}  // namespace routetest
