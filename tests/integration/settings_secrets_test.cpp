// Secrets in the settings of the running program: a proxy password never
// shows in a read and survives the page saving what it was shown; an MCP
// entry whose header would split a request is refused; a masked secret is
// never sent to an address it was not given for.
#include "integration/program_fixture.h"
#include "support/fake_chat_server.h"
#include "utils/base64.h"

namespace integration {
namespace {

using testsupport::FakeChatReply;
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

  Json configs{{"p",
                {{"apiKey", "sk-0123456789"},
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

// A tool of the built-in MCP server as an agent calls it; the text of its
// answer, and whether it was an error.
std::pair<std::string, bool> CallTool(const std::string& token, const std::string& name, const Json& args) {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:6869/http/task";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = utils::DumpJson(
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}});
  req.use_env_proxy = false;
  auto r = utils::HttpDo(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  auto answer = utils::ParseJson(r ? r->body : "");
  if (!answer || !answer->contains("result")) {
    ADD_FAILURE() << (r ? r->body : "");
    return {"", true};
  }
  const Json& result = (*answer)["result"];
  return {result["content"][0].value("text", ""), result.value("isError", false)};
}

TEST_F(ProgramTest, AMaskedSecretNeverFollowsANewAddress) {
  // Both ends record what reaches them; neither is a working MCP server,
  // so the program keeps the entry stored and disabled.
  FakeChatServer first([](const FakeChatRequest&) { return FakeChatReply{404, "no", {}, 0, false}; });
  FakeChatServer second([](const FakeChatRequest&) { return FakeChatReply{404, "no", {}, 0, false}; });
  ASSERT_TRUE(first.ok() && second.ok());
  Start();
  const auto address = [](const FakeChatServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/sse"; };
  Json entry{{"name", "Remote"},
             {"type", "sse"},
             {"url", address(first) + "?key=SECRET1"},
             {"env", {{"Authorization", "Bearer SECRET2"}}},
             {"enabled", true}};
  CallTool(mcp_token(), "add_mcp_server", {{"key", "remote"}, {"config_json", entry.dump()}});
  ASSERT_FALSE(first.Requests().empty()) << ProgramLog();
  EXPECT_EQ(first.Requests().front().path, "/sse?key=SECRET1");
  EXPECT_EQ(first.Requests().front().Header("authorization"), "Bearer SECRET2");

  Json shown = Json::parse(CallTool(mcp_token(), "get_mcp_servers", {{"key", "remote"}}).first);
  EXPECT_EQ(shown["url"], address(first) + "?key=********");
  EXPECT_EQ(shown["env"]["Authorization"], "********");

  // The address moves, the masks stay: refused before anything is sent.
  shown["url"] = address(second) + "?key=********";
  shown["enabled"] = true;
  auto [text, failed] = CallTool(mcp_token(), "update_mcp_server", {{"key", "remote"}, {"config_json", shown.dump()}});
  EXPECT_TRUE(failed);
  EXPECT_EQ(text,
            "Failed to update server: a masked value can't be kept when the address changes; enter the secret again");
  shown["url"] = address(second);
  EXPECT_TRUE(CallTool(mcp_token(), "update_mcp_server", {{"key", "remote"}, {"config_json", shown.dump()}}).second);
  Json page = {{"configs", {{"remote", shown}}}};
  EXPECT_EQ(PostJson("/api/v1/mcp/SaveMCPConfig", page)["success"], false);
  EXPECT_TRUE(second.Requests().empty()) << second.Requests().front().path;
  // The stored entry still points where it did.
  EXPECT_EQ(Json::parse(CallTool(mcp_token(), "get_mcp_servers", {{"key", "remote"}}).first)["url"],
            address(first) + "?key=********");

  // A local server's key given on its command line reads masked, and the
  // mask can't be kept for another program.
  Json local{{"name", "Local"},
             {"type", "stdio"},
             {"command", "/nonexistent/server"},
             {"args", {"--api-key", "SECRET3", "--port", "1"}},
             {"enabled", false}};
  ASSERT_FALSE(CallTool(mcp_token(), "add_mcp_server", {{"key", "local"}, {"config_json", local.dump()}}).second);
  Json read = Json::parse(CallTool(mcp_token(), "get_mcp_servers", {{"key", "local"}}).first);
  EXPECT_EQ(read["args"], Json::array({"--api-key", "********", "--port", "1"}));
  const std::string listed = PostJson("/api/v1/mcp/GetAllMCPServers", Json::object()).dump();
  for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"})
    EXPECT_EQ(listed.find(secret), std::string::npos) << secret << " in " << listed;
  read["command"] = "/tmp/other";
  EXPECT_TRUE(CallTool(mcp_token(), "update_mcp_server", {{"key", "local"}, {"config_json", read.dump()}}).second);
}

}  // namespace
}  // namespace integration
