/*
 * Drives ClaudeManager against real files in a throwaway home and compares what is on disk
 * afterwards. A server can sit in three scopes: the user's, in the top-level "mcpServers" of
 * `.claude.json`; the local one, under "projects" and the folder's path in that same file; and the
 * project's, in the folder's `.mcp.json`. Listing for a folder merges the scopes, while removal by
 * bare name is refused when several of them hold it. Tests read back JSON, raw text or the inode
 * number, where an unchanged inode stands for a file that wasn't rewritten.
 */
#include "mcpclient/agentconfig/claude_manager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "mcpclient/mcp_test_support.h"
#include "support/temp_dir.h"

namespace agentconfig {
namespace {

namespace fs = std::filesystem;
using agentstest::Fixture;
using agentstest::Inode;
using agentstest::ReadJson;
using agentstest::ReadText;
using agentstest::WriteText;
using utils::Json;

class ClaudeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentstest::PlantMCPToken();
    work_ = home_.path() / "work";
    fs::create_directories(work_);
    // canonical() needs an existing folder, hence the order. It resolves links in the temporary
    // path, because the manager keys projects by real path and the tests look up work_.string()
    // literally.
    work_ = fs::canonical(work_);
  }
  fs::path Global() const { return home_.path() / ".claude.json"; }
  // `root` is const, so operator[] can't insert: both keys must already be there when a test calls
  // this.
  Json Project(const Json& root) const { return root["projects"][work_.string()]; }

  testsupport::ConfigHome home_;
  fs::path work_;
  ClaudeManager m_;
};

TEST_F(ClaudeManagerTest, AddWithoutAFileCreatesTheProjectEntry) {
  ASSERT_TRUE(m_.AddMCPServer(work_.string(), "srv", " SSE ", "http://h/sse", {}).has_value());
  Json expected = Json::object();
  // A new project entry gets this full set of keys, not just its servers. The comparison covers
  // the whole file, so an extra key at the top level would fail it too.
  expected["projects"][work_.string()] = Json::parse(R"({
      "allowedTools": [], "disabledMcpjsonServers": [], "enabledMcpjsonServers": [],
      "hasClaudeMdExternalIncludesApproved": false, "hasClaudeMdExternalIncludesWarningShown": false,
      "hasTrustDialogAccepted": false, "mcpContextUris": [],
      "mcpServers": {"srv": {"url": "http://h/sse", "type": "sse"}},
      "projectOnboardingSeenCount": 0})");
  EXPECT_EQ(ReadJson(Global()), expected);

  // An entry for the built-in server carries the MCP token as its header.
  ASSERT_TRUE(m_.AddMCPServer(work_.string(), "ours", "http", "http://localhost:6869/mcp", {}).has_value());
  // The call passes no headers and the name is arbitrary; the address on port 6869 is what earns
  // the entry its Authorization header.
  EXPECT_EQ(Project(ReadJson(Global()))["mcpServers"]["ours"],
            (Json{{"url", "http://localhost:6869/mcp"},
                  {"type", "http"},
                  {"headers", {{"Authorization", std::string("Bearer ") + agentstest::kTestMCPToken}}}}));
}

TEST_F(ClaudeManagerTest, AddTouchesOnlyTheLocalScopeOfItsFolder) {
  WriteText(Global(), Fixture("claude.json"));
  Json before = ReadJson(Global());
  ASSERT_TRUE(m_.AddMCPServer(work_.string(), "a", "stdio", "npx", {"-y", "pkg"}).has_value());
  Json after = ReadJson(Global());
  Json project = Project(after);
  EXPECT_EQ(project["mcpServers"], Json::parse(R"({"a": {"type": "stdio", "command": "npx", "args": ["-y", "pkg"]}})"));
  // With the added project taken out, what is left must equal the state before the call.
  // SortedKeys puts both sides in one key order first, since the manager reorders some maps when
  // it writes.
  after["projects"].erase(work_.string());
  EXPECT_EQ(utils::SortedKeys(after), utils::SortedKeys(before)) << "every other key, at every level, stays as it was";
  // The maps come out in byte order; values carried through keep theirs.
  auto keys = [](const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
  };
  // Sorting reaches the root, the user's servers, the project list and a project the call didn't
  // name. The check after the loop shows where it stops: the keys inside "oauthAccount" keep their
  // order.
  for (const Json* map :
       {&after, &after["mcpServers"], &after["projects"], &after["projects"]["/some/other/project"]}) {
    auto names = keys(*map);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << map->dump();
  }
  EXPECT_EQ(keys(after["oauthAccount"]), keys(before["oauthAccount"]));

  // An existing project object keeps its own keys; a second entry joins the first.
  Json root = ReadJson(Global());
  // This key isn't in the set a new entry starts with, so it would be lost if the manager rebuilt
  // the project object instead of extending it.
  root["projects"][work_.string()]["lastCost"] = 1.5;
  WriteText(Global(), utils::DumpJson(root));
  ASSERT_TRUE(m_.AddMCPServer(work_.string(), "b", "", "https://h/mcp", {}).has_value());
  project = Project(ReadJson(Global()));
  EXPECT_EQ(project["lastCost"], 1.5);
  EXPECT_EQ(project["mcpServers"].size(), 2u);
  EXPECT_EQ(project["mcpServers"]["b"], Json::parse(R"({"url": "https://h/mcp", "type": "http"})"));
}

TEST(ClaudeEntryTest, TransportTypeAndValueDecideTheShape) {
  struct Case {
    std::string type, value;
    std::vector<std::string> args;
    std::string json;
  } cases[] = {
      {"http", "http://h/mcp", {"x"}, R"({"url": "http://h/mcp", "type": "http"})"},
      {" SSE ", "http://h/sse", {}, R"({"url": "http://h/sse", "type": "sse"})"},
      {"stdio",
       "https://looks-like-a-url",
       {"a"},
       R"({"type": "stdio", "command": "https://looks-like-a-url", "args": ["a"]})"},
      {"websocket", "https://h/ws", {}, R"({"url": "https://h/ws", "type": "http"})"},
      {"websocket", "server-bin", {}, R"({"type": "stdio", "command": "server-bin"})"},
      {"", "HTTP://caps", {}, R"({"type": "stdio", "command": "HTTP://caps"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildClaudeMCPServerConfig(c.type, c.value, c.args).ToJson(), Json::parse(c.json))
        << c.type << " " << c.value;
}

TEST_F(ClaudeManagerTest, ScopesMergeByNameAndAmbiguousRemovalsAreRefused) {
  WriteText(Global(), Fixture("claude.json"));
  WriteText(work_ / ".mcp.json", Fixture("mcp.json"));
  ASSERT_TRUE(m_.AddMCPServer(work_.string(), "shared", "", "local-shared", {}).has_value());

  auto seen = m_.ListMCPServersForWorkingDir(work_.string());
  ASSERT_TRUE(seen.has_value()) << seen.error().What();
  EXPECT_EQ((*seen)["dup"].command, "project-dup");      // project over user
  EXPECT_EQ((*seen)["shared"].command, "local-shared");  // local over project
  EXPECT_EQ((*seen)["user_srv"].command, "uvx");
  auto user = m_.ListMCPServers();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->size(), 3u);

  // Both inodes are taken before two refused removals and one of an unknown name. None of the
  // three may rewrite either file, although removing "nowhere" reports success.
  ino_t g = Inode(Global()), p = Inode(work_ / ".mcp.json");
  auto r = m_.RemoveMCPServer(work_.string(), "dup");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "MCP 服务器 \"dup\" 存在于多个 scope: project, user，请显式指定 scope 后再删除");
  r = m_.RemoveMCPServer(work_.string(), "shared");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().What().find("local, project"), std::string::npos);
  EXPECT_TRUE(m_.RemoveMCPServer(work_.string(), "nowhere").has_value());
  EXPECT_EQ(Inode(Global()), g);
  EXPECT_EQ(Inode(work_ / ".mcp.json"), p);

  // A name held by one scope goes from that scope only.
  ASSERT_TRUE(m_.RemoveMCPServer(work_.string(), "user_srv").has_value());
  EXPECT_FALSE(ReadJson(Global())["mcpServers"].contains("user_srv"));
  ASSERT_TRUE(m_.RemoveMCPServer(work_.string(), "ours").has_value());
  Json project_file = ReadJson(work_ / ".mcp.json");
  EXPECT_FALSE(project_file["mcpServers"].contains("ours"));
  EXPECT_EQ(project_file["mcpServers"]["shared"]["headers"], (Json{{"X-Team", "1"}}));
  ASSERT_TRUE(m_.AddMCPServer(work_.string(), "only_local", "", "x", {}).has_value());
  ASSERT_TRUE(m_.RemoveMCPServer(work_.string(), "only_local").has_value());
  EXPECT_FALSE(Project(ReadJson(Global()))["mcpServers"].contains("only_local"));
}

TEST_F(ClaudeManagerTest, AFolderIsKeyedByItsRealAbsolutePath) {
  fs::path link = home_.path() / "link";
  fs::create_directory_symlink(work_, link);
  // Three spellings of one folder follow: through a link, with blanks and a trailing slash, and
  // relative to the current folder. They must end up as one project with three servers.
  ASSERT_TRUE(m_.AddMCPServer(link.string(), "via_link", "", "x", {}).has_value());
  ASSERT_TRUE(m_.AddMCPServer("  " + work_.string() + "/  ", "blanks", "", "x", {}).has_value());
  char cwd[PATH_MAX];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The current folder belongs to the whole process, and a failed ASSERT returns at once. So the
  // two results are only stored here and checked after the chdir back; otherwise a failure would
  // leave later tests in this temporary folder.
  ASSERT_EQ(::chdir(home_.path().c_str()), 0);
  auto relative = m_.AddMCPServer("work", "relative", "", "x", {});
  auto current = m_.ListMCPServersForWorkingDir("");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative.has_value());

  Json projects = ReadJson(Global())["projects"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects.begin().key(), work_.string());
  EXPECT_EQ(projects[work_.string()]["mcpServers"].size(), 3u);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->empty()) << "the home folder has no entry of its own";
}

TEST_F(ClaudeManagerTest, AnUnreadableStateFileIsNeverOverwritten) {
  // A zero-byte file, broken syntax and a valid value that isn't an object are refused by all four
  // operations. If such a file were taken for empty, adding one server would replace whatever the
  // user had in it.
  for (std::string text : {"", "not json", "[1, 2]"}) {
    WriteText(Global(), text);
    auto add = m_.AddMCPServer(work_.string(), "a", "", "x", {});
    ASSERT_FALSE(add.has_value()) << text;
    EXPECT_TRUE(add.error().What().starts_with("解析 Claude 配置文件失败: ")) << add.error().What();
    EXPECT_FALSE(m_.ListMCPServers().has_value());
    EXPECT_FALSE(m_.ListMCPServersForWorkingDir(work_.string()).has_value());
    EXPECT_FALSE(m_.RemoveMCPServer(work_.string(), "a").has_value());
    EXPECT_EQ(ReadText(Global()), text);
  }
  WriteText(Global(), R"({"projects": [1]})");
  auto add = m_.AddMCPServer(work_.string(), "a", "", "x", {});
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(add.error().What().starts_with("解析 Claude projects 字段失败: ")) << add.error().What();

  WriteText(Global(), R"({"mcpServers": {"x": {"args": 3}}})");
  auto listed = m_.ListMCPServers();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().What().starts_with("解析 user mcpServers 失败: ")) << listed.error().What();

  // The state file is fine and doesn't hold "a", but the name can't be ruled out of `.mcp.json`
  // while that doesn't parse, so the removal fails instead of reporting success.
  WriteText(work_ / ".mcp.json", "");
  WriteText(Global(), "{}");
  auto blocked = m_.RemoveMCPServer(work_.string(), "a");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().What().starts_with("解析 project scope 配置文件失败: ")) << blocked.error().What();
}

TEST_F(ClaudeManagerTest, DefaultsGoToTheUserScopeAndLeaveTheRestAlone) {
  WriteText(Global(), Fixture("claude.json"));
  WriteText(work_ / ".mcp.json", Fixture("mcp.json"));
  Json before = ReadJson(Global());
  ASSERT_TRUE(m_.InstallDefaultMCPs(work_.string()).has_value());

  Json after = ReadJson(Global());
  for (const char* key : {"numStartups", "theme", "oauthAccount", "projects", "tipsHistory"})
    EXPECT_EQ(after[key], before[key]) << key;
  Json servers = after["mcpServers"];
  EXPECT_FALSE(servers.contains("old_local"));
  EXPECT_EQ(servers["user_srv"], before["mcpServers"]["user_srv"]);
  for (const auto& [key, c] : DefaultMCPConfigsInOrder(agentstest::kTestMCPToken))
    EXPECT_EQ(servers[key],
              (Json{{"url", c.url},
                    {"type", "sse"},
                    {"headers", {{"Authorization", std::string("Bearer ") + agentstest::kTestMCPToken}}}}))
        << key;
  // Passing a folder makes the install clean that folder's `.mcp.json` as well: "ours" goes and
  // "shared" stays.
  Json project_file = ReadJson(work_ / ".mcp.json");
  EXPECT_FALSE(project_file["mcpServers"].contains("ours"));
  EXPECT_TRUE(project_file["mcpServers"].contains("shared"));

  ino_t ino = Inode(Global());
  ASSERT_TRUE(m_.InstallDefaultMCPs(work_.string()).has_value());
  EXPECT_EQ(Inode(Global()), ino);

  ASSERT_TRUE(m_.RemoveDefaultMCPs().has_value());
  after = ReadJson(Global());
  // "old_local" isn't expected back: the install had already dropped it, and removing the defaults
  // doesn't restore it.
  Json kept = Json::object();
  kept["dup"] = before["mcpServers"]["dup"];
  kept["user_srv"] = before["mcpServers"]["user_srv"];
  EXPECT_EQ(utils::SortedKeys(after["mcpServers"]), utils::SortedKeys(kept));
  EXPECT_EQ(after["projects"], before["projects"]);

  // A zero-byte state file counts as empty for the defaults.
  WriteText(Global(), "");
  // AddMCPServer refuses the same file, but the install starts from an empty object, so the five
  // defaults are all there is.
  ASSERT_TRUE(m_.InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadJson(Global())["mcpServers"].size(), 5u);
}

}  // namespace
}  // namespace agentconfig
