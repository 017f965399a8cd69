/*
 * Runs one set of tests over four managers that keep MCP servers in a JSON settings file, then a
 * few for what is peculiar to one agent. A Flavor row supplies the manager's factory, its file
 * paths, the key that holds its servers and its entry form; the fixture turns these into full
 * paths, a JSON pointer and adapted fixture text, so a test body names an agent only where the
 * outcome differs. Adding with a folder goes to that folder's file, while listing reads the global
 * one.
 */
#include "mcpclient/agentconfig/json_file_managers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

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

struct Flavor {
  std::string label;
  // A factory rather than a manager: the table is built before any test runs, and this way a
  // manager is made once the test's temporary home is in place.
  std::function<std::unique_ptr<JSONFileManager>()> make;
  std::string global;   // under home (OpenCode: the configuration folder, the same here)
  std::string project;  // under the working folder
  // A dot means nesting: "mcp.servers" is the object "servers" inside "mcp".
  std::string key;
  bool typed;  // keeps "$schema" and drops an empty MCP object
  EntryForm form;
};

// GoogleTest prints a parameter with this operator in its messages; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Flavor& f) { return os << f.label; }

// Gemini and Qwen share key and form and differ in path. The project files of OpenCode and
// OpenClaw lie directly in the working folder, not in a dot folder of their own.
const Flavor kFlavors[] = {
    {"Gemini", [] { return std::make_unique<GeminiManager>(); }, ".gemini/settings.json", ".gemini/settings.json",
     "mcpServers", false, EntryForm::kGemini},
    {"Qwen", [] { return std::make_unique<QwenManager>(); }, ".qwen/settings.json", ".qwen/settings.json", "mcpServers",
     false, EntryForm::kGemini},
    {"OpenCode", [] { return std::make_unique<OpenCodeManager>(); }, "opencode/opencode.json", "opencode.json", "mcp",
     true, EntryForm::kOpenCode},
    {"OpenClaw", [] { return std::make_unique<OpenClawManager>(); }, ".openclaw/openclaw.json", "openclaw.json",
     "mcp.servers", true, EntryForm::kOpenClaw},
};

class JSONFileManagerTest : public ::testing::TestWithParam<Flavor> {
 protected:
  void SetUp() override {
    agentstest::PlantMCPToken();
    work_ = home_.path() / "work";
    fs::create_directories(work_);
  }
  const Flavor& F() const { return GetParam(); }
  fs::path Global() const { return home_.path() / F().global; }
  fs::path Project() const { return work_ / F().project; }
  // Where this agent keeps its MCP object.
  Json::json_pointer P() const {
    // "mcp.servers" becomes "/mcp/servers", and assigning through the pointer creates the outer
    // object if it isn't there.
    std::string key = F().key;
    for (char& c : key) c = c == '.' ? '/' : c;
    return Json::json_pointer("/" + key);
  }
  // The shared fixtures spell the MCP key "mcpServers".
  std::string InFlavor(std::string text) const {
    // Renaming can't produce a nested key, so the servers are moved in the parsed tree. The text
    // must therefore be valid JSON, and it loses its layout when dumped; the other agents' text
    // keeps its own.
    if (F().key.find('.') != std::string::npos) {
      Json root = Json::parse(text);
      Json servers = root["mcpServers"];
      root.erase("mcpServers");
      root[P()] = std::move(servers);
      return root.dump();
    }
    const std::string from = "\"mcpServers\"", to = "\"" + F().key + "\"";
    // Stepping by to.size() moves past what was just written. For Gemini the new text equals the
    // old, and without the step the search would find the same place over and over.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  }
  // The built-in server's entry under `key` as this agent is given it.
  Json Expected(const std::string& key) const {
    // Built with the program's own DefaultEntry and EntryJson, so a match shows that the right
    // entry was written in the right place, not that its shape is right. The shapes are spelled
    // out by hand in the test of AddMCPServer.
    for (const auto& e : DefaultMCPEntries())
      if (e.key == key) return EntryJson(F().form, DefaultEntry(F().form, e, agentstest::kTestMCPToken));
    return Json();
  }

  testsupport::ConfigHome home_;
  fs::path work_;
};

TEST_P(JSONFileManagerTest, InstallOnAMissingFileWritesOnlyTheDefaultsAndThenNothing) {
  auto m = F().make();
  auto r = m->InstallDefaultMCPs("");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(*r);
  Json root = ReadJson(Global());
  // Besides the servers, what keeps the agent from rewriting the file:
  // Qwen Code's settings version, OpenCode's schema.
  const Json extra = F().label == "Qwen"       ? Json{{"$version", 4}}
                     : F().label == "OpenCode" ? Json{{"$schema", "https://opencode.ai/config.json"}}
                                               : Json::object();
  // The servers take one top-level key for every agent, since OpenClaw's two levels hang under the
  // single "mcp". Qwen and OpenCode have one more, which makes two.
  ASSERT_EQ(root.size(), 1u + extra.size());
  for (auto it = extra.begin(); it != extra.end(); ++it) EXPECT_EQ(root[it.key()], *it);
  Json expected = Json::object();
  for (const auto& e : DefaultMCPEntries()) expected[e.key] = Expected(e.key);
  EXPECT_EQ(utils::SortedKeys(root[P()]), utils::SortedKeys(expected));
  EXPECT_EQ(ReadText(Global()).back(), '}');

  std::string before = ReadText(Global());
  ino_t ino = Inode(Global());
  ASSERT_TRUE(m->InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(Global()), before);
  EXPECT_EQ(Inode(Global()), ino) << "an up-to-date file must not be rewritten";

  auto listed = m->ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 5u);
}

TEST_P(JSONFileManagerTest, InstallAndRemoveKeepEverythingThatIsNotOurs) {
  std::string original = InFlavor(Fixture("settings_global.json"));
  WriteText(Global(), original);
  Json before = ReadJson(Global());

  auto m = F().make();
  ASSERT_TRUE(m->InstallDefaultMCPs("").has_value());
  // OpenCode's file gains one top-level key, its "$schema"; the others gain none, so Qwen's isn't
  // given a "$version" here as a new file would be.
  Json after = ReadJson(Global());
  // Unknown keys keep their value; so do the user's entries and the keys
  // inside them that we don't manage.
  ASSERT_EQ(after.size(), before.size() + (F().label == "OpenCode" ? 1 : 0));
  EXPECT_EQ(after.begin().key(), "theme");  // the file's keys in its own order
  EXPECT_EQ(after["theme"], before["theme"]);
  EXPECT_EQ(after["general"], before["general"]);
  const Json& servers = after[P()];
  EXPECT_EQ(servers["mine"], before[P()]["mine"]);
  EXPECT_EQ(servers["other_port"], before[P()]["other_port"]);
  EXPECT_FALSE(servers.contains("old_local"));
  // The literal address under a name of the user's stays theirs.
  EXPECT_EQ(servers["literal_local"], before[P()]["literal_local"]);
  // "localhost:6869@" is a login before another host: the user's server.
  EXPECT_EQ(servers["elsewhere"], before[P()]["elsewhere"]);
  EXPECT_EQ(servers["velk_rpa_task"], Expected("velk_rpa_task"));
  // Five defaults and the four entries that stay: mine, other_port, literal_local and elsewhere.
  EXPECT_EQ(servers.size(), 9u);

  auto removed = m->RemoveDefaultMCPs();
  ASSERT_TRUE(removed.has_value());
  Json left = ReadJson(Global())[P()];
  EXPECT_EQ(left, (Json{{"mine", before[P()]["mine"]},
                        {"other_port", before[P()]["other_port"]},
                        {"literal_local", before[P()]["literal_local"]},
                        {"elsewhere", before[P()]["elsewhere"]}}));
  ino_t ino = Inode(Global());
  ASSERT_TRUE(m->RemoveDefaultMCPs().has_value());
  EXPECT_EQ(Inode(Global()), ino);
}

TEST_P(JSONFileManagerTest, ABrokenGlobalFileIsLeftAsItWasWithAClearError) {
  // `wrong_kind` is empty for the syntax error, and any string ends with an empty one, so the
  // parser's own wording isn't checked there. The other rows pin down where the value sits, such
  // as "x: args[1]" for the number in ["a", 2].
  struct Case {
    std::string text, error_prefix;
    std::string wrong_kind;  // how the error ends, for a value of the wrong kind
  } cases[] = {
      {"{\"theme\": ", "解析配置文件失败: ", ""},
      {"[1, 2]", "解析配置文件失败: ", Global().string() + ": expected an object, found array"},
      {InFlavor(R"({"mcpServers": {"x": {"url": "u", "args": "a b"}}})"),
       "解析 " + F().key + " 失败: ", Global().string() + ": x: args: expected an array of strings, found string"},
      {InFlavor(R"({"mcpServers": {"x": {"url": "u", "args": ["a", 2]}}})"),
       "解析 " + F().key + " 失败: ", Global().string() + ": x: args[1]: expected a string, found number 2"},
      {InFlavor(R"({"mcpServers": ["x"]})"),
       "解析 " + F().key + " 失败: ", Global().string() + ": expected an object, found array"},
  };
  auto m = F().make();
  for (const auto& c : cases) {
    WriteText(Global(), c.text);
    auto r = m->InstallDefaultMCPs("");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().What().starts_with(c.error_prefix)) << r.error().What();
    EXPECT_TRUE(r.error().What().ends_with(c.wrong_kind)) << r.error().What();
    auto rd = m->RemoveDefaultMCPs();
    ASSERT_FALSE(rd.has_value()) << c.text;
    EXPECT_EQ(ReadText(Global()), c.text);
    auto listed = m->ListMCPServers();
    ASSERT_FALSE(listed.has_value()) << c.text;
    // Every error says which file to fix.
    for (const auto* e : {&r.error(), &rd.error(), &listed.error()})
      EXPECT_NE(e->What().find(Global().string()), std::string::npos) << e->What();
  }
  // Nothing at all, or null, is an empty settings file.
  for (std::string empty : {"", "  \n", "null"}) {
    WriteText(Global(), empty);
    ASSERT_TRUE(m->InstallDefaultMCPs("").has_value()) << empty;
    EXPECT_EQ(ReadJson(Global())[P()].size(), 5u);
  }
}

TEST_P(JSONFileManagerTest, OlderDefaultEntriesAreWrittenAgain) {
  const Json auth = {{"Authorization", std::string("Bearer ") + agentstest::kTestMCPToken}};
  // The forms the program wrote before, which today's releases misread or
  // refuse: a bare event-stream "url", with or without "type": "sse".
  for (bool typed : {false, true}) {
    Json servers = Json::object();
    for (const auto& e : DefaultMCPEntries()) {
      // These are the keys of the defaults themselves, so the install has to overwrite in place:
      // the count stays five instead of growing to ten.
      servers[e.key] = Json{{"url", "http://localhost:6869" + e.path}, {"headers", auth}};
      if (typed) servers[e.key]["type"] = "sse";
    }
    Json root = Json::object();
    root[P()] = servers;
    WriteText(Global(), utils::DumpJson(root));
    ASSERT_TRUE(F().make()->InstallDefaultMCPs("").has_value());
    EXPECT_EQ(ReadJson(Global())[P()]["velk_rpa_task"], Expected("velk_rpa_task")) << typed;
    EXPECT_EQ(ReadJson(Global())[P()].size(), 5u);
  }

  // An entry without the token, or with another one, is written again.
  for (const Json& headers : {Json(), Json{{"Authorization", "Bearer old"}}}) {
    // Starts from the file as last brought up to date, so the header is the one stale thing in it:
    // first missing, then with another token.
    Json stale = ReadJson(Global());
    if (headers.is_null())
      stale[P()]["velk_rpa_task"].erase("headers");
    else
      stale[P()]["velk_rpa_task"]["headers"] = headers;
    WriteText(Global(), utils::DumpJson(stale));
    ino_t ino = Inode(Global());
    ASSERT_TRUE(F().make()->InstallDefaultMCPs("").has_value());
    // A rewrite leaves a new inode. This is the counterpart of the equal-inode checks, which would
    // prove little if a write kept the number.
    EXPECT_NE(Inode(Global()), ino) << headers;
    EXPECT_EQ(ReadJson(Global())[P()]["velk_rpa_task"], Expected("velk_rpa_task"));
  }
}

TEST_P(JSONFileManagerTest, AddWritesTheEntryShapeOfThisAgent) {
  // What a row should be read as. An empty type leaves the choice to the value; a given one is
  // trimmed and compared without regard to case.
  enum Kind { kCommand, kStream, kStreamable };
  struct Case {
    std::string type, value;
    std::vector<std::string> args;
    Kind kind;
  } cases[] = {
      {"", "npx", {"-y", "srv"}, kCommand},
      {"", "https://h/mcp", {}, kStream},
      {"", "httpie-wrapper", {}, kStream},  // any value that begins with the letters http
      {"sse", "http://h/sse", {"ignored"}, kStream},
      {"SSE", "http://h/sse", {}, kStream},
      {"http", "http://h/mcp", {}, kStreamable},
      {" HTTP ", "http://h/mcp", {"ignored"}, kStreamable},
      {"stdio", "uvx", {}, kCommand},
      {"sse", "http://127.0.0.1:6869/sse/task", {}, kStream},  // the built-in server: with the token
      {"http", "http://127.0.0.1:6869/http/task", {}, kStreamable},
  };
  const Json auth = {{"Authorization", std::string("Bearer ") + agentstest::kTestMCPToken}};
  auto m = F().make();
  for (const auto& c : cases) {
    // The rows share the name "srv", so going from a command to an address and back would show any
    // key left over from the entry before.
    ASSERT_TRUE(m->AddMCPServer(work_.string(), "srv", c.type, c.value, c.args).has_value())
        << c.type << " " << c.value;
    // True for the last two rows alone, which name the built-in server; they get the token header
    // though the call passes none.
    const bool own = c.value.find(":6869/") != std::string::npos;
    Json want = Json::object();
    // The same input takes three shapes. Gemini tells transports apart by key: "url" for an event
    // stream, "httpUrl" for streamable HTTP. OpenCode has a single "remote" type for both and
    // folds a command and its arguments into one list, so "npx" with {"-y", "srv"} becomes ["npx",
    // "-y", "srv"]. OpenClaw adds "transport" for streamable HTTP. Arguments given beside an
    // address are dropped.
    switch (F().form) {
      case EntryForm::kGemini:
        if (c.kind == kCommand) want = {{"command", c.value}};
        if (c.kind == kStream) want = {{"url", c.value}, {"type", "sse"}};
        if (c.kind == kStreamable) want = {{"httpUrl", c.value}};
        if (c.kind == kCommand && !c.args.empty()) want["args"] = c.args;
        break;
      case EntryForm::kOpenCode: {
        Json line = Json::array({c.value});
        for (const auto& a : c.args) line.push_back(a);
        want = c.kind == kCommand ? Json{{"type", "local"}, {"command", line}}
                                  : Json{{"type", "remote"}, {"url", c.value}};
        break;
      }
      case EntryForm::kOpenClaw:
        want = {{c.kind == kCommand ? "command" : "url", c.value}};
        if (c.kind == kStreamable) want["transport"] = "streamable-http";
        if (c.kind == kCommand && !c.args.empty()) want["args"] = c.args;
        break;
      default:
        FAIL();
    }
    if (own) want["headers"] = auth;
    if (F().form == EntryForm::kOpenCode) want["enabled"] = true;
    EXPECT_EQ(ReadJson(Project())[P()]["srv"], want) << c.type << " " << c.value;
  }
  EXPECT_EQ(ReadJson(Project())[P()].size(), 1u) << "adding a name again replaces it";
  // The project file is not the global one that listing reads.
  auto listed = m->ListMCPServers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// The sessions' project files are the program's own: an entry it wrote in
// a form the agent now refuses is brought up to date on the next write,
// the clean-up that every listing runs included.
TEST_P(JSONFileManagerTest, ProjectEntriesInOlderFormsAreWrittenAgain) {
  // "broken_http" was stored as a program to run although its value is an address. The install has
  // to turn it back into an address and, as that is the built-in server's, add the token.
  WriteText(Project(), InFlavor(R"({"mcpServers": {
    "stream": {"url": "https://h/sse", "type": "sse"},
    "broken_http": {"type": "stdio", "command": "http://127.0.0.1:6869/http/task"}}})"));
  ASSERT_TRUE(F().make()->InstallDefaultMCPs(work_.string()).has_value());
  Json servers = ReadJson(Project())[P()];
  auto parsed = MCPServerConfig::FromJson(servers["broken_http"]);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->command.empty()) << servers["broken_http"];
  // Gemini's form has a key of its own for streamable addresses, so the address may be parsed into
  // either field; whichever is filled is compared.
  EXPECT_EQ(parsed->url.empty() ? parsed->http_url : parsed->url, "http://127.0.0.1:6869/http/task");
  EXPECT_EQ(parsed->headers.at("Authorization"), std::string("Bearer ") + agentstest::kTestMCPToken);
  // OpenCode knows only "remote"; OpenClaw's bare address is an event
  // stream; Gemini CLI's and Qwen Code's says so.
  const Json want_type = F().form == EntryForm::kOpenCode ? Json("remote")
                         : F().form == EntryForm::kGemini ? Json("sse")
                                                          : Json();
  // value() gives null when there is no "type", which is how OpenClaw's entry should look.
  EXPECT_EQ(servers["stream"].value("type", Json()), want_type) << servers["stream"];
}

TEST_P(JSONFileManagerTest, ProjectFilesKeepTheirOtherKeysThroughAddAndRemove) {
  WriteText(Project(), InFlavor(Fixture("settings_project.json")));
  Json before = ReadJson(Project());
  auto m = F().make();
  ASSERT_TRUE(m->AddMCPServer(work_.string(), "new", "", "cmd", {}).has_value());
  Json after = ReadJson(Project());
  EXPECT_EQ(after["contextFileName"], "AGENTS.md");
  EXPECT_EQ(after[P()]["theirs"], before[P()]["theirs"]);
  EXPECT_EQ(after.begin().key(), "contextFileName");

  for (std::string name : {"new", "ours", "theirs"}) ASSERT_TRUE(m->RemoveMCPServer(work_.string(), name).has_value());
  Json emptied = ReadJson(Project());
  EXPECT_EQ(emptied["contextFileName"], "AGENTS.md");
  // Gemini and Qwen keep an empty object; OpenCode and OpenClaw drop it.
  EXPECT_EQ(emptied.contains(P()), !F().typed);
  if (!F().typed) {
    EXPECT_EQ(emptied[P()], Json::object());
  }

  // Removing an unknown name, or removing from a missing file, is a success that writes nothing;
  // in particular it must not create the file.
  ino_t ino = Inode(Project());
  ASSERT_TRUE(m->RemoveMCPServer(work_.string(), "never-there").has_value());
  EXPECT_EQ(Inode(Project()), ino);
  fs::remove(Project());
  ASSERT_TRUE(m->RemoveMCPServer(work_.string(), "x").has_value());
  EXPECT_FALSE(fs::exists(Project()));

  WriteText(Project(), "{oops");
  auto bad = m->AddMCPServer(work_.string(), "x", "", "cmd", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("解析配置文件失败: ")) << bad.error().What();
  EXPECT_EQ(ReadText(Project()), "{oops");
}

TEST_P(JSONFileManagerTest, InstallCleansTheProjectFileAndSurvivesABrokenOne) {
  WriteText(Project(), InFlavor(Fixture("settings_project.json")));
  auto m = F().make();
  ASSERT_TRUE(m->InstallDefaultMCPs(work_.string()).has_value());
  Json project = ReadJson(Project());
  EXPECT_FALSE(project[P()].contains("ours"));
  EXPECT_TRUE(project[P()].contains("theirs"));
  EXPECT_EQ(project["contextFileName"], "AGENTS.md");

  WriteText(Project(), "not json");
  // Taking the global file away forces the install to write it again, so its presence below shows
  // that the broken project file didn't stop it.
  fs::remove(Global());
  ASSERT_TRUE(m->InstallDefaultMCPs(work_.string()).has_value());
  EXPECT_EQ(ReadText(Project()), "not json");
  EXPECT_TRUE(fs::exists(Global()));
  // An empty folder name means there is no project to clean. Given the folder, this call reports
  // the broken file that the install passed over.
  EXPECT_TRUE(m->RemoveProjectMCPs("").has_value());
  EXPECT_FALSE(m->RemoveProjectMCPs(work_.string()).has_value());
}

// The files carry the MCP token and the entries' secrets: owner-only
// whatever the umask, an existing file tightened when rewritten.
TEST_P(JSONFileManagerTest, RewritesAreOwnerOnlyAndKeepLinks) {
  // With a umask of 0 the mode asked for is the mode that results, so 0600 has to come from the
  // program. The old mask is put back once the file is checked.
  const mode_t umask_before = ::umask(0);
  ASSERT_TRUE(F().make()->AddMCPServer(work_.string(), "a", "", "cmd", {}).has_value());
  EXPECT_EQ(agentstest::Mode(Project()), 0600u);
  ::umask(umask_before);

  // The settings path will be a link into a "dotfiles" folder. Replacing the path itself would
  // swap the link for a plain file, so the write has to go to the target, whose mode is narrowed
  // from 0644 to 0600.
  fs::path real = home_.path() / "dotfiles" / "settings.json";
  WriteText(real, InFlavor(Fixture("settings_global.json")));
  ::chmod(real.c_str(), 0644);
  fs::create_directories(Global().parent_path());
  fs::create_symlink(real, Global());

  ASSERT_TRUE(F().make()->InstallDefaultMCPs("").has_value());
  EXPECT_TRUE(fs::is_symlink(Global()));
  EXPECT_EQ(agentstest::Mode(real), 0600u);
  EXPECT_EQ(ReadJson(real)[P()].size(), 9u);
  for (const auto& entry : fs::directory_iterator(real.parent_path()))
    EXPECT_EQ(entry.path().filename(), "settings.json") << "a temporary file was left behind";
}

// The label becomes the end of each test's name. GoogleTest accepts letters, digits and
// underscores there, and no two labels may be equal.
INSTANTIATE_TEST_SUITE_P(Agents, JSONFileManagerTest, ::testing::ValuesIn(kFlavors),
                         [](const auto& info) { return info.param.label; });

// Only what changed is written: the user's keys keep their order, their
// layout and their numbers' text; entries that go take their lines.
TEST(JSONFileManagerFormatTest, TheGlobalFileIsWrittenAsTheAgentWritesIt) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  WriteText(home.path() / ".gemini/settings.json", Fixture("settings_global.json"));
  ASSERT_TRUE(GeminiManager().InstallDefaultMCPs("").has_value());
  EXPECT_EQ(ReadText(home.path() / ".gemini/settings.json"), Fixture("settings_global.installed.json"));
}

TEST(QwenManagerTest, ANewProjectFileGetsAVersionAndAnOldOneKeepsIts) {
  testsupport::ConfigHome home;
  fs::path work = home.path() / "w";
  // The folder "w" doesn't exist yet: Qwen's manager creates it, where OpenCode's refuses a
  // missing one.
  ASSERT_TRUE(QwenManager().AddMCPServer(work.string(), "a", "", "cmd", {}).has_value());
  EXPECT_EQ(ReadText(work / ".qwen/settings.json"),
            "{\n  \"$version\": 4,\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"cmd\"\n    }\n  }\n}");
  // A file of the servers alone has nothing Qwen Code's migration would
  // move; one with the user's settings is left to it.
  WriteText(work / ".qwen/settings.json", R"({"$version": 3})");
  ASSERT_TRUE(QwenManager().AddMCPServer(work.string(), "a", "", "cmd", {}).has_value());
  EXPECT_EQ(ReadJson(work / ".qwen/settings.json")["$version"], 4);
  // "general" is the difference from the file above: with a setting of the user's present the
  // version stays 3, without one it rises to 4.
  WriteText(work / ".qwen/settings.json", R"({"$version": 3, "general": {"gitCoAuthor": true}})");
  ASSERT_TRUE(QwenManager().AddMCPServer(work.string(), "a", "", "cmd", {}).has_value());
  EXPECT_EQ(ReadJson(work / ".qwen/settings.json")["$version"], 3);

  // A "$version" that is text makes the whole file unreadable to the manager: listing fails even
  // though there are no servers in it to misread.
  WriteText(home.path() / ".qwen/settings.json", R"({"$version": "two"})");
  auto listed = QwenManager().ListMCPServers();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().What().starts_with("解析配置文件失败: ")) << listed.error().What();
}

TEST(OpenCodeManagerTest, SchemaIsKeptInFrontAndTheFolderMustExist) {
  testsupport::ConfigHome home;
  fs::path work = home.path() / "w";
  // A one-line file stays on one line: the old text is copied as it is, with its space after the
  // colon, and the new object is put in behind it in compact form.
  WriteText(work / "opencode.json", R"({"$schema": "https://opencode.ai/config.json"})");
  ASSERT_TRUE(OpenCodeManager().AddMCPServer(work.string(), "a", "sse", "http://h/sse", {}).has_value());
  EXPECT_EQ(
      ReadText(work / "opencode.json"),
      R"({"$schema": "https://opencode.ai/config.json", "mcp": {"a":{"type":"remote","url":"http://h/sse","enabled":true}}})");
  // The folder isn't created on demand here; a missing one is an error.
  auto missing = OpenCodeManager().AddMCPServer((home.path() / "nowhere").string(), "a", "", "cmd", {});
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace agentconfig
