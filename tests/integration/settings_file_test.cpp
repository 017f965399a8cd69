// A settings file the program can't fully read, as a user who edited it by
// hand would start with: a wrong-typed setting is told and the program
// stays usable with the file's tokens; a token that can't be read stops
// the start with a message naming the file and the field.
#include <gtest/gtest.h>

#include "integration/program_fixture.h"
#include "utils/fs.h"

namespace integration {
namespace {

using utils::Json;

class SettingsFileTest : public ProgramTest {
 protected:
  // The prepared file with `key` set to `value`.
  void SetInFile(const std::string& key, const Json& value) {
    Prepare();
    auto file = utils::ParseJson(utils::ReadFile(cfg() / "config.json").value_or(""));
    ASSERT_TRUE(file);
    (*file)[key] = value;
    ASSERT_TRUE(utils::WriteFile(cfg() / "config.json", utils::DumpJson(*file), 0600));
  }
  std::string Logs() const { return ProgramLog() + utils::ReadFile(cfg() / "app.log").value_or(""); }
};

TEST_F(SettingsFileTest, AWrongTypedSettingIsToldAndTheTokensKept) {
  SetInFile("mcps", "not a map");
  const std::string before = utils::ReadFile(cfg() / "config.json").value_or("");
  Start();
  // The file's own token still opens the API.
  auto warnings = Body(Post("/api/v1/system/GetConfigWarnings", "{}"));
  ASSERT_TRUE(warnings["data"].is_array()) << warnings.dump();
  ASSERT_EQ(warnings["data"].size(), 1u) << warnings.dump();
  EXPECT_EQ(warnings["data"][0]["field"], "mcps");
  EXPECT_NE(warnings["data"][0].value("reason", ""), "");
  EXPECT_NE(Logs().find("the setting \"mcps\" was ignored"), std::string::npos) << Logs();
  Stop();
  EXPECT_EQ(utils::ReadFile(cfg() / "config.json").value_or(""), before) << "the user's file was rewritten";
}

TEST_F(SettingsFileTest, ATokenThatCantBeReadStopsTheStartNamingIt) {
  for (const char* token : {"plugin_token", "api_token"}) {
    SCOPED_TRACE(token);
    SetInFile(token, Json::array({"x"}));
    const std::string before = utils::ReadFile(cfg() / "config.json").value_or("");
    ASSERT_TRUE(StartAndAwaitEnd(std::chrono::seconds(20))) << Logs();
    const std::string logs = Logs();
    EXPECT_NE(logs.find((cfg() / "config.json").string()), std::string::npos) << logs;
    EXPECT_NE(logs.find(std::string("\"") + token + "\""), std::string::npos) << logs;
    EXPECT_EQ(utils::ReadFile(cfg() / "config.json").value_or(""), before);
    SetInFile(token, token == std::string("plugin_token") ? plugin_token() : api_token());
  }
}

// A token the program must replace at start is the only change to the
// file: settings it doesn't know (a newer version's) keep their values,
// nested ones and number texts included, and no member the file lacked
// appears. The new token is the one that opens the API.
TEST_F(SettingsFileTest, ATokenRewriteKeepsWhatTheProgramDoesNotKnow) {
  Prepare();
  auto file = utils::ParseJson(utils::ReadFile(cfg() / "config.json").value_or(""));
  ASSERT_TRUE(file);
  const std::string before = R"({"server_url":)" + utils::DumpJson((*file)["server_url"]) + R"(,"api_token":")" +
                             api_token() +
                             R"(","plugin_token":"short","foo":1,"newer":{"limits":[1.50,2E3],"deep":{"on":null}}})";
  ASSERT_TRUE(utils::WriteFile(cfg() / "config.json", before, 0600));
  Start();
  const std::string after = utils::ReadFile(cfg() / "config.json").value_or("");
  auto was = utils::ParseJsonKeepNumberText(before);
  auto now = utils::ParseJsonKeepNumberText(after);
  ASSERT_TRUE(was && now) << after;
  const std::string token = now->value("plugin_token", "");
  EXPECT_EQ(token.size(), 32u) << after;
  (*was)["plugin_token"] = token;
  EXPECT_EQ(utils::DumpJson(*now), utils::DumpJson(*was)) << after;
  EXPECT_NE(after.find("1.50"), std::string::npos) << after;
  EXPECT_EQ(Send("POST", "/api/v1/task/GetConnectedClients", "{}", token).status, 200);
}

}  // namespace
}  // namespace integration
