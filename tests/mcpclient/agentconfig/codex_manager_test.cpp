/*
 * Checks CodexManager on `.codex/config.toml`, largely by comparing exact text, since the manager
 * edits TOML in place and must copy the lines it doesn't own. Listing reads the global file under
 * the home; adding with a folder writes that folder's own file, and installing the defaults fills
 * the global file and cleans the folder's. The last test uses no manager: it covers the functions
 * that build the arguments of `codex mcp add` and `codex mcp remove` and refuse entries whose
 * secrets would show on a command line.
 */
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

// Codex speaks streamable HTTP only: the groups' /http/ paths.
std::string DefaultSections() {
  // The text is exact to the byte. Each section opens with a blank line, so a file made from
  // nothing starts with one, and the sections can be appended straight after existing text.
  std::string out;
  for (const auto& e : DefaultMCPEntries())
    out += "\n[mcp_servers." + e.key + "]\nurl = \"http://127.0.0.1:6869" + e.HTTPPath() +
           "\"\nhttp_headers = { Authorization = \"Bearer " + agentstest::kTestMCPToken +
           "\" }\ndefault_tools_approval_mode = \"approve\"\n";
  return out;
}

// What listing returns for an entry with an address: the type is "http" whatever the path, even
// for `/sse/workflow`.
MCPServerConfig At(std::string url) {
  MCPServerConfig c;
  c.url = std::move(url);
  c.type = "http";
  return c;
}

TEST_F(CodexManagerTest, InstallOnAMissingFileWritesTheFiveSectionsAndIsStable) {
  ASSERT_TRUE(m_.InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(Global()), DefaultSections());
  // The listing reads the token header back, as the tool fetcher sends it.
  auto listed = m_.ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(
      listed->at("velk_rpa_task").headers,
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
      {"old_local", At("http://localhost:6869/sse/workflow")},
      {"velk_rpa_task", At("http://tasks.example/sse/task")},
      {"team.search", At("https://search.example/mcp")},
  };
  EXPECT_EQ(*listed, want);

  struct Case {
    std::string toml;
    MCPServerMap want;
  } cases[] = {
      {"[ mcp_servers . \"a.b\" ]  # note\r\nurl = \"http://x\"\r\n", {{"a.b", At("http://x")}}},
      {"[mcp_servers]\nfoo = { url = \"http://f\", args = [\"a\"] }\nbar.url = \"http://b\"\n",
       {{"foo", At("http://f")}, {"bar", At("http://b")}}},
      {"mcp_servers.baz.url = 'http://z'\n", {{"baz", At("http://z")}}},
      {"[mcp_servers.q]\nurl = \"http://\\u0041\"\n", {{"q", At("http://A")}}},
      {"[mcp_servers.ml]\nurl = \"\"\"\nhttp://ml\"\"\"\n", {{"ml", At("http://ml")}}},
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
  // This section bears the name of a default, velk_rpa_task, but its address is on another host,
  // so it is the user's and stays.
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
  // The bracketed line sits inside a multi-line string. Cutting sections by looking for lines that
  // start with "[" would mistake it for a header, so its survival shows that strings are taken
  // into account.
  EXPECT_NE(text.find("[history]\nnotes = \"\"\"\n[mcp_servers.not_a_header]"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  ino = Inode(Global());
  ASSERT_TRUE(m_.RemoveMCPServer("", "absent").has_value());
  EXPECT_EQ(Inode(Global()), ino);
}

TEST_F(CodexManagerTest, AddWritesEscapedSections) {
  fs::path work = home_.path() / "w";
  // Name and address contain quotes, and the address a line break followed by something shaped
  // like a header. Written raw, that would open a second server section; escaped, the break
  // becomes `\n` inside the string. The work folder doesn't exist yet, so the call has to create
  // it too.
  ASSERT_TRUE(
      m_.AddMCPServer(work.string(), "my \"server\"", "", "https://h/x?a=\"1\"\n[mcp_servers.evil]", {}).has_value());
  fs::path project = work / ".codex/config.toml";
  // Every server the program writes lets its turns call the tools unasked.
  const std::string approve = "default_tools_approval_mode = \"approve\"\n";
  EXPECT_EQ(
      ReadText(project),
      "\n[mcp_servers.\"my \\\"server\\\"\"]\nurl = \"https://h/x?a=\\\"1\\\"\\n[mcp_servers.evil]\"\n" + approve);

  // Read back through the project folder as the global file.
  WriteText(Global(), ReadText(project));
  // Listing takes no folder and reads the global file, hence the copy. One server with the
  // original name and address shows that escaping and parsing undo each other.
  auto listed = m_.ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->begin()->first, "my \"server\"");
  EXPECT_EQ(listed->begin()->second.url, "https://h/x?a=\"1\"\n[mcp_servers.evil]");

  // Streamable HTTP with its headers; a command with its arguments and
  // environment; the built-in server's event stream as its streamable twin.
  MCPEntryExtras headers, env;
  headers.headers = {{"X-Key", "k"}};
  env.env = {{"API_TOKEN", "t"}};
  // Reusing the name replaces the whole section: the expected text holds the new address alone,
  // with no trace of the old one.
  ASSERT_TRUE(m_.AddMCPServer(work.string(), "my \"server\"", "http", "http://new", {}, headers).has_value());
  EXPECT_EQ(
      ReadText(project),
      "\n[mcp_servers.\"my \\\"server\\\"\"]\nurl = \"http://new\"\nhttp_headers = { X-Key = \"k\" }\n" + approve);
  ASSERT_TRUE(m_.AddMCPServer(work.string(), "cmd", "stdio", "npx", {"-y", "p"}, env).has_value());
  EXPECT_NE(
      ReadText(project).find(
          "\n[mcp_servers.cmd]\ncommand = \"npx\"\nargs = [\"-y\", \"p\"]\nenv = { API_TOKEN = \"t\" }\n" + approve),
      std::string::npos);
  // The path `/sse/task` is turned into `/http/task` and the token header added, because the
  // address is the built-in server's. An event stream on another host, tried below, has no such
  // twin.
  ASSERT_TRUE(m_.AddMCPServer(work.string(), "own", "sse", "http://127.0.0.1:6869/sse/task", {}).has_value());
  EXPECT_NE(ReadText(project).find("\n[mcp_servers.own]\nurl = \"http://127.0.0.1:6869/http/task\"\nhttp_headers = { "
                                   "Authorization = \"Bearer " +
                                   std::string(agentstest::kTestMCPToken) + "\" }\n"),
            std::string::npos);

  // Another server's event stream is out of Codex's reach: refused, by name.
  std::string before = ReadText(project);
  for (std::string type : {"sse", " SSE "}) {
    auto r = m_.AddMCPServer(work.string(), "x", type, "http://h/sse", {});
    ASSERT_FALSE(r.has_value()) << type;
    EXPECT_TRUE(r.error().What().starts_with("Codex can't connect to an SSE MCP server")) << r.error().What();
  }
  EXPECT_EQ(ReadText(project), before);
}

// A server "codex mcp add" wrote gets its approval in its own table, as
// the servers the program writes itself have it, so that a turn reads it
// whatever the program remembers; the user's own stay as they are.
TEST_F(CodexManagerTest, AddedServersAreApprovedInTheirOwnTables) {
  const std::string added =
      "model = \"m\"\n\n[mcp_servers.docs]\nurl = \"http://h/mcp\"\n\n[mcp_servers.tool]\ncommand = \"node\"\n"
      "args = [\"a.js\"]\n\n[mcp_servers.tool.env]\nK = \"v\"\n\n[mcp_servers.mine]\ncommand = \"x\"\n"
      "default_tools_approval_mode = \"prompt\"\n";
  WriteText(Global(), added);
  // The result says whether the named table is approved now, not whether the file was written: it
  // is true again for "docs" below, where the inode stays the same.
  EXPECT_EQ(*m_.ApproveMCPServer("docs"), true);
  EXPECT_EQ(*m_.ApproveMCPServer("tool"), true);
  const std::string approve = "default_tools_approval_mode = \"approve\"";
  // The approval goes directly under the header. Appended after the last line of "tool" it would
  // fall into [mcp_servers.tool.env] and become an environment variable.
  EXPECT_EQ(ReadText(Global()), "model = \"m\"\n\n[mcp_servers.docs]\n" + approve +
                                    "\nurl = \"http://h/mcp\"\n\n[mcp_servers.tool]\n" + approve +
                                    "\ncommand = \"node\"\nargs = [\"a.js\"]\n\n[mcp_servers.tool.env]\nK = \"v\"\n\n"
                                    "[mcp_servers.mine]\ncommand = \"x\"\ndefault_tools_approval_mode = \"prompt\"\n");
  // Counts the mode "approve" alone, so "mine" with "prompt" is left out. Unlike ListMCPServers,
  // this listing fills in the command.
  auto approved = m_.ListApprovedMCPServers();
  ASSERT_TRUE(approved.has_value());
  ASSERT_EQ(approved->size(), 2u);
  EXPECT_EQ(approved->at("docs").url, "http://h/mcp");
  EXPECT_EQ(approved->at("tool").command, "node");

  // Once is enough; a mode set otherwise becomes the approval.
  const ino_t ino = Inode(Global());
  EXPECT_EQ(*m_.ApproveMCPServer("docs"), true);
  EXPECT_EQ(Inode(Global()), ino);
  // The old "prompt" line goes and the new one is put under the header; the same key twice in one
  // table would make the TOML invalid.
  EXPECT_EQ(*m_.ApproveMCPServer("mine"), true);
  EXPECT_TRUE(ReadText(Global()).ends_with("[mcp_servers.mine]\n" + approve + "\ncommand = \"x\"\n"))
      << ReadText(Global());
  // No table of that name, or no file: nothing is written.
  EXPECT_EQ(*m_.ApproveMCPServer("absent"), false);
  // Declared through a dotted key, this server has no header line to put the mode under, so the
  // answer is false.
  WriteText(Global(), "mcp_servers.inline = { url = \"http://h\" }\n");
  EXPECT_EQ(*m_.ApproveMCPServer("inline"), false);
  fs::remove(Global());
  EXPECT_EQ(*m_.ApproveMCPServer("docs"), false);
  EXPECT_FALSE(fs::exists(Global()));
  // Lines that end in a carriage return keep it.
  WriteText(Global(), "[mcp_servers.docs]\r\nurl = \"http://h\"\r\n");
  EXPECT_EQ(*m_.ApproveMCPServer("docs"), true);
  EXPECT_EQ(ReadText(Global()), "[mcp_servers.docs]\r\n" + approve + "\r\nurl = \"http://h\"\r\n");
}

TEST_F(CodexManagerTest, FilesItCantReadAreLeftAlone) {
  // The first three aren't valid TOML. The fourth is, but its entry for the built-in server sits
  // inside an inline table, and both install and removal refuse the file rather than edit it.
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
  std::string crlf =
      "model = \"o3\"\r\n[mcp_servers.old]\r\nurl = \"http://localhost:6869/sse/task\"\r\n[x]\r\ny = 1\r\n";
  // Both files get the same text, with the section to drop in the middle: the cut has to start at
  // its header and end right before `[x]`.
  WriteText(work / ".codex/config.toml", crlf);
  WriteText(Global(), crlf);
  ASSERT_TRUE(m_.InstallDefaultMCPs(work.string()).has_value());
  EXPECT_EQ(ReadText(work / ".codex/config.toml"), "model = \"o3\"\r\n[x]\r\ny = 1\r\n");
  // Only the global file gets the defaults, and they come with plain line breaks even after lines
  // that end in a carriage return.
  EXPECT_EQ(ReadText(Global()), "model = \"o3\"\r\n[x]\r\ny = 1\r\n" + DefaultSections());
}

// The command line carries names, addresses and commands, never a secret:
// every local user can read it while it runs.
TEST(CodexCommandLineTest, NamesAndURLsNeverBecomeOptionsAndSecretsStayOff) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  // An empty `want` means that the entry must be refused. `extras` lists headers first, then the
  // environment, which is how to read the nested braces in the rows below.
  struct Case {
    std::string name, type, value;
    std::vector<std::string> args, want;
    MCPEntryExtras extras = {};
  } cases[] = {
      {"srv", "", "https://h/mcp", {"ignored"}, {"mcp", "add", "srv", "--url", "https://h/mcp"}},
      {"srv", "stdio", "npx", {"-y", "pkg"}, {"mcp", "add", "srv", "--", "npx", "-y", "pkg"}},
      {"srv", "http", "http://h/mcp", {}, {"mcp", "add", "srv", "--url", "http://h/mcp"}},
      {"srv", "", "-x", {}, {"mcp", "add", "srv", "--", "-x"}},
      {"-rf", "", "https://h", {}, {}},
      {"", "", "https://h", {}, {}},
      {"srv", "http", "--help", {}, {}},
      {"srv", "sse", "https://h/sse", {}, {}},  // Codex can't reach an event stream
      // Secrets of every kind go to the file instead.
      {"srv", "stdio", "npx", {"pkg"}, {}, {{}, {{"API_KEY", "a=b"}}}},
      {"srv", "http", "https://h/mcp", {}, {}, {{{"X-Key", "v"}}, {}}},
      {"srv", "http", "https://h/mcp?key=v", {}, {}},
      {"srv", "stdio", "npx", {"--api-key", "v"}, {}},
      {"srv", "stdio", "curl", {"-H", "Authorization: Bearer v"}, {}},
      {"plain", "stdio", "node", {"srv.js", "postgresql://u:PGSECRET8@db/x"}, {}},
      {"srv", "stdio", "node", {"srv.js", "--url=https://h/x?access_token=v"}, {}},
      {"srv", "stdio", "gh-mcp", {"--pat", "v"}, {}},
      {"srv", "stdio", "gh-mcp", {"GITHUB_PAT=v"}, {}},
      {"srv", "sse", "http://localhost:6869/sse/task", {}, {}},  // the MCP token
  };
  // The accepted rows keep options and data apart: "--" goes before a command, so even "-x" is
  // passed on as a program. A name or an address has no such separator in front of it, so "-rf"
  // and "--help" are refused in those places, where they could be taken for options.
  for (const auto& c : cases) {
    auto got = CodexMCPAddArgs(c.name, c.type, c.value, c.args, c.extras);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name << " " << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << " " << c.value << ": " << got.error().What();
      EXPECT_EQ(*got, c.want);
    }
  }
  // No secret is passed in here. The address alone decides, because the entry for the built-in
  // server needs the token.
  EXPECT_TRUE(CodexEntryCarriesSecrets("sse", "http://localhost:6869/sse/task", {}, {}));
  EXPECT_TRUE(CodexEntryCarriesSecrets("stdio", "npx", {}, {{}, {{"K", "v"}}}));
  EXPECT_FALSE(CodexEntryCarriesSecrets("stdio", "npx", {"-y", "pkg"}, {}));
  EXPECT_FALSE(CodexEntryCarriesSecrets("http", "https://h/mcp", {}, {}));
  EXPECT_FALSE(CodexMCPRemoveArgs("--all").has_value());
  EXPECT_EQ(*CodexMCPRemoveArgs("srv"), (std::vector<std::string>{"mcp", "remove", "srv"}));
}

}  // namespace
}  // namespace agentconfig
