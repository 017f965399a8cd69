/*
 * Exercises loading and saving of the program's JSON settings and window state against real files
 * in a temporary configuration folder. The fixture clears the process-wide settings and works out
 * the file's path; a test then writes a file or leaves it missing, calls LoadConfig, and compares
 * the settings in memory with the text left on disk. Loading may itself write: it creates a
 * missing file and replaces a plugin token of the wrong form, so many checks are about what must
 * stay unchanged. The window state test follows the same pattern without the fixture.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

using config::GlobalConfig;

// GoogleTest builds a new fixture for each test, so the tests share no folder, but GlobalConfig()
// outlives them and has to be cleared by hand.
class ConfigFile : public ::testing::Test {
 protected:
  // Resets the shared settings first, since values loaded by an earlier test would otherwise still
  // be there. The ASSERT stops set-up before an empty dir is dereferenced.
  void SetUp() override {
    GlobalConfig() = {};
    auto dir = config::GetAppConfigDir();
    ASSERT_TRUE(dir);
    path_ = *dir / "config.json";
  }
  std::string Read() { return *utils::ReadFile(path_); }
  // An ASSERT in a helper returns from the helper alone: a failed write marks the test as failed,
  // but the calling test carries on.
  void Write(const std::string& s) { ASSERT_TRUE(utils::WriteFile(path_, s, 0600)); }
  // Keeps the nanosecond part, as two writes can fall within the same second.
  struct timespec MTime() {
    struct stat st {};
    stat(path_.c_str(), &st);
    return st.st_mtim;
  }

  // Being a member, it is constructed before SetUp runs, so GetAppConfigDir() already answers with
  // this test's folder.
  testsupport::ConfigHome home_;
  std::filesystem::path path_;
};

// Used with regex_match, which must match the whole string: exactly 32 lowercase hex digits, with
// nothing before or after.
const std::regex kToken("[0-9a-f]{32}");

TEST_F(ConfigFile, FirstStartCreatesPrivateFileWithTokens) {
  EXPECT_EQ(path_.parent_path(), home_.AppDir());
  ASSERT_TRUE(config::LoadConfig(path_));
  std::string text = Read();
  std::smatch m;
  // The pattern covers the whole file, so it also fixes the order of members, the two-space
  // indent, the null for unset maps and the absence of a final newline. The match results point
  // into text, which therefore has to be a named variable that outlives m.
  ASSERT_TRUE(
      std::regex_match(text, m,
                       std::regex("\\{\n  \"ai_providers\": null,\n  \"mcps\": null,\n  \"server_url\": \"\",\n"
                                  "  \"api_token\": \"([0-9a-f]{32})\",\n  \"plugin_token\": \"([0-9a-f]{32})\"\n\\}")))
      << text;
  // Guards against one generated value being used for both tokens.
  EXPECT_NE(m[1].str(), m[2].str());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder was made the user's alone.
  ASSERT_EQ(stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Group 2 is the plugin token: the value in memory must be the one that was saved, or clients
  // reading the file would hold a different token.
  EXPECT_EQ(config::GetPluginToken(), m[2].str());
}

TEST_F(ConfigFile, ValidFileIsNotRewritten) {
  ASSERT_TRUE(config::LoadConfig(path_));
  std::string before = Read();
  auto t0 = MTime();
  // Puts a measurable gap between the two loads, so a rewrite during the second would show as a
  // different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  GlobalConfig() = {};
  ASSERT_TRUE(config::LoadConfig(path_));
  EXPECT_EQ(Read(), before);
  auto t1 = MTime();
  // Equal text alone would not prove this, because rewriting the same content leaves Read()
  // unchanged while moving the time.
  EXPECT_TRUE(t0.tv_sec == t1.tv_sec && t0.tv_nsec == t1.tv_nsec);
}

// A token replaced at start rewrites only the tokens: every other member,
// known or not and at any depth, keeps its value (numbers their text), and
// no member the file lacked appears.
TEST_F(ConfigFile, ARewriteChangesOnlyTheTokens) {
  // "xyz" is what triggers the rewrite. The rest is there to be damaged by a careless one: an
  // unknown nested member, a 30-digit integer, 1.50 and 1E3, and characters some writers escape.
  const std::string before =
      R"({"api_token":"abc","plugin_token":"xyz","server_url":"http://127.0.0.1:1/?a=1&b=<2>",
          "mcps":{"b":{"name":"b","enabled":true,"timeout":30},"a":{"name":"a","args":["x"],"tools":""}},
          "foo":1,"newer":{"list":[1.50,{"x":null}],"big":123456789012345678901234567890,"e":1E3}})";
  Write(before);
  ASSERT_TRUE(config::LoadConfig(path_));
  const std::string after = Read();
  // An ordinary parse would turn 1.50 into 1.5 and lose digits of the 30-digit number on both
  // sides, hiding the very change looked for.
  auto was = utils::ParseJsonKeepNumberText(before);
  auto now = utils::ParseJsonKeepNumberText(after);
  ASSERT_TRUE(was && now) << after;
  // The API token is as short as the plugin token yet is kept: the 32-digit form is demanded of
  // the plugin token alone.
  EXPECT_EQ((*now)["api_token"], "abc");
  EXPECT_TRUE(std::regex_match((*now)["plugin_token"].get<std::string>(), kToken));
  (*was)["plugin_token"] = (*now)["plugin_token"];
  // With the new plugin token copied into the old document, any remaining difference is a change
  // the rewrite should not have made, including a member added with its default.
  EXPECT_EQ(utils::DumpJson(*now), utils::DumpJson(*was)) << after;
  // Searches the raw file as well, since parsing would treat an escaped & or < as equal to the
  // plain character.
  for (const char* text : {"1.50", "123456789012345678901234567890", "1E3", "&b=<2>"})
    EXPECT_NE(after.find(text), std::string::npos) << text << " was rewritten: " << after;
  EXPECT_EQ(config::GetServerBaseURL(), "http://127.0.0.1:1/?a=1&b=<2>");
  ASSERT_TRUE(GlobalConfig().mcps);
  EXPECT_EQ((*GlobalConfig().mcps)["a"].args, std::vector<std::string>{"x"});
}

// A file whose tokens can't be read is never replaced: the start fails,
// naming the file and what is wrong, and the file stays as it was.
TEST_F(ConfigFile, UnreadableTokensRefuseTheStartNamingTheFileAndField) {
  const std::string tokens = R"("api_token":"a1","plugin_token":"0123456789abcdef0123456789abcdef")";
  // Each case pairs a file with the words its error must contain. The second is cut after 30
  // characters of tokens, just before the closing quote of "plugin_token", as a half-written file
  // might be. An empty file counts as invalid JSON, not as a first start.
  const struct {
    std::string text, named;
  } cases[] = {
      {"{not json", "is not valid JSON"},
      {"{" + tokens.substr(0, 30), "is not valid JSON"},
      {"[]", ": expected an object of settings, found array"},
      {"", "is not valid JSON"},
      {R"({"api_token": 5,"plugin_token":"0123456789abcdef0123456789abcdef"})",
       R"("api_token": expected a string, found number 5)"},
      {R"({"api_token":"a1","plugin_token":["x"]})", R"("plugin_token": expected a string, found array)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    auto r = config::LoadConfig(path_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(path_.string()), std::string::npos) << r.error().What();
    EXPECT_NE(r.error().What().find(c.named), std::string::npos) << r.error().What();
    // A refused file must stay byte for byte the same, so the user can still repair it.
    EXPECT_EQ(Read(), c.text);
  }
}

// A setting of the wrong type is left out and named; the tokens and every
// other setting that reads are kept, and the file keeps what it held.
TEST_F(ConfigFile, AWrongTypedSettingIsNamedAndTheRestKept) {
  // Already in the valid form, so no token is replaced and the load has no reason to write the
  // file.
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string tokens = R"("api_token":"a1","plugin_token":")" + token + "\"";
  // The entries of a map are judged one by one: a bad server is named "mcps.bad" and its neighbour
  // stays, while a map that is itself a string is dropped whole as "mcps". The last case has
  // faults in two maps, and both must be reported, in this order.
  const struct {
    std::string text;
    std::vector<std::string> ignored;
    std::string server_url;
  } cases[] = {
      {"{" + tokens + R"(,"server_url":5})", {"server_url"}, ""},
      {"{" + tokens + R"(,"server_url":"http://127.0.0.1:2","mcps":"oops"})", {"mcps"}, "http://127.0.0.1:2"},
      {"{" + tokens + R"(,"mcps":{"good":{"name":"g"},"bad":{"args":"x"}},"server_url":"http://127.0.0.1:3"})",
       {"mcps.bad"},
       "http://127.0.0.1:3"},
      {"{" + tokens +
           R"(,"ai_providers":{"openai":{"api_key":5},"ok":{"api_key":"k"}},"mcps":{"g":{"name":"g"},"bad":{"args":"x"}}})",
       {"ai_providers.openai", "mcps.bad"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a server_url loaded by the previous case could satisfy or spoil the check of
    // the next.
    GlobalConfig() = {};
    Write(c.text);
    ASSERT_TRUE(config::LoadConfig(path_));
    std::vector<std::string> ignored;
    for (const auto& f : config::IgnoredConfigFields()) {
      ignored.push_back(f.field);
      EXPECT_FALSE(f.reason.empty()) << f.field;
    }
    // Compares the whole list, so names left over from an earlier load would fail here too.
    EXPECT_EQ(ignored, c.ignored);
    EXPECT_EQ(config::GetPluginToken(), token);
    EXPECT_EQ(config::GetAPIToken(), "a1");
    EXPECT_EQ(GlobalConfig().server_url, c.server_url);
    EXPECT_EQ(Read(), c.text) << "the file was rewritten";
  }
  // Looks at what the last case left loaded, the one with a good and a bad entry in both maps.
  auto mcps = GlobalConfig().mcps;
  ASSERT_TRUE(mcps);
  EXPECT_TRUE(mcps->contains("g"));
  EXPECT_FALSE(mcps->contains("bad"));
  ASSERT_TRUE(GlobalConfig().ai_providers);
  EXPECT_TRUE(GlobalConfig().ai_providers->contains("ok"));
  EXPECT_FALSE(GlobalConfig().ai_providers->contains("openai"));
}

// A token replaced at start rewrites the file; a setting that did not read
// goes back as written, not as the default the program runs with.
TEST_F(ConfigFile, ARewriteKeepsTheSettingsThatDidNotRead) {
  // "short" forces the rewrite, while server_url and mcps.bad have types that do not read.
  Write(R"({"api_token":"a1","plugin_token":"short","server_url":5,"mcps":{"bad":{"args":"x"},"g":{"name":"g"}}})");
  ASSERT_TRUE(config::LoadConfig(path_));
  auto j = utils::ParseJson(Read());
  ASSERT_TRUE(j);
  EXPECT_TRUE(std::regex_match((*j)["plugin_token"].get<std::string>(), kToken));
  EXPECT_EQ((*j)["api_token"], "a1");
  // Still the number 5; writing out the settings in memory would have put an empty string here and
  // lost what the user typed.
  EXPECT_EQ((*j)["server_url"], 5);
  EXPECT_EQ((*j)["mcps"]["bad"], utils::Json({{"args", "x"}}));
  EXPECT_EQ((*j)["mcps"]["g"]["name"], "g");
}

// A missing state file is a normal first start and must succeed, unlike a file that holds broken
// JSON.
TEST(WindowStateFile, MissingGivesZeroAndSaveRoundTrips) {
  testsupport::ConfigHome home;
  auto dir = config::GetAppConfigDir();
  ASSERT_TRUE(dir);
  auto path = *dir / "window_state.json";
  // Filled with non-zero values so that the zeros below can come only from LoadState resetting
  // them, not from a state that was never touched.
  config::GlobalState().window_state = {5, 5, 5, 5, true};
  ASSERT_TRUE(config::LoadState(path));
  EXPECT_EQ(config::GlobalState().window_state.width, 0);
  EXPECT_FALSE(config::GlobalState().window_state.hidden);

  // The negative y matters: a window may lie above or left of the main screen's origin.
  config::GlobalState().window_state = {1024, 768, 10, -20, true};
  ASSERT_TRUE(config::SaveState(path));
  EXPECT_EQ(*utils::ReadFile(path),
            "{\n  \"window_state\": {\n    \"width\": 1024,\n    \"height\": 768,\n    \"x\": 10,\n"
            "    \"y\": -20,\n    \"hidden\": true\n  }\n}");
  // Cleared so that the -20 checked next has to come from the file.
  config::GlobalState() = {};
  ASSERT_TRUE(config::LoadState(path));
  EXPECT_EQ(config::GlobalState().window_state.y, -20);
  ASSERT_TRUE(utils::WriteFile(path, "[", 0644));
  EXPECT_FALSE(config::LoadState(path));
}

}  // namespace
