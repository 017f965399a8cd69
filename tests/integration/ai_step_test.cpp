// AI steps and the finisher's AI mode through the running program: the
// model is a fake Chat Completions endpoint on loopback, and the tools it
// asks for are those of the program's own MCP endpoints, which the program
// registers with itself at start.
#include <mutex>

#include "integration/program_fixture.h"
#include "support/fake_chat_server.h"
#include "support/test_extension.h"

namespace integration {
namespace {

using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;
using testsupport::FakeChatServer;
using utils::Json;

// Asks for get_settings when tools are offered; answers with what the tool
// said once it has; answers plainly otherwise.
FakeChatReply Model(const FakeChatRequest& r) {
  const Json& messages = r.json["messages"];
  for (const auto& m : messages)
    if (m.value("role", "") == "tool") return FakeChatServer::Answer("settings: " + m.value("content", ""));
  if (r.json.contains("tools")) return FakeChatServer::ToolCalls({{"call-1", "get_settings", "{}"}});
  return FakeChatServer::Answer("summary of " + messages.back().value("content", ""));
}

TEST_F(ProgramTest, AIStepAndFinisherAskTheModelWithToolsOfTheBuiltInServer) {
  FakeChatServer model(Model);
  ASSERT_TRUE(model.ok());
  Start();

  Json configs{{"fake", {{"apiKey", "sk-test"}, {"baseUrl", model.BaseURL()}, {"model", "m"}}},
               {"deepseek", {{"apiKey", "sk-other"}}}};
  auto saved = Post("/api/v1/ai/SaveConfig", Json{{"configs", configs}}.dump());
  ASSERT_EQ(Json::parse(saved.body), Json::parse(R"({"success":true})"));
  auto shown = Json::parse(Post("/api/v1/ai/GetConfig", "").body);
  EXPECT_EQ(shown["data"]["fake"]["apiKey"], "********");

  // The program's five endpoints are registered with their tool lists
  // (a group with no tools built into it lists none).
  Json servers;
  auto registered = [&] {
    servers = Json::parse(Get("/api/v1/mcp/GetAllMCPServers").body)["data"];
    int ready = 0;
    for (const auto& s : servers) {
      std::string key = s["key"];
      // The test on save stores an entry before its tools are known.
      bool has_tools = key == "velk_rpa_task" || key == "velk_rpa_notification" || key == "velk_rpa_task_debug";
      if (key.starts_with("velk_rpa_") && s["enabled"] == true && s["tools"].is_array() &&
          (!has_tools || !s["tools"].empty()))
        ++ready;
    }
    return ready == 5;
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(registered, std::chrono::seconds(30))) << servers.dump() << "\n" << ProgramLog();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  for (const auto& s : servers) {
    if (s["key"] == "velk_rpa_task") {
      EXPECT_EQ(s["url"], "http://127.0.0.1:6869/sse/task");
    }
  }

  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  Json step{{"type", "EXECUTE_AI_STEP"},
            {"messageId", "ai-1"},
            {"state", {{"page", "home"}}},
            {"aiConfig",
             {{"provider", "fake"},
              {"model", "not-used"},
              {"prompt", "which providers?"},
              {"selectedMcps",
               {{"velk_rpa_task", {"get_settings", "not_offered"}}, {"velk_rpa_notification", Json::array()}}},
              {"data", Json::object()},
              {"timeout", 60000}}}};
  ASSERT_TRUE(ext.client().Send(step.dump()));
  auto reply = ext.client().ReceiveType("response", std::chrono::seconds(60));
  ASSERT_TRUE(reply) << ProgramLog();
  EXPECT_EQ((*reply)["messageId"], "ai-1");
  ASSERT_EQ((*reply)["status"], "success") << reply->dump();
  std::string output = (*reply)["data"]["output"];
  EXPECT_NE(output.find("deepseek"), std::string::npos) << reply->dump();
  EXPECT_EQ(output.find("sk-other"), std::string::npos) << output;
  EXPECT_TRUE((*reply)["data"]["toolResults"].contains("get_settings")) << reply->dump();

  auto asked = model.Requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer sk-test");
  ASSERT_EQ(asked[0].json["tools"].size(), 1u);
  EXPECT_EQ(asked[0].json["tools"][0]["function"]["name"], "get_settings");
  // The state went along as context, since the step's data was empty.
  EXPECT_NE(asked[0].json["messages"][0]["content"].get<std::string>().find("\"page\": \"home\""), std::string::npos);

  // The finisher's AI mode writes the model's answer into the run's state.
  Json finish{
      {"type", "task_finish"},   {"messageId", "fin-1"},
      {"taskId", "t-ai"},        {"runId", "r-ai"},
      {"state", {{"count", 3}}}, {"data", {{"aiProvider", "fake"}, {"prompt", "the run"}, {"outputVar", "summary"}}}};
  ASSERT_TRUE(ext.client().Send(finish.dump()));
  auto finished = ext.client().ReceiveType("response", std::chrono::seconds(60));
  ASSERT_TRUE(finished) << ProgramLog();
  ASSERT_EQ((*finished)["status"], "success") << finished->dump();
  EXPECT_EQ((*finished)["data"]["summary"], "summary of the run");
  EXPECT_EQ((*finished)["data"]["count"], 3);
}

}  // namespace
}  // namespace integration
