// The AI chat and MCP server routes on a real HTTP server on a free port,
// over the real services on a fresh database.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ai/ai_service.h"
#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/eventbus/bus.h"
#include "core/secrets/sealed_json.h"
#include "core/store/db_service.h"
#include "host/http/http_server.h"
#include "mcpclient/registry/mcp_service.h"
#include "routes/ai_controller.h"
#include "routes/mcp_controller.h"
#include "support/fake_chat_server.h"
#include "support/required_tool.h"
#include "utils/cmdutil/command.h"
#include "utils/http_client.h"
#include "utils/json_codec.h"

namespace {

using utils::Json;

const std::string kToken = "0123456789abcdef0123456789abcdef";

class AIRoutesTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    mcpclient::MCPServiceOptions mo;
    mo.config_dir = home_.AppDir();
    registry = std::make_unique<mcpclient::MCPService>(mo);
    chat = std::make_unique<ai::AIService>(&db, nullptr, &bus);
    ai_routes = std::make_unique<routes::AIController>(chat.get());
    mcp_routes = std::make_unique<routes::MCPController>(registry.get());
    host::HTTPServerOptions so;
    so.port = 0;
    host::HTTPServerDeps sd;
    sd.plugin_token = [] { return kToken; };
    sd.controllers = {ai_routes.get(), mcp_routes.get()};
    sd.log = [](const std::string&) {};
    server = std::make_unique<host::HTTPServer>(so, sd);
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    server.reset();
    DbTest::TearDown();
  }

  utils::HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    utils::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->Port()) + path;
    req.body = body;
    req.use_env_proxy = false;
    req.timeout = std::chrono::seconds(70);
    req.headers = {{"Authorization", "Bearer " + kToken}};
    auto r = utils::HttpDo(req);
    EXPECT_TRUE(r) << path;
    return r ? *r : utils::HttpResponse{};
  }
  Json Post(const std::string& path, const Json& body) {
    auto r = Call("POST", path, body.dump());
    EXPECT_EQ(r.status, 200) << path;
    auto j = utils::ParseJson(r.body);
    return j ? *j : Json();
  }

  store::DBService db;
  eventbus::EventBus bus;
  std::unique_ptr<mcpclient::MCPService> registry;
  std::unique_ptr<ai::AIService> chat;
  std::unique_ptr<routes::AIController> ai_routes;
  std::unique_ptr<routes::MCPController> mcp_routes;
  std::unique_ptr<host::HTTPServer> server;
};

TEST_F(AIRoutesTest, ProviderNamesAreTrimmedAndNeverBlankTooLongOrTwice) {
  struct Case {
    Json configs;
    std::string error;
  };
  const Case refused[] = {
      {{{"  ", {{"model", "m"}}}}, "provider name is required"},
      {{{std::string(201, 'p'), {{"model", "m"}}}}, "provider name is longer than 200 characters"},
      {{{"local", Json::object()}, {" local\t", Json::object()}}, R"(provider name "local" is used twice)"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", c.configs}}), Json({{"success", false}, {"error", c.error}}))
        << c.configs;

  ASSERT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", {{" ollama ", {{"model", "llama3"}}}}}}),
            Json({{"success", true}}));
  Json config = Post("/api/v1/ai/GetConfig", Json::object())["data"];
  EXPECT_EQ(config["ollama"]["model"], "llama3") << config;
  EXPECT_FALSE(config.contains(" ollama ")) << config;
}

TEST_F(AIRoutesTest, MethodsBodiesAndEnvelopes) {
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  } cases[] = {
      {"OPTIONS", "/api/v1/ai/Chat", "", 204, ""},
      {"GET", "/api/v1/ai/Chat", "", 405, "Method not allowed\n"},
      {"GET", "/api/v1/ai/SaveConfig", "", 405, "Method not allowed\n"},
      {"GET", "/api/v1/mcp/AddMCPServer", "", 405, "Method not allowed\n"},
      {"GET", "/api/v1/ai/GetRecorderProvider", "", 200, "{\"success\":true,\"data\":\"deepseek\"}\n"},
      {"POST", "/api/v1/ai/SaveRecorderProvider", "not json", 200,
       "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
      {"POST", "/api/v1/ai/Chat", R"({"provider":"nobody","userMessage":"hi"})", 200,
       "{\"success\":false,\"error\":\"provider nobody not configured\"}\n"},
      {"POST", "/api/v1/mcp/AddMCPServer", R"({"key":"","enabled":true})", 200,
       "{\"success\":false,\"error\":\"key is required\"}\n"},
      {"POST", "/api/v1/mcp/DeleteMCPServer", R"({"key":"never"})", 200, "{\"success\":true}\n"},
      {"POST", "/api/v1/mcp/GetTools", R"({"mcpName":"never"})", 200,
       "{\"success\":false,\"error\":\"MCP server 'never' not found in config\"}\n"},
      {"GET", "/api/v1/mcp/GetAllMCPServers", "", 200, "{\"success\":true,\"data\":[]}\n"},
      {"POST", "/api/v1/mcp/SaveMCPConfig", "[1]", 200, "{\"success\":false,\"error\":\"Invalid request body\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status != 204) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path;
    }
  }
  Json models = Json::parse(Call("GET", "/api/v1/ai/GetAIModels").body)["data"];
  EXPECT_EQ(models.size(), 10u);
  EXPECT_EQ(models["llama.cpp"], Json::array({"default"}));
}

TEST_F(AIRoutesTest, ChatAndSettingsThroughTheRoutes) {
  testsupport::FakeChatServer model([](const testsupport::FakeChatRequest& r) {
    auto reply = testsupport::FakeChatServer::Answer("pong");
    if (r.json["messages"].back()["content"] == "slow") reply.delay_ms = 1000;
    return reply;
  });
  ASSERT_TRUE(model.ok());
  Json configs{{"fake", {{"apiKey", "sk-route"}, {"baseUrl", model.BaseURL()}, {"model", "m"}}}};
  EXPECT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", configs}}), Json::parse(R"({"success":true})"));
  Json shown = Post("/api/v1/ai/GetConfig", Json::object())["data"];
  EXPECT_EQ(shown["fake"]["apiKey"], "********");
  EXPECT_TRUE(shown.contains("qwen_cli"));
  EXPECT_EQ(Post("/api/v1/ai/Chat", {{"provider", "fake"}, {"userMessage", "ping"}, {"timeoutSec", -5}}),
            Json::parse(R"({"success":true,"data":"pong"})"));
  // Saving what was shown keeps the key in use.
  EXPECT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", shown}})["success"], true);
  EXPECT_EQ(Post("/api/v1/ai/Chat", {{"provider", "fake"}, {"userMessage", "ping"}})["data"], "pong");
  EXPECT_EQ(model.Requests().back().Header("Authorization"), "Bearer sk-route");

  // Limits too long to convert are cut to a day, never wrapped round to a
  // short one (the first would wrap to 384 ms) or a past one.
  for (int64_t seconds : {int64_t{18446744073709552}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(Post("/api/v1/ai/Chat", {{"provider", "fake"}, {"userMessage", "slow"}, {"timeoutSec", seconds}}),
              Json::parse(R"({"success":true,"data":"pong"})"))
        << seconds;
  }
}

// A registry that can't be read is an error on both lists, never a list
// that reads as "no servers".
TEST_F(AIRoutesTest, AnUnreadableRegistryIsAnErrorNotAnEmptyList) {
  ASSERT_TRUE(db::Run([](db::Conn& c) -> utils::Result<void> {
    c.Exec("ALTER TABLE mcp_servers RENAME TO mcp_servers_elsewhere");
    return {};
  }));
  for (const char* route : {"/api/v1/mcp/GetMCPConfig", "/api/v1/mcp/GetAllMCPServers"}) {
    Json answer = Post(route, Json::object());
    EXPECT_EQ(answer["success"], false) << route << ": " << answer;
    EXPECT_NE(answer.value("error", "").find("mcp_servers"), std::string::npos) << route << ": " << answer;
  }
}

TEST_F(AIRoutesTest, ServerEntriesShowTheirSecretsMasked) {
  const std::string url = "http://bob:pw@127.0.0.1:1/sse?token=abc";
  Json entry{{"key", "remote"},
             {"name", "Remote"},
             {"type", "sse"},
             {"url", url},
             {"env", {{"Authorization", "Bearer abc"}}},
             {"tools", Json::array()},
             {"enabled", false}};
  EXPECT_EQ(Post("/api/v1/mcp/AddMCPServer", entry)["success"], true);
  Json listed = Post("/api/v1/mcp/GetAllMCPServers", Json::object())["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["env"]["Authorization"], "********");
  EXPECT_EQ(listed[0]["url"], "http://********@127.0.0.1:1/sse?token=********");
  Json config = Post("/api/v1/mcp/GetMCPConfig", Json::object())["data"];
  EXPECT_EQ(config["remote"]["env"]["Authorization"], "********");
  EXPECT_EQ(config["remote"]["url"], listed[0]["url"]);
  EXPECT_EQ(config["remote"]["tools"], "[]");

  // Sending the listing back changes the name and keeps the header.
  Json back = listed[0];
  back["name"] = "Renamed";
  EXPECT_EQ(Post("/api/v1/mcp/UpdateMCPServer", back)["success"], true);
  auto stored = registry->GetMCPConfig().value();
  EXPECT_EQ(stored["remote"].name, "Renamed");
  // The stored value is the original: the entry's header still reaches the
  // server, which is what a connection would send.
  auto rows = db::GetAllMCPServers();
  ASSERT_TRUE(rows);
  auto opened = secrets::OpenSealedJson((*rows)[0].env);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["Authorization"], "Bearer abc");
  EXPECT_EQ((*rows)[0].url, url);
}

TEST_F(AIRoutesTest, AProxyAddressShowsNoPasswordAndKeepsIt) {
  const std::string proxy = "http://bob:proxypw@127.0.0.1:3128";
  Json configs{{"p", {{"apiKey", "sk-0123456789"}, {"proxyUrl", proxy}, {"baseUrl", "https://u:basepw@h/v1"}}}};
  ASSERT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", configs}})["success"], true);
  Json shown = Post("/api/v1/ai/GetConfig", Json::object())["data"];
  EXPECT_EQ(shown["p"]["proxyUrl"], "http://********@127.0.0.1:3128");
  EXPECT_EQ(shown["p"]["baseUrl"], "https://********@h/v1");
  EXPECT_EQ(shown.dump().find("pw"), std::string::npos) << shown;

  // The page saves what it was shown: nothing stored changes.
  ASSERT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", shown}})["success"], true);
  EXPECT_EQ((*db.GetAIConfig())["p"], configs["p"]);
  // A new address replaces the stored one.
  shown["p"]["proxyUrl"] = "http://eve:other@127.0.0.1:8080";
  ASSERT_EQ(Post("/api/v1/ai/SaveConfig", {{"configs", shown}})["success"], true);
  EXPECT_EQ((*db.GetAIConfig())["p"]["proxyUrl"], "http://eve:other@127.0.0.1:8080");
  EXPECT_EQ((*db.GetAIConfig())["p"]["apiKey"], "sk-0123456789");
}

TEST_F(AIRoutesTest, HeadersThatWouldSplitARequestAreRefusedOnEverySave) {
  using Save = std::function<Json(const std::string& type, const Json& env)>;
  auto entry = [](const std::string& type, const Json& env) {
    return Json{{"type", type}, {"url", "http://127.0.0.1:1/mcp"}, {"env", env}, {"enabled", false}};
  };
  auto route = [&](const std::string& path) -> Save {
    return [&, path](const std::string& type, const Json& env) {
      Json body = entry(type, env);
      body["key"] = "k";
      return Post("/api/v1/mcp/" + path, body);
    };
  };
  struct Path {
    std::string name;
    Save save;
  } paths[] = {
      {"AddMCPServer", route("AddMCPServer")},
      {"UpdateMCPServer", route("UpdateMCPServer")},
      {"SaveMCPConfig",
       [&](const std::string& type, const Json& env) {
         return Post("/api/v1/mcp/SaveMCPConfig",
                     {{"configs", {{"ok", entry("stdio", Json::object())}, {"k", entry(type, env)}}}});
       }},
      // What a downloaded task's servers go through.
      {"registry",
       [&](const std::string& type, const Json& env) {
         auto r = registry->AddMCPServer("k", *utils::DecodeJson<config::MCPConfig>(entry(type, env).dump()));
         return r ? Json{{"success", true}} : Json{{"success", false}, {"error", r.error().What()}};
       }},
  };
  struct Case {
    Json env;
    std::string error;
  } cases[] = {
      {{{"X-Key", "a\r\nX-Injected: 1"}}, R"(invalid header value for "X-Key")"},
      {{{"X-Key", "a\nb"}}, R"(invalid header value for "X-Key")"},
      {{{"X-Key", std::string("a\0b", 3)}}, R"(invalid header value for "X-Key")"},
      {{{"X Key", "v"}}, R"(invalid header name "X Key")"},
  };
  for (const auto& p : paths) {
    for (const std::string type : {"sse", "http"}) {
      for (const auto& c : cases) {
        Json answer = p.save(type, c.env);
        EXPECT_EQ(answer["success"], false) << p.name << " " << type << " " << c.env;
        EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << p.name << ": " << answer;
      }
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mcp_servers"), "0") << p.name << " stored a refused entry";
    }
    // A local program's environment is not sent as headers.
    EXPECT_EQ(p.save("stdio", cases[0].env)["success"], true) << p.name;
    Exec("DELETE FROM mcp_servers");
  }
}

TEST_F(AIRoutesTest, ToolListAndCallOfALocalServer) {
  if (!cmdutil::LookPath("node")) VELK_SKIP_OR_FAIL_IN_CI("node is not installed");
  Json entry{{"key", "p"},
             {"type", "stdio"},
             {"command", "node"},
             {"args", {std::string(VELK_TEST_DATA) + "/ai/probe_mcp_server.js"}},
             {"enabled", true}};
  ASSERT_EQ(Post("/api/v1/mcp/AddMCPServer", entry), Json::parse(R"({"success":true})"));
  Json tools = Post("/api/v1/mcp/GetTools", {{"mcpName", "p"}})["data"];
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[1]["name"], "texts");
  EXPECT_EQ(Post("/api/v1/mcp/CallTool", {{"mcpName", "p"}, {"toolName", "texts"}, {"args", Json::object()}}),
            Json::parse(R"({"success":true,"data":"ab"})"));
  EXPECT_EQ(Post("/api/v1/mcp/CallTool", {{"mcpName", "p"}, {"toolName", "fail_quiet"}}),
            Json::parse(R"({"success":false,"error":"tool execution error: unknown error"})"));
}

}  // namespace
