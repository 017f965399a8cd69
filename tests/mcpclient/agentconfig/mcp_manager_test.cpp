#include "mcpclient/agentconfig/mcp_manager.h"

#include <gtest/gtest.h>

#include <memory>

#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/mcp_test_support.h"
#include "support/temp_dir.h"

namespace agentconfig {
namespace {

using utils::Json;

TEST(DefaultEntriesTest, FiveEndpointsOfTheBuiltInServerInOrder) {
  const auto& rows = DefaultMCPEntries();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].Key, "velk_rpa_workflow_debug");
  EXPECT_EQ(rows[4].DisplayName, "VELK RPA Notification");
  const auto configs = DefaultMCPConfigs("t0k");
  ASSERT_EQ(configs.size(), 5u);
  EXPECT_EQ(configs.at("velk_rpa_task").ToJson(),
            Json::parse(R"({"url": "http://localhost:6869/sse/task", "type": "sse",
                            "headers": {"Authorization": "Bearer t0k"}})"));
}

// Whatever entry the program writes for its own port carries the token:
// a header where the format has one, else the address's query.
TEST(DefaultEntriesTest, EntriesForTheBuiltInServerCarryTheToken) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const std::string token = agentstest::kTestMCPToken;
  struct Case {
    std::string url;
    bool ours;
    std::string with_query;
  } cases[] = {
      {"http://localhost:6869/sse/task", true, "http://localhost:6869/sse/task?token=" + token},
      {"http://127.0.0.1:6869/mcp", true, "http://127.0.0.1:6869/mcp?token=" + token},
      {"http://[::1]:6869/sse?x=1#f", true, "http://[::1]:6869/sse?x=1&token=" + token + "#f"},
      {"http://localhost:6869", true, "http://localhost:6869?token=" + token},
      {"http://localhost:68690/sse", false, ""},
      {"http://localhost:6869.evil.example/sse", false, ""},
      {"http://evil.example/?to=localhost:6869", false, ""},
      {"https://localhost:6869/sse", false, ""},
      {"http://user@localhost:6869/sse", false, ""},
  };
  for (const auto& c : cases) {
    auto headers = EntryHeaders(c.url);
    if (c.ours) {
      EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Authorization", "Bearer " + token}})) << c.url;
      EXPECT_EQ(EntryURLWithToken(c.url), c.with_query);
    } else {
      EXPECT_TRUE(headers.empty()) << c.url;
      EXPECT_EQ(EntryURLWithToken(c.url), c.url);
    }
  }
  // An address that already holds a token is left as it is.
  EXPECT_EQ(EntryURLWithToken("http://localhost:6869/sse?token=x"), "http://localhost:6869/sse?token=x");
}

TEST(DefaultEntriesTest, OnlyOurExactAddressIsLocal) {
  struct Case {
    std::string url;
    bool local;
  } cases[] = {
      {"http://localhost:6869/sse/task", true},
      {"http://localhost:6869", true},
      {"http://localhost:68690/x", true},
      {"http://127.0.0.1:6869/sse/task", false},
      {"HTTP://localhost:6869/sse/task", false},
      {"http://LOCALHOST:6869/sse/task", false},
      {"https://localhost:6869/sse/task", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalMCPURL(c.url), c.local) << c.url;
}

TEST(MCPServerConfigTest, ReadsAnySpellingOfItsFourKeysAndRefusesWrongKinds) {
  auto c = MCPServerConfig::FromJson(Json::parse(R"({"URL": "u", "Type": "sse", "env": {"A": "1"}, "ARGS": ["a", "b"]})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->URL, "u");
  EXPECT_EQ(c->Type, "sse");
  EXPECT_EQ(c->Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ToJson(), Json::parse(R"({"url": "u", "type": "sse", "args": ["a", "b"]})"));
  EXPECT_EQ(MCPServerConfig{}.ToJson(), Json::object());
  ASSERT_TRUE(MCPServerConfig::FromJson(Json()).has_value());

  for (std::string bad : {R"({"url": 5})", R"({"args": "a b"})", R"({"args": [1]})", R"("text")"})
    EXPECT_FALSE(MCPServerConfig::FromJson(Json::parse(bad)).has_value()) << bad;

  // Headers keep their text values; the agents' formats differ beyond that.
  auto h = MCPServerConfig::FromJson(Json::parse(R"({"url": "u", "Headers": {"A": "1", "B": 2, "C": null}})"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Headers, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(h->ToJson(), Json::parse(R"({"url": "u", "headers": {"A": "1"}})"));
  auto odd = MCPServerConfig::FromJson(Json::parse(R"({"url": "u", "headers": "A: 1"})"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->Headers.empty());
}

TEST(MCPManagerTest, EveryManagerNamesItselfAndItsGlobalFile) {
  testsupport::ConfigHome home;
  std::string h = home.path().string();
  struct Case {
    std::unique_ptr<MCPManager> m;
    std::string name, path;
  };
  Case cases[] = {
      {std::make_unique<ClaudeManager>(), "claude", h + "/.claude.json"},
      {std::make_unique<CodexManager>(), "codex", h + "/.codex/config.toml"},
      {std::make_unique<GeminiManager>(), "gemini", h + "/.gemini/settings.json"},
      {std::make_unique<QwenManager>(), "qwen", h + "/.qwen/settings.json"},
      {std::make_unique<OpenCodeManager>(), "opencode", h + "/.config/opencode/opencode.json"},
      {std::make_unique<OpenClawManager>(), "openclaw", h + "/.config/openclaw/openclaw.json"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.m->Name(), c.name);
    EXPECT_EQ(c.m->GetConfigPath().value_or(""), c.path);
    // Nothing there yet: empty lists, nothing to remove, nothing created.
    auto listed = c.m->ListMCPServers();
    ASSERT_TRUE(listed.has_value()) << c.name;
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(c.m->RemoveDefaultMCPs().value_or(false)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
  }

  unsetenv("HOME");
  auto no_home = GeminiManager().InstallDefaultMCPs("");
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().What(), "无法获取配置路径: 无法获取用户主目录: $HOME is not defined");
}

}  // namespace
}  // namespace agentconfig
