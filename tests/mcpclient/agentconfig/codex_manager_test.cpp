#include "mcpclient/agentconfig/codex_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mcpclient/mcp_test_support.h"
#include "support/temp_dir.h"

namespace agentconfig {
namespace {

namespace fs = std::filesystem;
using agentstest::Fixture;
using agentstest::Inode;
using agentstest::ReadText;
using agentstest::WriteText;

class CodexManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { agentstest::PlantMCPToken(); }
  fs::path Global() const { return home_.path() / ".codex/config.toml"; }
  testsupport::ConfigHome home_;
  CodexManager m_;
};

std::string DefaultSections() {
  std::string out;
  for (const auto& [key, c] : DefaultMCPConfigsInOrder(agentstest::kTestMCPToken))
    out += "\n[mcp_servers." + key + "]\nurl = \"" + c.URL + "\"\nhttp_headers = { Authorization = \"Bearer " +
           agentstest::kTestMCPToken + "\" }\n";
  return out;
}

TEST_F(CodexManagerTest, InstallOnAMissingFileWritesTheFiveSectionsAndIsStable) {
  ASSERT_TRUE(m_.InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(Global()), DefaultSections());
  // The listing reads the token header back, as the tool fetcher sends it.
  auto listed = m_.ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at("velk_rpa_task").Headers,
            (std::map<std::string, std::string>{{"Authorization", std::string("Bearer ") + agentstest::kTestMCPToken}}));
  ASSERT_TRUE(m_.InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(Global()), DefaultSections());
}

TEST_F(CodexManagerTest, InstallReplacesOnlyOurServersAndCopiesEveryOtherLine) {
  WriteText(Global(), Fixture("codex_config.toml"));
  ASSERT_TRUE(m_.InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(Global()), Fixture("codex_config.installed.toml"));
  ASSERT_TRUE(m_.InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(Global()), Fixture("codex_config.installed.toml"));
}

TEST_F(CodexManagerTest, ListingReadsServersNotLines) {
  WriteText(Global(), Fixture("codex_config.toml"));
  auto listed = m_.ListMCPServers();
  ASSERT_TRUE(listed.has_value()) << listed.error().What();
  MCPServerMap want = {
      {"docs", {}},
      {"old_local", {"http://localhost:6869/sse/workflow", "sse", "", {}}},
      {"velk_rpa_task", {"http://tasks.example/sse/task", "sse", "", {}}},
      {"team.search", {"https://search.example/mcp", "sse", "", {}}},
  };
  EXPECT_EQ(*listed, want);

  struct Case {
    std::string toml;
    MCPServerMap want;
  } cases[] = {
      {"[ mcp_servers . \"a.b\" ]  # note\r\nurl = \"http://x\"\r\n", {{"a.b", {"http://x", "sse", "", {}}}}},
      {"[mcp_servers]\nfoo = { url = \"http://f\", args = [\"a\"] }\nbar.url = \"http://b\"\n",
       {{"foo", {"http://f", "sse", "", {}}}, {"bar", {"http://b", "sse", "", {}}}}},
      {"mcp_servers.baz.url = 'http://z'\n", {{"baz", {"http://z", "sse", "", {}}}}},
      {"[mcp_servers.q]\nurl = \"http://\\u0041\"\n", {{"q", {"http://A", "sse", "", {}}}}},
      {"[mcp_servers.ml]\nurl = \"\"\"\nhttp://ml\"\"\"\n", {{"ml", {"http://ml", "sse", "", {}}}}},
      {"[mcp_servers.m]\ncommand = \"x\"\n[mcp_servers.m.env]\nK = \"v\"\n", {{"m", {}}}},
      {"url = \"http://top\"\n[other]\nurl = \"http://o\"\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteText(Global(), c.toml);
    auto got = m_.ListMCPServers();
    ASSERT_TRUE(got.has_value()) << c.toml << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.toml;
  }
}

TEST_F(CodexManagerTest, RemovalsTakeWholeServersAndNothingElse) {
  WriteText(Global(), Fixture("codex_config.toml"));
  ASSERT_TRUE(m_.RemoveDefaultMCPs().has_value());
  std::string text = ReadText(Global());
  EXPECT_EQ(text.find("old_local"), std::string::npos);
  // A comment that mentions our address is no reason to cut a section.
  EXPECT_NE(text.find("startup_timeout_sec = 20\n\n[mcp_servers.docs.env]\nAPI_KEY = \"secret\"\n"), std::string::npos);
  EXPECT_NE(text.find("url = \"http://tasks.example/sse/task\""), std::string::npos);
  ino_t ino = Inode(Global());
  ASSERT_TRUE(m_.RemoveDefaultMCPs().has_value());
  EXPECT_EQ(Inode(Global()), ino);

  // A server goes with its sub-tables, which alone would declare it again.
  ASSERT_TRUE(m_.RemoveMCPServer("", "docs").has_value());
  auto listed = m_.ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->contains("docs"));
  text = ReadText(Global());
  EXPECT_EQ(text.find("API_KEY"), std::string::npos);
  EXPECT_NE(text.find("# my tools\n"), std::string::npos);
  EXPECT_NE(text.find("[history]\nnotes = \"\"\"\n[mcp_servers.not_a_header]"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  ino = Inode(Global());
  ASSERT_TRUE(m_.RemoveMCPServer("", "absent").has_value());
  EXPECT_EQ(Inode(Global()), ino);
}

TEST_F(CodexManagerTest, AddWritesEscapedSSESectionsOnly) {
  fs::path work = home_.path() / "w";
  ASSERT_TRUE(m_.AddMCPServer(work.string(), "my \"server\"", "", "https://h/x?a=\"1\"\n[mcp_servers.evil]", {}).has_value());
  fs::path project = work / ".codex/config.toml";
  EXPECT_EQ(ReadText(project),
            "\n[mcp_servers.\"my \\\"server\\\"\"]\nurl = \"https://h/x?a=\\\"1\\\"\\n[mcp_servers.evil]\"\n");

  // Read back through the project folder as the global file.
  WriteText(Global(), ReadText(project));
  auto listed = m_.ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->begin()->first, "my \"server\"");
  EXPECT_EQ(listed->begin()->second.URL, "https://h/x?a=\"1\"\n[mcp_servers.evil]");

  ASSERT_TRUE(m_.AddMCPServer(work.string(), "my \"server\"", "sse", "http://new", {}).has_value());
  EXPECT_EQ(ReadText(project), "\n[mcp_servers.\"my \\\"server\\\"\"]\nurl = \"http://new\"\n");

  std::string before = ReadText(project);
  for (std::string type : {"stdio", "SSE", "http"}) {
    auto r = m_.AddMCPServer(work.string(), "x", type, "http://h", {});
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_EQ(r.error().What(), "Codex Manager 暂时仅支持添加 SSE 类型的 MCP 服务器");
  }
  EXPECT_EQ(ReadText(project), before);
}

TEST_F(CodexManagerTest, FilesItCantReadAreLeftAlone) {
  for (std::string text : {"model = \"unterminated\n", "[mcp_servers.x\nurl = \"u\"\n", "key without value\n",
                           "mcp_servers = { a = { url = \"http://localhost:6869/sse/task\" } }\n"}) {
    WriteText(Global(), text);
    auto r = m_.InstallDefaultMCPs("");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().What().starts_with("解析配置文件失败: ")) << r.error().What();
    EXPECT_FALSE(m_.RemoveDefaultMCPs().has_value()) << text;
    EXPECT_EQ(ReadText(Global()), text);
  }
}

TEST_F(CodexManagerTest, CarriageReturnsStayAndProjectFilesAreCleaned) {
  fs::path work = home_.path() / "w";
  std::string crlf = "model = \"o3\"\r\n[mcp_servers.old]\r\nurl = \"http://localhost:6869/sse/task\"\r\n[x]\r\ny = 1\r\n";
  WriteText(work / ".codex/config.toml", crlf);
  WriteText(Global(), crlf);
  ASSERT_TRUE(m_.InstallDefaultMCPs(work.string()).has_value());
  EXPECT_EQ(ReadText(work / ".codex/config.toml"), "model = \"o3\"\r\n[x]\r\ny = 1\r\n");
  EXPECT_EQ(ReadText(Global()), "model = \"o3\"\r\n[x]\r\ny = 1\r\n" + DefaultSections());
}

TEST(CodexCommandLineTest, NamesAndURLsNeverBecomeOptions) {
  struct Case {
    std::string name, type, value;
    std::vector<std::string> args, want;
    MCPEntryExtras extras = {};
  } cases[] = {
      {"srv", "", "https://h/mcp", {"ignored"}, {"mcp", "add", "srv", "--url", "https://h/mcp"}},
      {"srv", "stdio", "npx", {"-y", "pkg"}, {"mcp", "add", "srv", "--", "npx", "-y", "pkg"}},
      {"srv", "http", "http://h/mcp", {}, {"mcp", "add", "srv", "--", "http://h/mcp"}},
      {"srv", "", "-x", {}, {"mcp", "add", "srv", "--", "-x"}},
      {"-rf", "", "https://h", {}, {}},
      {"", "", "https://h", {}, {}},
      {"srv", "sse", "--help", {}, {}},
      // A command's environment goes before the "--"; a URL server's
      // headers have no flag and are refused rather than dropped.
      {"srv", "stdio", "npx", {"pkg"}, {"mcp", "add", "srv", "--env", "API_KEY=a=b", "--", "npx", "pkg"},
       {{}, {{"API_KEY", "a=b"}}}},
      {"srv", "stdio", "npx", {}, {}, {{}, {{"A=B", "x"}}}},
      {"srv", "sse", "https://h/sse", {}, {}, {{{"X-Key", "v"}}, {}}},
  };
  for (const auto& c : cases) {
    auto got = CodexMCPAddArgs(c.name, c.type, c.value, c.args, c.extras);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << " " << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << " " << c.value;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(CodexMCPRemoveArgs("--all").has_value());
  EXPECT_EQ(*CodexMCPRemoveArgs("srv"), (std::vector<std::string>{"mcp", "remove", "srv"}));
}

}  // namespace
}  // namespace agentconfig
