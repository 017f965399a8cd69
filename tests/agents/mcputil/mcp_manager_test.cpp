/*
 * Checks the built-in server entries, the JSON form of a server entry and the configuration
 * managers of six agents. The managers are driven through their common MCPManager interface in a
 * private home without any agent files, which shows both the paths they choose and what they
 * answer when a file is missing. The last step takes HOME away, so nothing that needs the home may
 * come after it.
 */
#include "agents/mcputil/mcp_manager.h"

#include <gtest/gtest.h>

#include <memory>

#include "agents/mcputil/claude_manager.h"
#include "agents/mcputil/codex_manager.h"
#include "agents/mcputil/json_file_managers.h"
#include "support/temp_dir.h"

namespace mcputil {
namespace {

using utils::Json;

TEST(DefaultEntriesTest, FiveEndpointsOfTheBuiltInServerInOrder) {
  const auto& rows = DefaultMCPEntries();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].Key, "velk_rpa_workflow_debug");
  EXPECT_EQ(rows[4].DisplayName, "VELK RPA Notification");
  const auto& configs = DefaultMCPConfigs();
  ASSERT_EQ(configs.size(), 5u);
  EXPECT_EQ(configs.at("velk_rpa_task").ToJson(), Json::parse(R"({"url": "http://localhost:6869/sse/task", "type": "sse"})"));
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
  // env is accepted on input but not kept, so it is missing when the entry is written again.
  EXPECT_EQ(c->ToJson(), Json::parse(R"({"url": "u", "type": "sse", "args": ["a", "b"]})"));
  // Empty fields are left out, so an empty entry gives an empty object; a null value is read as
  // such an entry too.
  EXPECT_EQ(MCPServerConfig{}.ToJson(), Json::object());
  ASSERT_TRUE(MCPServerConfig::FromJson(Json()).has_value());

  for (std::string bad : {R"({"url": 5})", R"({"args": "a b"})", R"({"args": [1]})", R"("text")"})
    EXPECT_FALSE(MCPServerConfig::FromJson(Json::parse(bad)).has_value()) << bad;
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
    // Having nothing to remove counts as success; value_or turns an error into a failed check.
    EXPECT_TRUE(c.m->RemoveDefaultMCPs().value_or(false)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(c.path)) << c.name;
  }

  unsetenv("HOME");
  auto no_home = GeminiManager().InstallDefaultMCPs("");
  ASSERT_FALSE(no_home.has_value());
  // The message is nested: the failure to find the home is wrapped in the failure to find the
  // configuration path.
  EXPECT_EQ(no_home.error().What(), "无法获取配置路径: 无法获取用户主目录: $HOME is not defined");
}

}  // namespace
}  // namespace mcputil
