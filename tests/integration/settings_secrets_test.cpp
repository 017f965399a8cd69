// Secrets in the settings of the running program: a proxy password never
// shows in a read and survives the page saving what it was shown; an MCP
// entry whose header would split a request is refused.
#include "integration/program_fixture.h"
#include "support/fake_chat_server.h"
#include "utils/base64.h"

namespace integration {
namespace {

using testsupport::FakeChatRequest;
using testsupport::FakeChatServer;
using utils::Json;

TEST_F(ProgramTest, SettingsReadsHideSecretsThatSavesKeep) {
  // The fake stands in as the proxy, so what the proxy is sent shows which
  // password the program holds.
  FakeChatServer proxy([](const FakeChatRequest&) { return FakeChatServer::Answer("via proxy"); });
  ASSERT_TRUE(proxy.ok());
  Start();
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  auto sent_proxy_password = [&]() -> std::string {
    Json answer = PostJson("/api/v1/ai/Chat", {{"provider", "p"}, {"userMessage", "hi"}});
    EXPECT_EQ(answer["data"], "via proxy") << answer;
    return proxy.Requests().empty() ? "" : proxy.Requests().back().Header("Proxy-Authorization");
  };

  Json configs{{"p", {{"apiKey", "sk-0123456789"},
                      {"model", "m"},
                      {"baseUrl", "http://model.invalid/v1"},
                      {"proxyUrl", "http://bob:pw1@" + host}}}};
  ASSERT_EQ(PostJson("/api/v1/ai/SaveConfig", {{"configs", configs}}), Json({{"success", true}}));
  Json shown = PostJson("/api/v1/ai/GetConfig", Json::object())["data"];
  EXPECT_EQ(shown["p"]["proxyUrl"], "http://********@" + host);
  EXPECT_EQ(shown.dump().find("pw1"), std::string::npos) << shown;

  ASSERT_EQ(PostJson("/api/v1/ai/SaveConfig", {{"configs", shown}}), Json({{"success", true}}));
  EXPECT_EQ(sent_proxy_password(), "Basic " + utils::Base64Encode("bob:pw1"));
  shown["p"]["proxyUrl"] = "http://eve:pw2@" + host;
  ASSERT_EQ(PostJson("/api/v1/ai/SaveConfig", {{"configs", shown}}), Json({{"success", true}}));
  EXPECT_EQ(sent_proxy_password(), "Basic " + utils::Base64Encode("eve:pw2"));

  Json entry{{"key", "split"},
             {"type", "http"},
             {"url", "http://127.0.0.1:1/mcp"},
             {"env", {{"X-Key", "a\r\nX-Injected: 1"}}}};
  EXPECT_EQ(PostJson("/api/v1/mcp/AddMCPServer", entry),
            Json({{"success", false}, {"error", R"(invalid header value for "X-Key")"}}));
  const Json servers = PostJson("/api/v1/mcp/GetAllMCPServers", Json::object())["data"];
  for (const auto& s : servers) EXPECT_NE(s["key"], "split");
}

}  // namespace
}  // namespace integration
