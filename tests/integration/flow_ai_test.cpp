/*
 * Drives the running program over HTTP with a stub in place of the claude agent, and checks both
 * what the routes answer and what leaves the program by other ways. One test follows an agent's
 * turn from the request to the returned node edit and the events on the UI's socket. The other
 * follows a registry entry from its storing to the agent's configuration file, then looks for its
 * secrets in the answers and logs. In both, the stub and the agent's settings file are in place
 * before the program starts.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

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
  // JSON within JSON: the outer object is one output line of the agent, and its text field holds
  // the edit as an escaped string. The test's later checks for "update", "#go" and "selector
  // fixed" all come from that inner object.
  stubs.Mode(
      "claude", "print",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"{\"action\":\"update\",\"nodes\":[{\"id\":\"s1\",\"type\":\"click\",\"data\":{\"selector\":\"#go\"}}],\"message\":\"selector fixed\"}"}]}})"
      "\n");
  Start();
  testsupport::WSTestClient ui;
  // The socket is connected before the turn is posted, so it is already listening when the turn's
  // events go out.
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));

  utils::Json request = {
      {"requestId", "r-1"},
      {"taskId", "task-1"},
      {"userPrompt", "fix the selector"},
      {"mode", "selected"},
      {"selectedNodes", utils::Json::array({{{"id", "s1"}, {"type", "click"}, {"data", {{"selector", "#old"}}}}})}};
  // requestJson is a string, not an object, so the request is dumped once by itself and again as
  // part of the body.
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

  // The same request goes out again with its requestId still "r-1", and the answer must name it a
  // duplicate instead of giving a second edit.
  auto again = Post("/api/v1/flowai/ProcessFlowNodes",
                    utils::DumpJson(utils::Json{{"provider", "claude"}, {"requestJson", utils::DumpJson(request)}}));
  EXPECT_NE(again.body.find("Request ignored (duplicate/replay detected)"), std::string::npos) << again.body;

  auto address = utils::ParseJson(Post("/api/v1/flowai/GetTerminalAddress", "{}").body);
  ASSERT_TRUE(address);
  EXPECT_TRUE((*address)["data"].contains("token"));
}

// The session bar sends a registry entry's key; the agent's configuration
// gets the stored entry, key in its address and header included, though
// the UI only ever saw them masked, and no log line shows either.
TEST_F(ProgramTest, ARegistryServerReachesTheAgentUnmasked) {
  StubPath stubs({"claude"});
  Prepare();
  std::filesystem::create_directories(cfg().parent_path() / ".claude");
  std::ofstream(cfg().parent_path() / ".claude" / "settings.json") << "{}";
  Start();
  const std::string url = "http://127.0.0.1:9/sse?token=Sq7Tok3nSecret";
  // The entry carries two secrets, one in the address's query and one in env, which for this sse
  // server must come out as a header.
  utils::Json entry = {
      {"key", "docs"},   {"name", "docs"}, {"type", "sse"}, {"url", url}, {"env", {{"X-Api-Key", "Hdr9Secret"}}},
      {"enabled", false}};
  ASSERT_EQ(PostJson("/api/v1/mcp/AddMCPServer", entry)["success"], true);
  const utils::Json shown = PostJson("/api/v1/mcp/GetAllMCPServers", utils::Json::object())["data"];
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0]["url"], "http://127.0.0.1:9/sse?token=********") << "the UI holds the mask only";

  ASSERT_EQ(PostJson("/api/v1/flowai/EnsureSession", {{"provider", "claude"}})["success"], true);
  // Only the key is sent, so the full address and header found below can't have come from the
  // caller.
  const utils::Json added = PostJson("/api/v1/flowai/AddMCPToSession", {{"provider", "claude"}, {"key", "docs"}});
  ASSERT_EQ(added["success"], true) << added;

  std::ifstream file(cfg().parent_path() / ".claude.json");
  auto claude = utils::ParseJson(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(claude);
  // The agent's file keeps its servers per project, under the work folder's path.
  const utils::Json& server = (*claude)["projects"][(cfg() / "work").string()]["mcpServers"]["docs"];
  EXPECT_EQ(server["url"], url) << *claude;
  EXPECT_EQ(server["headers"], (utils::Json{{"X-Api-Key", "Hdr9Secret"}})) << *claude;

  const utils::Json listed = PostJson("/api/v1/flowai/ListMCPServers", {{"provider", "claude"}});
  EXPECT_EQ(listed.dump().find("Sq7Tok3nSecret"), std::string::npos) << listed;
  Stop();
  std::ifstream app_log(cfg() / "app.log");
  const std::string log = ProgramLog() + std::string(std::istreambuf_iterator<char>(app_log), {});
  // This line must be found first: on an empty log the two searches for secrets below would pass
  // without proving anything.
  EXPECT_NE(log.find("Adding MCP to claude: docs"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sq7Tok3nSecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hdr9Secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace integration
