#include <filesystem>

#include "integration/program_fixture.h"
#include "integration/stub_path.h"
#include "support/ws_test_client.h"

namespace integration {
namespace {

// The editor's AI road from the routes alone: a turn of the agent (a stub
// that answers a node edit) comes back as the edit, and the UI's socket
// hears the turn's events.
TEST_F(ProgramTest, FlowAITurnOfAStubAgentReachesTheUI) {
  StubPath stubs({"claude"});
  Prepare();
  // The agent's login file lives in the program's home.
  std::filesystem::create_directories(cfg().parent_path() / ".claude");
  std::ofstream(cfg().parent_path() / ".claude" / "settings.json") << "{}";
  stubs.Mode("claude", "print",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"{\"action\":\"update\",\"nodes\":[{\"id\":\"s1\",\"type\":\"click\",\"data\":{\"selector\":\"#go\"}}],\"message\":\"selector fixed\"}"}]}})"
             "\n");
  Start();
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));

  utils::Json request = {{"requestId", "r-1"},
                         {"taskId", "task-1"},
                         {"userPrompt", "fix the selector"},
                         {"mode", "selected"},
                         {"selectedNodes", utils::Json::array({{{"id", "s1"}, {"type", "click"}, {"data", {{"selector", "#old"}}}}})}};
  auto r = Post("/api/v1/flowai/ProcessFlowNodes",
                utils::DumpJson(utils::Json{{"provider", "claude"}, {"requestJson", utils::DumpJson(request)}}));
  ASSERT_EQ(r.status, 200);
  auto body = utils::ParseJson(r.body);
  ASSERT_TRUE(body) << r.body;
  EXPECT_EQ((*body)["success"], true) << r.body << ProgramLog();
  EXPECT_EQ((*body)["data"]["action"], "update");
  EXPECT_EQ((*body)["data"]["nodes"][0]["data"]["selector"], "#go");

  auto stream = ui.ReceiveType("flow-ai-stream", std::chrono::seconds(5));
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)["payload"]["requestId"], "r-1");
  auto done = ui.ReceiveType("flow-ai-complete", std::chrono::seconds(5));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["message"], "selector fixed");

  auto again = Post("/api/v1/flowai/ProcessFlowNodes",
                    utils::DumpJson(utils::Json{{"provider", "claude"}, {"requestJson", utils::DumpJson(request)}}));
  EXPECT_NE(again.body.find("Request ignored (duplicate/replay detected)"), std::string::npos) << again.body;

  auto address = utils::ParseJson(Post("/api/v1/flowai/GetTerminalAddress", "{}").body);
  ASSERT_TRUE(address);
  EXPECT_TRUE((*address)["data"].contains("token"));
}

}  // namespace
}  // namespace integration
