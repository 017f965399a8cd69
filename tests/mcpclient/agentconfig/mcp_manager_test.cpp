#include "mcpclient/agentconfig/mcp_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/mcp_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agentconfig {
namespace {

using utils::Json;

TEST(DefaultEntriesTest, FiveEndpointsOfTheBuiltInServerInOrder) {
  const auto& rows = DefaultMCPEntries();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].key, "velk_rpa_workflow_debug");
  EXPECT_EQ(rows[4].display_name, "VELK RPA Notification");
  const auto configs = DefaultMCPConfigs("t0k");
  ASSERT_EQ(configs.size(), 5u);
  EXPECT_EQ(configs.at("velk_rpa_task").ToJson(),
            Json::parse(R"({"url": "http://127.0.0.1:6869/sse/task", "type": "sse",
                            "headers": {"Authorization": "Bearer t0k"}})"));
}

// Whatever entry the program writes for its own port carries the token in
// a header; a group's event stream has a streamable twin for clients that
// speak only streamable HTTP.
TEST(DefaultEntriesTest, EntriesForTheBuiltInServerCarryTheToken) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const std::string token = agentstest::kTestMCPToken;
  struct Case {
    std::string url;
    bool ours;
    std::string streamable;
  } cases[] = {
      {"http://localhost:6869/sse/task", true, "http://localhost:6869/http/task"},
      {"http://127.0.0.1:6869/sse/workflow_debug?x=1", true, "http://127.0.0.1:6869/http/workflow_debug?x=1"},
      {"http://127.0.0.1:6869/mcp", true, "http://127.0.0.1:6869/mcp"},
      {"http://[::1]:6869/sse?x=1#f", true, "http://[::1]:6869/sse?x=1#f"},
      {"http://localhost:6869/sse/taskx", true, "http://localhost:6869/sse/taskx"},
      {"http://localhost:6869", true, "http://localhost:6869"},
      {"http://localhost:68690/sse/task", false, "http://localhost:68690/sse/task"},
      {"http://localhost:6869.evil.example/sse/task", false, "http://localhost:6869.evil.example/sse/task"},
      {"http://evil.example/sse/task?to=localhost:6869", false, "http://evil.example/sse/task?to=localhost:6869"},
      {"https://localhost:6869/sse/task", false, "https://localhost:6869/sse/task"},
      {"http://user@localhost:6869/sse/task", false, "http://user@localhost:6869/sse/task"},
  };
  for (const auto& c : cases) {
    auto headers = EntryHeaders(c.url);
    const std::map<std::string, std::string> want =
        c.ours ? std::map<std::string, std::string>{{"Authorization", "Bearer " + token}}
               : std::map<std::string, std::string>{};
    EXPECT_EQ(headers, want) << c.url;
    EXPECT_EQ(StreamableOwnURL(c.url), c.streamable);
  }
}

// Every spelling that reaches the built-in server's port on this machine
// is its address; the same port elsewhere, or another port here, is not.
TEST(DefaultEntriesTest, TheBuiltInServerIsKnownInEverySpelling) {
  struct Case {
    std::string url;
    bool own;
  } cases[] = {
      {"http://localhost:6869/mcp", true},
      {"HTTP://LOCALHOST:6869/mcp", true},
      {"http://localhost.:6869/sse/task", true},
      {"http://LocalHost.:6869", true},
      {"http://api.localhost:6869/mcp", true},
      {"http://127.0.0.1:6869/http/task", true},
      {"http://127.1:6869/mcp", true},
      {"http://127.0.0.1.:6869/mcp", true},
      {"http://127.45.6.7:6869/mcp", true},
      {"http://0x7f000001:6869/mcp", true},
      {"http://2130706433:6869/mcp", true},
      {"http://0.0.0.0:6869/mcp", true},
      {"http://0:6869/mcp", true},
      {"http://[::1]:6869/mcp", true},
      {"http://[0:0:0:0:0:0:0:1]:6869/mcp", true},
      {"http://[::]:6869/mcp", true},
      {"http://[::ffff:127.0.0.1]:6869/mcp", true},
      {"http://%6cocalhost:6869/mcp", true},
      {"http://user:pw@localhost:6869/mcp", true},
      {"http://localhost:06869/mcp", true},
      {"https://localhost:6869/mcp", true},
      {"  http://localhost:6869/mcp  ", true},
      {"http://localhost:6869?x=1", true},
      {"http://localhost/mcp", false},
      {"http://localhost:80/mcp", false},
      {"http://localhost:6870/mcp", false},
      {"http://localhost:68690/mcp", false},
      {"http://localhost:6869.evil.example/mcp", false},
      {"http://localhost.evil.example:6869/mcp", false},
      {"http://127.0.0.1.evil.example:6869/mcp", false},
      {"http://10.0.0.5:6869/mcp", false},
      {"http://[::2]:6869/mcp", false},
      {"http://[fe80::1]:6869/mcp", false},
      {"http://evil.example:6869/?to=http://localhost:6869", false},
      {"ftp://localhost:6869/mcp", false},
      {"localhost:6869/mcp", false},
      {"http://localhost:70000/mcp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnEndpoint(c.url), c.own) << c.url;
}

// The literal address the program writes under its own keys, and the name
// earlier versions wrote under any key, which a start rewrites; a user's
// entry of another name at the literal address stays theirs. Each URL is
// read as an address, as the refusal of the built-in port reads it: what
// precedes an "@" is a login, not the host.
TEST(DefaultEntriesTest, OnlyOurExactAddressIsLocal) {
  struct Case {
    std::string name;
    std::string url;
    bool local;
  } cases[] = {
      {"velk_rpa_task", "http://127.0.0.1:6869/sse/task", true},
      {"web", "http://127.0.0.1:6869/sse/task", false},
      {"web", "http://localhost:6869/sse/task", true},
      {"velk_rpa_task", "http://localhost:6869", true},
      {"x", "http://localhost:68690/x", false},
      {"velk_rpa_task", "http://127.0.0.2:6869/sse/task", false},
      {"velk_rpa_task", "http://[::1]:6869/sse/task", false},
      {"x", "HTTP://LOCALHOST:6869/sse/task", true},
      {"x", "https://localhost:6869/sse/task", false},
      {"x", "http://localhost:6869@evil.example/mcp", false},
      {"velk_rpa_task", "http://127.0.0.1:6869@evil.example/sse/task", false},
      {"x", "http://me:pw@localhost:6869/sse/task", false},
      {"x", "http://localhost:6869.evil.example/sse/task", false},
      {"velk_rpa_task", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalMCPURL(c.name, c.url), c.local) << c.name << " " << c.url;
}

TEST(MCPServerConfigTest, ReadsAnySpellingOfItsFourKeysAndRefusesWrongKinds) {
  auto c =
      MCPServerConfig::FromJson(Json::parse(R"({"URL": "u", "Type": "sse", "env": {"A": "1"}, "ARGS": ["a", "b"]})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->url, "u");
  EXPECT_EQ(c->type, "sse");
  EXPECT_EQ(c->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ToJson(), Json::parse(R"({"url": "u", "type": "sse", "args": ["a", "b"], "env": {"A": "1"}})"));
  // OpenCode's command line is one list, its environment "environment".
  auto oc = MCPServerConfig::FromJson(Json::parse(
      R"({"type": "local", "command": ["npx", "-y", "pkg"], "environment": {"K": "V"}, "enabled": false})"));
  ASSERT_TRUE(oc.has_value());
  EXPECT_EQ(oc->command, "npx");
  EXPECT_EQ(oc->args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(oc->env, (std::map<std::string, std::string>{{"K", "V"}}));
  EXPECT_EQ(oc->enabled, false);
  EXPECT_EQ(EntryJson(EntryForm::kOpenCode, *oc), Json::parse(R"({"type": "local", "command": ["npx", "-y", "pkg"],
                                                                  "environment": {"K": "V"}, "enabled": false})"));
  EXPECT_EQ(MCPServerConfig{}.ToJson(), Json::object());
  ASSERT_TRUE(MCPServerConfig::FromJson(Json()).has_value());

  for (std::string bad :
       {R"({"url": 5})", R"({"args": "a b"})", R"({"args": [1]})", R"("text")", R"({"command": [2]})"})
    EXPECT_FALSE(MCPServerConfig::FromJson(Json::parse(bad)).has_value()) << bad;

  // Headers keep their text values; the agents' formats differ beyond that.
  auto h = MCPServerConfig::FromJson(Json::parse(R"({"url": "u", "Headers": {"A": "1", "B": 2, "C": null}})"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->headers, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(h->ToJson(), Json::parse(R"({"url": "u", "headers": {"A": "1"}})"));
  auto odd = MCPServerConfig::FromJson(Json::parse(R"({"url": "u", "headers": "A: 1"})"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->headers.empty());
}

// Each agent's current release reads exactly these forms: the built-in
// server's entries and the servers a session adds, per form.
TEST(EntryFormsTest, WhatEachAgentIsGiven) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const std::string auth = "Bearer " + std::string(agentstest::kTestMCPToken);
  const auto& task = DefaultMCPEntries()[2];
  MCPEntryExtras headers, env;
  headers.headers = {{"X-Key", "k"}};
  env.env = {{"API_TOKEN", "t"}};
  const std::vector<std::string> args = {"-y", "pkg"};
  struct Case {
    EntryForm form;
    std::string what;
    MCPServerConfig entry;
    std::string json;
  } cases[] = {
      {EntryForm::kClaude, "default", DefaultEntry(EntryForm::kClaude, task, agentstest::kTestMCPToken),
       R"({"url": "http://127.0.0.1:6869/sse/task", "type": "sse", "headers": {"Authorization": "AUTH"}})"},
      {EntryForm::kGemini, "default", DefaultEntry(EntryForm::kGemini, task, agentstest::kTestMCPToken),
       R"({"httpUrl": "http://127.0.0.1:6869/http/task", "headers": {"Authorization": "AUTH"}})"},
      {EntryForm::kOpenCode, "default", DefaultEntry(EntryForm::kOpenCode, task, agentstest::kTestMCPToken),
       R"({"type": "remote", "url": "http://127.0.0.1:6869/http/task", "headers": {"Authorization": "AUTH"}, "enabled": true})"},
      {EntryForm::kOpenClaw, "default", DefaultEntry(EntryForm::kOpenClaw, task, agentstest::kTestMCPToken),
       R"({"url": "http://127.0.0.1:6869/http/task", "transport": "streamable-http", "headers": {"Authorization": "AUTH"}})"},

      {EntryForm::kGemini, "sse", BuildEntry(EntryForm::kGemini, "sse", "https://h/sse", {}, headers),
       R"({"url": "https://h/sse", "type": "sse", "headers": {"X-Key": "k"}})"},
      {EntryForm::kGemini, "http", BuildEntry(EntryForm::kGemini, "http", "https://h/mcp", {}, headers),
       R"({"httpUrl": "https://h/mcp", "headers": {"X-Key": "k"}})"},
      {EntryForm::kGemini, "own http",
       BuildEntry(EntryForm::kGemini, "http", "http://127.0.0.1:6869/http/task", {}, {}),
       R"({"httpUrl": "http://127.0.0.1:6869/http/task", "headers": {"Authorization": "AUTH"}})"},
      {EntryForm::kGemini, "no type, an address", BuildEntry(EntryForm::kGemini, "", "https://h/sse", {}, {}),
       R"({"url": "https://h/sse", "type": "sse"})"},
      {EntryForm::kGemini, "stdio", BuildEntry(EntryForm::kGemini, "stdio", "npx", args, env),
       R"({"command": "npx", "args": ["-y", "pkg"], "env": {"API_TOKEN": "t"}})"},
      {EntryForm::kOpenCode, "sse", BuildEntry(EntryForm::kOpenCode, "sse", "https://h/sse", {}, headers),
       R"({"type": "remote", "url": "https://h/sse", "headers": {"X-Key": "k"}, "enabled": true})"},
      {EntryForm::kOpenCode, "http", BuildEntry(EntryForm::kOpenCode, "http", "https://h/mcp", {}, headers),
       R"({"type": "remote", "url": "https://h/mcp", "headers": {"X-Key": "k"}, "enabled": true})"},
      {EntryForm::kOpenCode, "stdio", BuildEntry(EntryForm::kOpenCode, "stdio", "npx", args, env),
       R"({"type": "local", "command": ["npx", "-y", "pkg"], "environment": {"API_TOKEN": "t"}, "enabled": true})"},
      {EntryForm::kOpenClaw, "http", BuildEntry(EntryForm::kOpenClaw, "http", "https://h/mcp", {}, headers),
       R"({"url": "https://h/mcp", "transport": "streamable-http", "headers": {"X-Key": "k"}})"},
      {EntryForm::kOpenClaw, "sse", BuildEntry(EntryForm::kOpenClaw, "sse", "https://h/sse", {}, {}),
       R"({"url": "https://h/sse"})"},
  };
  for (const auto& c : cases) {
    std::string want = c.json;
    if (auto at = want.find("AUTH"); at != std::string::npos) want.replace(at, 4, auth);
    EXPECT_EQ(EntryJson(c.form, c.entry), Json::parse(want)) << static_cast<int>(c.form) << " " << c.what;
    // What is written reads back as the same entry.
    EXPECT_EQ(MCPServerConfig::FromJson(EntryJson(c.form, c.entry)).value_or(MCPServerConfig{}), c.entry) << c.what;
  }
}

// Entries the program wrote in forms today's releases refuse or misread
// come back in the current form; the agents' own forms stay as they are.
TEST(EntryFormsTest, OlderEntriesOfTheProgramAreBroughtUpToDate) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const std::string auth = "Bearer " + std::string(agentstest::kTestMCPToken);
  struct Case {
    EntryForm form;
    std::string before, after;  // after empty: unchanged
  } cases[] = {
      {EntryForm::kGemini, R"({"url": "https://h/sse"})", R"({"url": "https://h/sse", "type": "sse"})"},
      {EntryForm::kGemini, R"({"command": "http://localhost:6869/mcp?x=1"})",
       R"({"httpUrl": "http://localhost:6869/mcp?x=1", "headers": {"Authorization": "AUTH"}})"},
      {EntryForm::kGemini, R"({"url": "https://h/sse", "type": "sse"})", ""},
      {EntryForm::kGemini, R"({"httpUrl": "https://h/mcp", "timeout": 5})", ""},
      {EntryForm::kGemini, R"({"command": "npx", "args": ["x"]})", ""},
      {EntryForm::kOpenCode, R"({"url": "https://h/sse", "type": "sse", "headers": {"A": "1"}, "timeout": 9})",
       R"({"type": "remote", "url": "https://h/sse", "headers": {"A": "1"}, "enabled": true, "timeout": 9})"},
      {EntryForm::kOpenCode, R"({"type": "stdio", "command": "npx", "args": ["-y", "p"]})",
       R"({"type": "local", "command": ["npx", "-y", "p"], "enabled": true})"},
      {EntryForm::kOpenCode, R"({"type": "stdio", "command": "https://h/mcp"})",
       R"({"type": "remote", "url": "https://h/mcp", "enabled": true})"},
      {EntryForm::kOpenCode, R"({"type": "remote", "url": "https://h/mcp", "enabled": false})", ""},
      {EntryForm::kOpenCode, R"({"type": "local", "command": ["x"]})", ""},
      {EntryForm::kOpenClaw, R"({"url": "https://h/sse", "type": "sse"})", R"({"url": "https://h/sse"})"},
      {EntryForm::kClaude, R"({"type": "stdio", "command": "http://localhost:6869/x"})", ""},
  };
  for (const auto& c : cases) {
    Json entry = Json::parse(c.before);
    std::string want = c.after.empty() ? c.before : c.after;
    if (auto at = want.find("AUTH"); at != std::string::npos) want.replace(at, 4, auth);
    EXPECT_EQ(ModernizeEntry(c.form, entry), !c.after.empty()) << c.before;
    EXPECT_EQ(utils::DumpJson(entry), utils::DumpJson(Json::parse(want))) << c.before;
  }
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
      // The test's configuration folder is its home folder too.
      {std::make_unique<OpenCodeManager>(), "opencode", h + "/opencode/opencode.json"},
      {std::make_unique<OpenClawManager>(), "openclaw", h + "/.openclaw/openclaw.json"},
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

// OpenCode reads its global file in the user's configuration folder; the
// other agents keep theirs in dot folders of the home folder whatever it is.
TEST(MCPManagerTest, OpenCodesGlobalFileFollowsTheConfigurationFolder) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const std::string h = home.path().string();
  const std::string dot_config = h + "/.config/opencode/opencode.json";
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string opencode;
  };
  const std::string elsewhere = h + "/elsewhere";
  const std::string slashed = elsewhere + "/";
  const Case cases[] = {
      {elsewhere.c_str(), elsewhere + "/opencode/opencode.json"},
      {slashed.c_str(), elsewhere + "/opencode/opencode.json"},
      // Only an absolute path counts, as the XDG rules say.
      {"elsewhere", dot_config},
      {"", dot_config},
      {nullptr, dot_config},
  };
  for (const auto& c : cases) {
    const std::string label = c.xdg ? std::string("XDG_CONFIG_HOME=") + c.xdg : "unset";
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    OpenCodeManager opencode;
    EXPECT_EQ(opencode.GetConfigPath().value_or(""), c.opencode) << label;
    ASSERT_TRUE(opencode.InstallDefaultMCPs("").has_value()) << label;
    EXPECT_TRUE(std::filesystem::exists(c.opencode)) << label;
    std::filesystem::remove(c.opencode);

    EXPECT_EQ(ClaudeManager().GetConfigPath().value_or(""), h + "/.claude.json") << label;
    EXPECT_EQ(CodexManager().GetConfigPath().value_or(""), h + "/.codex/config.toml") << label;
    EXPECT_EQ(GeminiManager().GetConfigPath().value_or(""), h + "/.gemini/settings.json") << label;
    EXPECT_EQ(QwenManager().GetConfigPath().value_or(""), h + "/.qwen/settings.json") << label;
    EXPECT_EQ(OpenClawManager().GetConfigPath().value_or(""), h + "/.openclaw/openclaw.json") << label;
  }
}

// Each command line's own variable moves its global file, as its release
// reads it; a relative value is not taken.
TEST(MCPManagerTest, GlobalFilesFollowEachCommandLinesFolderVariable) {
  testsupport::ConfigHome home;
  const std::string h = home.path().string(), d = h + "/moved";
  struct Case {
    const char* var;
    std::function<std::unique_ptr<MCPManager>()> make;
    std::string moved, usual;
  };
  const Case cases[] = {
      {"CLAUDE_CONFIG_DIR", [] { return std::make_unique<ClaudeManager>(); }, d + "/.claude.json", h + "/.claude.json"},
      {"CODEX_HOME", [] { return std::make_unique<CodexManager>(); }, d + "/config.toml", h + "/.codex/config.toml"},
      // Gemini CLI's variable stands for the home folder, Qwen Code's for
      // its own folder.
      {"GEMINI_CLI_HOME", [] { return std::make_unique<GeminiManager>(); }, d + "/.gemini/settings.json",
       h + "/.gemini/settings.json"},
      {"QWEN_HOME", [] { return std::make_unique<QwenManager>(); }, d + "/settings.json", h + "/.qwen/settings.json"},
  };
  for (const auto& c : cases) {
    {
      testsupport::ScopedEnv moved(c.var, d.c_str());
      EXPECT_EQ(c.make()->GetConfigPath().value_or(""), c.moved) << c.var;
    }
    testsupport::ScopedEnv relative(c.var, "moved");
    EXPECT_EQ(c.make()->GetConfigPath().value_or(""), c.usual) << c.var;
  }
}

// A start brings what earlier versions wrote for the built-in server under
// the name localhost to the literal address, in each agent's own form; the
// user's entries stay, and a file without such an entry is not touched.
TEST(LegacyEntriesTest, AStartRewritesOnlyTheProgramsOldEntries) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const std::string work = (home.path() / "work").string();
  struct Case {
    std::unique_ptr<MCPManager> m;
    std::string old_text;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<ClaudeManager>(),
                   R"({"mcpServers": {"velk_rpa_task": {"type": "sse", "url": "http://localhost:6869/sse/task"},
                                      "mine": {"type": "sse", "url": "https://h/sse"},
                                      "elsewhere": {"type": "sse", "url": "http://localhost:6869@h/sse"}}})"});
  cases.push_back({std::make_unique<CodexManager>(),
                   "[mcp_servers.velk_rpa_task]\nurl = \"http://localhost:6869/sse/task\"\n\n"
                   "[mcp_servers.mine]\nurl = \"https://h/mcp\"\n\n"
                   "[mcp_servers.elsewhere]\nurl = \"http://localhost:6869@h/mcp\"\n"});
  for (auto* m : std::initializer_list<MCPManager*>{new GeminiManager, new QwenManager})
    cases.push_back({std::unique_ptr<MCPManager>(m),
                     R"({"mcpServers": {"velk_rpa_task": {"url": "http://localhost:6869/sse/task"},
                                        "mine": {"httpUrl": "https://h/mcp"},
                                        "elsewhere": {"httpUrl": "http://localhost:6869@h/mcp"}}})"});
  cases.push_back({std::make_unique<OpenCodeManager>(),
                   R"({"mcp": {"velk_rpa_task": {"type": "remote", "url": "http://localhost:6869/http/task"},
                               "mine": {"type": "remote", "url": "https://h/mcp"},
                               "elsewhere": {"type": "remote", "url": "http://localhost:6869@h/mcp"}}})"});
  std::map<std::string, MCPServerMap> mine;
  for (auto& c : cases) {
    agentstest::WriteText(*c.m->GetConfigPath(), c.old_text);
    mine[c.m->Name()] = *c.m->ListMCPServers();
  }

  RewriteLegacyEntries(work);
  for (auto& c : cases) {
    const std::string text = agentstest::ReadText(*c.m->GetConfigPath());
    EXPECT_EQ(text.find("localhost:6869/"), std::string::npos) << c.m->Name() << ": " << text;
    auto listed = c.m->ListMCPServers();
    ASSERT_TRUE(listed) << c.m->Name();
    // Whose host follows the "@" is another server: the user's, kept.
    for (const char* name : {"mine", "elsewhere"})
      EXPECT_EQ(listed->at(name), mine[c.m->Name()].at(name)) << c.m->Name() << " " << name;
    const MCPServerConfig& own = listed->at("velk_rpa_task");
    EXPECT_TRUE((own.url + own.http_url).starts_with("http://127.0.0.1:6869/")) << c.m->Name() << ": " << text;
    EXPECT_EQ(own.headers.at("Authorization"), std::string("Bearer ") + agentstest::kTestMCPToken) << c.m->Name();
    EXPECT_EQ(listed->size(), 7u) << c.m->Name() << ": " << text;
    // A listing's upkeep of the defaults keeps it too.
    ASSERT_TRUE(c.m->InstallDefaultMCPs(work)) << c.m->Name();
    EXPECT_TRUE(c.m->ListMCPServers()->contains("elsewhere")) << c.m->Name();
  }
  // Nothing to bring over: no file is made or written again.
  std::map<std::string, std::string> before;
  for (auto& c : cases) before[c.m->Name()] = agentstest::ReadText(*c.m->GetConfigPath());
  RewriteLegacyEntries(work);
  for (auto& c : cases) EXPECT_EQ(agentstest::ReadText(*c.m->GetConfigPath()), before[c.m->Name()]) << c.m->Name();
  EXPECT_FALSE(std::filesystem::exists(*OpenClawManager().GetConfigPath()));
}

}  // namespace
}  // namespace agentconfig
