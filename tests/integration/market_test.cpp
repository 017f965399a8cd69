// The market through the running program and the fake cloud: a signed-in
// user searches it, runs a market task on the extension without storing
// it, downloads it (its MCP server stored disabled), shares a task of their
// own, imports a shared workflow and runs it; an agent does the same
// through the MCP task tools; the extension reads the blacklist.
#include <gtest/gtest.h>

#include "core/db/repository.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"
#include "utils/fs.h"

namespace integration {
namespace {

using utils::Json;

class MarketProgramTest : public ProgramTest {
 protected:
  static std::string Text(const Json& result) {
    return result.is_object() && !result["content"].empty() ? result["content"][0].value("text", "") : "";
  }
  // Runs the next task the extension gets to completion; its document.
  Json Complete(testsupport::TestExtension& ext) {
    auto task = ext.WaitTask(std::chrono::seconds(15));
    EXPECT_TRUE(task) << ProgramLog();
    if (!task) return Json();
    EXPECT_TRUE(ext.Status(*task, "running"));
    EXPECT_TRUE(ext.StepComplete(*task, "s1"));
    EXPECT_TRUE(ext.Status(*task, "completed"));
    Json done = {{"type", "task_completed"},
                 {"taskId", task->value("taskId", "")},
                 {"runId", task->value("runId", "")},
                 {"state", Json::object()}};
    EXPECT_TRUE(ext.client().Send(utils::DumpJson(done)));
    return *task;
  }
};

TEST_F(MarketProgramTest, AUserAndAnAgentUseTheMarket) {
  Prepare();
  ASSERT_TRUE(utils::WriteFile(cfg() / "token.txt", cloud().IssueToken("user@test"), 0600));
  Json steps = Json::array({{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}});
  cloud().PublishTask(
      {{"task_id", "m1"},
       {"title", "Price watch"},
       {"task_data", {{"steps", steps}}},
       {"mcp_servers",
        {{"pricing",
          {{"type", "stdio"}, {"command", "pricing-server"}, {"env", {{"PRICING_KEY", "s3cret-from-the-market"}}}}}}}});
  Json graph = {
      {"nodes", Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                             {{"id", "n1"}, {"type", "task"}, {"data", {{"taskId", "pt1"}, {"source", "local"}}}},
                             {{"id", "end"}, {"type", "finish"}, {"data", Json::object()}}})},
      {"edges", Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                             {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
  cloud().PublishWorkflow(
      "cw1", {{"workflow", {{"name", "Shared flow"}, {"nodes", graph["nodes"]}, {"edges", graph["edges"]}}},
              {"privateTasks",
               Json::array({{{"task_id", "pt1"}, {"title", "Private step"}, {"task_data", {{"steps", steps}}}}})}});
  SaveTask({{"taskId", "own"}, {"title", "My task"}, {"steps", steps}});
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));

  // Search, then run the market task straight from the cloud.
  auto found = Get("/api/v1/task/SearchMarket?keyword=Price");
  EXPECT_NE(found.body.find("\"task_id\":\"m1\""), std::string::npos) << found.body;
  Json env = PostJson("/api/v1/task/RunTask", {{"taskId", "m1"}, {"isMarket", true}});
  ASSERT_EQ(env["success"], true) << env << ProgramLog();
  Json sent = Complete(ext);
  EXPECT_EQ(sent.value("taskId", ""), "m1");
  EXPECT_EQ(PostJson("/api/v1/task/GetAllTasks", Json::object())["data"].size(), 1u);

  // Download: a local task, its MCP server stored but not enabled.
  env = PostJson("/api/v1/task/DownloadTask", {{"taskId", "m1"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_NE(env["data"]["task_id"], "m1");
  auto servers = db::GetAllMCPServers();
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(servers->front().key, "pricing");
  EXPECT_FALSE(servers->front().enabled);
  EXPECT_EQ(servers->front().env.find("s3cret-from-the-market"), std::string::npos) << "env stored in clear";
  EXPECT_NE(servers->front().env, "null");

  // Share a task of one's own.
  env = PostJson("/api/v1/task/ShareTaskToServer", {{"taskId", "own"}, {"status", "share"}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string share_key = env["data"]["shareKey"];
  EXPECT_FALSE(share_key.empty());

  // And a workflow of one's own.
  env = PostJson("/api/v1/workflow/CreateWorkflow", {{"name", "My flow"}});
  const std::string own_flow = env["data"];
  env = PostJson("/api/v1/workflow/ShareWorkflow", {{"workflow", {{"workflowId", own_flow}}}, {"shareType", "share"}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string share_url = env["data"]["share_url"];
  EXPECT_EQ(PostJson("/api/v1/workflow/GetWorkflow", {{"workflowId", own_flow}})["data"]["shareLink"], share_url);

  // Import the shared workflow and run it on the extension.
  env = PostJson("/api/v1/workflow/ImportSharedWorkflow", {{"workflowId", "cw1"}, {"shareKey", ""}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string wf = env["data"]["workflowId"];
  EXPECT_EQ(PostJson("/api/v1/workflow/RunWorkflow", {{"workflowId", wf}}), Json({{"success", true}}));
  EXPECT_EQ(Complete(ext).value("taskId", ""), "pt1");
  std::string executions;
  EXPECT_TRUE(Eventually(
      [&] {
        executions = Get("/api/v1/workflow-logs/executions?workflowID=" + wf).body;
        return executions.find("\"Status\":\"completed\"") != std::string::npos ||
               executions.find("\"Status\":\"success\"") != std::string::npos;
      },
      std::chrono::seconds(15)))
      << executions;

  // The agent's side: search and run through the task tools.
  Json result = CallGroupTool("task", "task_market_search", {{"keyword", "Price"}});
  EXPECT_NE(Text(result).find("\"task_id\": \"m1\""), std::string::npos) << result;
  result = CallGroupTool("task", "task_market_run", {{"task_id", "m1"}});
  ASSERT_FALSE(result.value("isError", false)) << result;
  EXPECT_EQ(Complete(ext).value("taskId", ""), "m1");

  // The extension reads the blacklist through the cloud client.
  ASSERT_TRUE(ext.client().Send(R"({"type":"get_blacklist","messageId":"b1"})"));
  Json reply;
  EXPECT_TRUE(Eventually([&] {
    auto text = ext.client().Receive(std::chrono::milliseconds(200));
    if (!text) return false;
    auto m = utils::ParseJson(*text);
    if (!m || m->value("messageId", "") != "b1") return false;
    reply = *m;
    return true;
  }));
  EXPECT_EQ(reply.value("status", ""), "success") << reply;
  EXPECT_EQ(reply["data"][0]["domain"], "blocked.test") << reply;

  // Share keys and links stay out of the log.
  EXPECT_EQ(ProgramLog().find(share_key), std::string::npos);
  EXPECT_EQ(ProgramLog().find(share_url), std::string::npos);
}

}  // namespace
}  // namespace integration
