#include "core/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

using config::GlobalConfig;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalConfig() = {};
    auto dir = config::GetAppConfigDir();
    ASSERT_TRUE(dir);
    path_ = *dir / "config.json";
  }
  std::string Read() { return *utils::ReadFile(path_); }
  void Write(const std::string& s) { ASSERT_TRUE(utils::WriteFile(path_, s, 0600)); }
  struct timespec MTime() {
    struct stat st {};
    stat(path_.c_str(), &st);
    return st.st_mtim;
  }

  testsupport::ConfigHome home_;
  std::filesystem::path path_;
};

const std::regex kToken("[0-9a-f]{32}");

TEST_F(ConfigFile, FirstStartCreatesPrivateFileWithTokens) {
  EXPECT_EQ(path_.parent_path(), home_.AppDir());
  ASSERT_TRUE(config::LoadConfig(path_));
  std::string text = Read();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(text, m,
                       std::regex("\\{\n  \"ai_providers\": null,\n  \"mcps\": null,\n  \"server_url\": \"\",\n"
                                  "  \"api_token\": \"([0-9a-f]{32})\",\n  \"plugin_token\": \"([0-9a-f]{32})\"\n\\}")))
      << text;
  EXPECT_NE(m[1].str(), m[2].str());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder was made the user's alone.
  ASSERT_EQ(stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(config::GetPluginToken(), m[2].str());
}

TEST_F(ConfigFile, ValidFileIsNotRewritten) {
  ASSERT_TRUE(config::LoadConfig(path_));
  std::string before = Read();
  auto t0 = MTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  GlobalConfig() = {};
  ASSERT_TRUE(config::LoadConfig(path_));
  EXPECT_EQ(Read(), before);
  auto t1 = MTime();
  EXPECT_TRUE(t0.tv_sec == t1.tv_sec && t0.tv_nsec == t1.tv_nsec);
}

TEST_F(ConfigFile, ShortPluginTokenIsReplacedOtherValuesKept) {
  Write(R"({"api_token":"abc","plugin_token":"xyz","server_url":"http://127.0.0.1:1",
            "mcps":{"b":{"name":"b","enabled":true},"a":{"name":"a","args":["x"]}},"unknown":1})");
  ASSERT_TRUE(config::LoadConfig(path_));
  auto j = utils::ParseJson(Read());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["api_token"], "abc");
  EXPECT_TRUE(std::regex_match((*j)["plugin_token"].get<std::string>(), kToken));
  EXPECT_EQ((*j)["server_url"], "http://127.0.0.1:1");
  EXPECT_FALSE(j->contains("unknown"));
  // Map entries in key order; never-set lists and maps as null.
  EXPECT_EQ(utils::DumpJson((*j)["mcps"]),
            R"({"a":{"name":"a","type":"","command":"","url":"","args":["x"],"env":null,"enabled":false},)"
            R"("b":{"name":"b","type":"","command":"","url":"","args":null,"env":null,"enabled":true}})");
  EXPECT_EQ(config::GetServerBaseURL(), "http://127.0.0.1:1");
}

TEST_F(ConfigFile, BrokenFileIsReportedAndLeftAlone) {
  for (const char* bad : {"{not json", R"({"api_token": 5})"}) {
    Write(bad);
    EXPECT_FALSE(config::LoadConfig(path_)) << bad;
    EXPECT_EQ(Read(), bad);
  }
}

TEST(WindowStateFile, MissingGivesZeroAndSaveRoundTrips) {
  testsupport::ConfigHome home;
  auto dir = config::GetAppConfigDir();
  ASSERT_TRUE(dir);
  auto path = *dir / "window_state.json";
  config::GlobalState().window_state = {5, 5, 5, 5, true};
  ASSERT_TRUE(config::LoadState(path));
  EXPECT_EQ(config::GlobalState().window_state.width, 0);
  EXPECT_FALSE(config::GlobalState().window_state.hidden);

  config::GlobalState().window_state = {1024, 768, 10, -20, true};
  ASSERT_TRUE(config::SaveState(path));
  EXPECT_EQ(*utils::ReadFile(path),
            "{\n  \"window_state\": {\n    \"width\": 1024,\n    \"height\": 768,\n    \"x\": 10,\n"
            "    \"y\": -20,\n    \"hidden\": true\n  }\n}");
  config::GlobalState() = {};
  ASSERT_TRUE(config::LoadState(path));
  EXPECT_EQ(config::GlobalState().window_state.y, -20);
  ASSERT_TRUE(utils::WriteFile(path, "[", 0644));
  EXPECT_FALSE(config::LoadState(path));
}

}  // namespace
