// The running program's workflow endpoints as agents reach them: the
// official MCP SDK creates, runs, debugs, backs up and restores a workflow
// whose task nodes run on a test extension, and an agent command line
// reads the entries the program writes for it and finds the endpoints up.
#include <atomic>
#include <thread>

#include "integration/program_fixture.h"
#include "integration/run_tool.h"
#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "support/npm_install.h"
#include "support/required_tool.h"
#include "support/test_extension.h"
#include "utils/fs.h"

namespace integration {
namespace {

using namespace std::chrono_literals;
using utils::Json;

// An extension that runs every task it is sent and reports it done.
class AnsweringExtension {
 public:
  explicit AnsweringExtension(const std::string& token) {
    EXPECT_TRUE(ext_.Connect(6868, token));
    loop_ = std::thread([this] {
      while (!stop_) {
        auto task = ext_.WaitTask(200ms);
        if (!task) continue;
        (void)ext_.Status(*task, "running");
        (void)ext_.StepComplete(*task, "s1", "price", 3);
        (void)ext_.Status(*task, "completed");
        (void)ext_.client().Send(utils::DumpJson(Json{{"type", "task_completed"},
                                                      {"taskId", task->value("taskId", "")},
                                                      {"runId", task->value("runId", "")},
                                                      {"state", {{"price", 3}}}}));
        ++tasks_;
      }
    });
  }
  ~AnsweringExtension() {
    stop_ = true;
    loop_.join();
  }
  int tasks() const { return tasks_; }

 private:
  testsupport::TestExtension ext_;
  std::atomic<bool> stop_{false};
  std::atomic<int> tasks_{0};
  std::thread loop_;
};

TEST_F(ProgramTest, AgentsDriveWorkflowsOverTheWorkflowEndpoints) {
  std::string why;
  const std::string sdk_dir = VELK_MCP_SDK_DIR;
  if (!testsupport::RunNpmInstaller(VELK_MCP_SDK_INSTALLER, {sdk_dir}, &why)) VELK_SKIP_OR_FAIL_IN_CI(why);

  SaveTask(Json{{"taskId", "t-mcp"},
                {"title", "Read the price"},
                {"steps", Json::array({Json{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}})}});
  Start();
  AnsweringExtension extension(plugin_token());
  ASSERT_TRUE(ExtensionsListed(1));

  const Json expected = {
      {"/sse/workflow",
       {"workflow_run", "workflow_get", "workflow_search", "workflow_save", "workflow_create", "workflow_delete",
        "workflow_market_search", "workflow_market_get", "workflow_market_run", "workflow_run_result",
        "workflow_share"}},
      {"/sse/workflow_debug",
       {"workflow_debug_run", "workflow_debug_run_resume", "workflow_debug_step", "workflow_debug_step_over",
        "workflow_debug_stop", "workflow_debug_pause", "workflow_debug_update_breakpoints",
        "workflow_debug_get_session", "workflow_debug_get_events", "workflow_backup", "workflow_restore"}},
  };
  auto [ok, output] = RunTool("node", {std::string(VELK_TEST_SOURCE_DIR) + "/integration/node/workflow_mcp.mjs"},
                              {"MCP_URL=http://127.0.0.1:6869", "MCP_TOKEN=" + mcp_token(),
                               "SDK_DIR=" + sdk_dir + "/node_modules/@modelcontextprotocol/sdk", "TASK_ID=t-mcp",
                               "EXPECTED=" + utils::DumpJson(expected)},
                              cfg().parent_path() / "node.out");
  EXPECT_TRUE(ok) << output << "\n" << ProgramLog();
  EXPECT_NE(output.find("ok all"), std::string::npos) << output;
  EXPECT_GE(extension.tasks(), 4);  // A and B of the plain run, of the debug run
}

TEST_F(ProgramTest, AnAgentCommandLineFindsTheWorkflowEndpointsConnected) {
  std::string why;
  const std::string dir = VELK_CLAUDE_DIR;
  if (!testsupport::RunNpmInstaller(
          VELK_NPM_INSTALLER,
          {std::string(VELK_TEST_SOURCE_DIR) + "/integration/claude", dir, "node_modules/.bin/claude"}, &why))
    VELK_SKIP_OR_FAIL_IN_CI(why);
  Start();
  // The entries as the program writes them into the agent's own file, each
  // with the MCP token as its header.
  const std::filesystem::path home = cfg().parent_path();
  ASSERT_TRUE(agentconfig::ClaudeManager().InstallDefaultMCPs(""));
  auto state = utils::ParseJson(utils::ReadFile(home / ".claude.json").value_or(""));
  ASSERT_TRUE(state);
  for (const auto& [key, entry] : (*state)["mcpServers"].items())
    EXPECT_EQ(entry["headers"]["Authorization"], "Bearer " + mcp_token()) << key;

  auto list = [&] {
    return RunTool(dir + "/node_modules/.bin/claude", {"mcp", "list"},
                   {"HOME=" + home.string(), "DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1",
                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
                   home / "claude.out", home.string());
  };
  auto [ok, output] = list();
  EXPECT_TRUE(ok) << output;
  for (const char* entry : {"velk_rpa_workflow: http://127.0.0.1:6869/sse/workflow (SSE) - ✔ Connected",
                            "velk_rpa_workflow_debug: http://127.0.0.1:6869/sse/workflow_debug (SSE) - ✔ Connected"})
    EXPECT_NE(output.find(entry), std::string::npos) << output;

  // With another token in its entries the same command line is turned away.
  for (auto& [key, entry] : (*state)["mcpServers"].items()) entry["headers"]["Authorization"] = "Bearer wrong";
  ASSERT_TRUE(utils::WriteFile(home / ".claude.json", utils::DumpJson(*state), 0600));
  auto [ran, refused] = list();
  EXPECT_TRUE(ran) << refused;
  EXPECT_NE(refused.find("velk_rpa_workflow: http://127.0.0.1:6869/sse/workflow (SSE)"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("✔ Connected"), std::string::npos) << refused;
}

// The real Codex command line reads the entries the program writes with
// the token as their header.
TEST_F(ProgramTest, CodexReadsTheEntriesWithTheTokenHeader) {
  std::string why;
  const std::string dir = VELK_CODEX_CLI_DIR;
  if (!testsupport::RunNpmInstaller(VELK_NPM_INSTALLER, {VELK_CODEX_CLI_MANIFEST, dir, "node_modules/.bin/codex"},
                                    &why))
    VELK_SKIP_OR_FAIL_IN_CI(why);
  Prepare();
  const std::filesystem::path home = cfg().parent_path();
  ASSERT_TRUE(agentconfig::CodexManager().InstallDefaultMCPs(""));
  auto [ok, output] =
      RunTool(dir + "/node_modules/.bin/codex", {"mcp", "list", "--json"},
              {"HOME=" + home.string(), "CODEX_HOME=" + (home / ".codex").string()}, home / "codex.out", home.string());
  ASSERT_TRUE(ok) << output;
  auto listed = utils::ParseJson(output.substr(std::min(output.find("[\n"), output.size())));
  ASSERT_TRUE(listed && listed->is_array()) << output;
  int ours = 0;
  for (const auto& server : *listed) {
    if (!server.value("name", "").starts_with("velk_rpa_")) continue;
    ++ours;
    EXPECT_EQ(server["transport"]["http_headers"]["Authorization"], "Bearer " + mcp_token()) << server.dump();
    EXPECT_EQ(server["auth_status"], "bearer_token") << server.dump();
  }
  EXPECT_EQ(ours, 5) << output;
}

}  // namespace
}  // namespace integration
