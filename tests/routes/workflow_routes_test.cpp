// The workflow, workflow log, workflow debug and saved workflow run routes:
// documents stored and read back, a run carried to its end by a test
// extension client, its execution log, and debug sessions.
#include <gtest/gtest.h>

#include "routes/route_fixture.h"

namespace routetest {
namespace {

using utils::Json;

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
    Json env = Post(std::string(kWf) + "CreateWorkflow", {{"name", "Flow"}});
    EXPECT_EQ(env["success"], true) << env;
    const std::string id = env["data"];
    Json body = Graph(task_id);
    body["workflowId"] = id;
    body["name"] = "Flow";
    env = Post(std::string(kWf) + "SaveWorkflow", body);
    EXPECT_EQ(env, Json({{"success", true}})) << env;
    return id;
  }

  // Answers the next task the extension gets as finished.
  void FinishNextTask(testsupport::WSTestClient& ext, const Json& state) {
    Json task = ReceiveRun(ext);
    ASSERT_TRUE(ext.Send(utils::DumpJson(Json{{"type", "task_finish"},
                                              {"taskId", task.value("taskId", "")},
                                              {"runId", task.value("runId", "")},
                                              {"state", state}}))
                    .has_value());
  }

  Json Executions(const std::string& workflow_id, const std::string& extra = "") {
    Reply r = Call("GET", "/api/v1/workflow-logs/executions?workflowID=" + workflow_id + extra);
    EXPECT_EQ(r.status, 200);
    return r.Json();
  }
};

TEST_F(WorkflowRoutes, DocumentsAreStoredCopiedCategorisedAndDeleted) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  EXPECT_EQ(id.size(), 6u);

  Json env = Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["nodes"].size(), 3u);
  EXPECT_EQ(env["data"]["shareLink"], "");

  // Null nodes store an empty graph; a text is refused before anything is
  // stored.
  env = Post(std::string(kWf) + "SaveWorkflow", {{"workflowId", id}, {"name", "Flow"}, {"nodes", "oops"}});
  EXPECT_EQ(env["success"], false);
  EXPECT_EQ(env["error"].get<std::string>().rfind("Invalid nodes: ", 0), 0u) << env;
  env = Post(std::string(kWf) + "SaveWorkflow", {{"workflowId", id}, {"name", "Flow"}, {"edges", {{"a", 1}}}});
  EXPECT_EQ(env["error"].get<std::string>().rfind("Invalid edges: ", 0), 0u) << env;
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}})["data"]["nodes"].size(), 3u);

  env = Post(std::string(kWf) + "CopyWorkflow", {{"workflowId", id}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string copy = env["data"];
  EXPECT_NE(copy, id);
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", copy}})["data"]["name"], "Flow (Copy)");
  env = Post(std::string(kWf) + "CopyWorkflow", {{"workflowId", "none"}});
  EXPECT_EQ(env["error"].get<std::string>().rfind("failed to get source workflow: ", 0), 0u) << env;

  auto category = categories->Create("Flows");
  ASSERT_TRUE(category);
  EXPECT_EQ(Post(std::string(kWf) + "UpdateCategory", {{"workflowId", id}, {"categoryId", category->id}}),
            Json({{"success", true}}));
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}})["data"]["categoryId"], category->id);
  Post(std::string(kWf) + "UpdateCategory", {{"workflowId", id}});
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", id}})["data"]["categoryId"], nullptr);

  Reply get = Call("GET", std::string(kWf) + "GetAllWorkflows", "ignored");
  Reply post = Call("POST", std::string(kWf) + "GetAllWorkflows");
  EXPECT_EQ(get.body, post.body);
  EXPECT_EQ(get.Json()["data"].size(), 2u);

  env = Post(std::string(kWf) + "BackupWorkflow", {{"workflowId", id}, {"backupId", ""}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string backup = env["data"];
  EXPECT_EQ(backup.substr(backup.size() - 5), ".json");
  EXPECT_EQ(Post(std::string(kWf) + "RestoreWorkflow", {{"workflowId", id}, {"backupId", backup}}),
            Json({{"success", true}}));

  EXPECT_EQ(Post(std::string(kWf) + "DeleteWorkflow", {{"workflowId", copy}}), Json({{"success", true}}));
  EXPECT_EQ(Post(std::string(kWf) + "DeleteWorkflow", {{"workflowId", "nothing"}}), Json({{"success", true}}));
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", copy}})["success"], false);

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
  auto ext = DialExtension("work");

  Json env = Post(std::string(kWf) + "RunWorkflow", {{"workflowId", id}});
  EXPECT_EQ(env, Json({{"success", true}}));
  FinishNextTask(*ext, {{"out", 1}});

  Json log;
  ASSERT_TRUE(Eventually([&] {
    log = Executions(id);
    return log["data"]["total"] == 1 && log["data"]["executions"][0]["Status"] == "completed";
  })) << log;
  const Json& row = log["data"]["executions"][0];
  EXPECT_EQ(row["WorkflowID"], id);
  EXPECT_TRUE(row.contains("EndTime") && row.contains("LastNodeID"));

  Reply nodes = Call("GET", "/api/v1/workflow-logs/node-executions?runID=" + row["RunID"].get<std::string>());
  ASSERT_EQ(nodes.Json()["success"], true) << nodes.body;
  EXPECT_GE(nodes.Json()["data"].size(), 1u);

  env = Post(std::string(kWf) + "RunWorkflow", {{"workflowId", "none"}});
  EXPECT_EQ(env["success"], false);
  EXPECT_FALSE(env.value("error", "").empty());
}

TEST_F(WorkflowRoutes, ExecutionLogQueriesCheckTheirInputs) {
  ASSERT_TRUE(workflow_logs.StartWorkflow("r1", "Wf1"));
  ASSERT_TRUE(workflow_logs.StartWorkflow("r2", "Wf1"));

  Reply r = Call("POST", "/api/v1/workflow-logs/executions?workflowID=Wf1");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(Executions(""), Json({{"success", false}, {"error", "workflowID is required"}}));
  r = Call("GET", "/api/v1/workflow-logs/node-executions");
  EXPECT_EQ(r.Json(), Json({{"success", false}, {"error", "runID is required"}}));

  struct Case {
    std::string query;
    size_t rows;
  };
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
    EXPECT_EQ(env["data"]["total"], 2) << c.query;
    const Json& rows = env["data"]["executions"];
    EXPECT_EQ(rows.is_array() ? rows.size() : 0u, c.rows) << c.query << env;
  }
}

TEST_F(WorkflowRoutes, DebugSessionsAnswerTheServicesOwnRecord) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  auto ext = DialExtension("work");
  const std::string dbg = "/api/v1/workflowdebug/";

  Json env = Post(dbg + "ResumeDebugSession", {{"sessionId", "nope"}, {"mode", "continue"}});
  EXPECT_EQ(env, Json({{"success", true}, {"data", {{"success", false}, {"error", "Session not found"}}}}));

  env = Post(dbg + "StartDebugSession", {{"workflowId", id}, {"breakpoints", {"n1"}}});
  ASSERT_EQ(env["data"]["success"], true) << env;
  EXPECT_FALSE(env["data"]["sessionId"].get<std::string>().empty());

  env = Post(dbg + "RunDebugWorkflow", {{"workflowId", id}, {"breakpoints", {"n1"}}, {"inputs", {{"q", 1}}}});
  ASSERT_EQ(env["data"]["success"], true) << env;
  const std::string session = env["data"]["sessionId"];
  session_ids.push_back(session);

  // The run holds at n1 until it is resumed; then the task reaches the
  // extension and the run ends.
  EXPECT_FALSE(ext->Receive(std::chrono::milliseconds(200)));
  EXPECT_EQ(Post(dbg + "UpdateBreakpoints", {{"sessionId", session}, {"breakpoints", Json::array()}})["data"],
            Json({{"success", true}}));
  EXPECT_EQ(Post(dbg + "ResumeDebugSession", {{"sessionId", session}, {"mode", "continue"}})["data"]["success"], true);
  FinishNextTask(*ext, Json::object());
  Json log;
  EXPECT_TRUE(Eventually([&] {
    log = Executions(id);
    return log["data"]["total"] == 1 && log["data"]["executions"][0]["Status"] == "completed";
  })) << log;

  EXPECT_EQ(Post(dbg + "StopDebugSession", {{"sessionId", session}})["success"], true);
  env = Post(dbg + "StopWorkflowRun", {{"rootRunId", "unknown"}});
  EXPECT_EQ(env["success"], true);
  EXPECT_TRUE(env["data"].contains("success"));
  EXPECT_EQ(Call("GET", dbg + "PauseDebugSession").status, 405);
  EXPECT_EQ(Call("POST", dbg + "PauseDebugSession", "{\"sessionId\":1}").Json()["error"], "Invalid request body");
}

TEST_F(WorkflowRoutes, SavedRunsAreManagedAndStarted) {
  SaveTask("Tk1");
  const std::string id = NewWorkflow("Tk1");
  auto ext = DialExtension("work");
  const std::string wr = "/api/v1/workflowrun/";

  EXPECT_EQ(Post(wr + "Create", {{"title", "t"}}), Json({{"success", false}, {"error", "workflowId is required"}}));
  EXPECT_EQ(Post(wr + "Create", {{"workflowId", id}, {"runConfig", {{"q", 1}}}})["error"], "Invalid request body");

  Json env = Post(wr + "Create", {{"title", "Nightly"}, {"workflowId", id}, {"runConfig", "{\"q\":1}"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["WorkflowID"], id);
  const int64_t run_id = env["data"]["ID"];

  EXPECT_EQ(Call("GET", wr + "GetAll").Json()["data"].size(), 1u);
  EXPECT_EQ(Call("GET", wr + "Get").status, 405);
  env = Post(wr + "Get", {{"id", run_id}});
  EXPECT_EQ(env["data"]["title"], "Nightly") << env;

  EXPECT_EQ(Post(wr + "Update", {{"id", run_id}, {"title", "Daily"}, {"runConfig", "{}"}}),
            Json({{"success", true}, {"data", {{"success", true}}}}));
  env = Post(wr + "Run", {{"id", run_id}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["runId"].get<std::string>().size(), 6u);
  FinishNextTask(*ext, Json::object());

  env = Post(wr + "GetRunLogs", {{"workflowRunId", run_id}});
  ASSERT_EQ(env["data"].size(), 1u) << env;
  EXPECT_EQ(Post(wr + "Run", nullptr)["success"], false) << "id 0 names no saved run";
  EXPECT_EQ(Post(wr + "Delete", {{"id", run_id}}), Json({{"success", true}, {"data", {{"success", true}}}}));
  EXPECT_EQ(Post(wr + "Delete", {{"id", run_id}})["success"], false);
}

}  // namespace
}  // namespace routetest
