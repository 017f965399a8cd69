#include "browser/profile/plugin_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace {

namespace fs = std::filesystem;
using browser::CopyPluginDir;
using browser::EscapeStringContent;
using browser::ReplacePlaceholders;
using browser::ReplacePluginConfig;

const fs::path kFixture = fs::path(VELK_TEST_DATA) / "profile" / "plugin";

std::string Read(const fs::path& p) { return utils::ReadFile(p).value_or("<missing>"); }

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Whatever a profile is called, its name reads back unchanged from a JSON
// string, and breaks out of no JavaScript string or template literal.
TEST(PluginCopy, NamesReadBackFromStringLiteralsUnchanged) {
  const std::string names[] = {
      "work",
      "Work \"A\"",
      R"(back\slash)",
      "line\nbreak\r\t",
      std::string("nul\0byte", 8),
      "it's `${alert(1)}`",
      "</script><script>x()</script>",
      "工作 \xe2\x80\xa8 sep",
      "VELK_DEFAULT_PLUGIN_TOKEN",
  };
  for (const auto& name : names) {
    const std::string esc = EscapeStringContent(name);
    auto back = utils::ParseJson("\"" + esc + "\"");
    ASSERT_TRUE(back) << esc;
    EXPECT_EQ(back->get<std::string>(), name);
    for (char c : {'\'', '`', '$', '\n', '\r', '<'}) EXPECT_EQ(esc.find(c), std::string::npos) << esc;
    EXPECT_EQ(esc.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(esc.find("VELK_DEFAULT_PLUGIN_"), std::string::npos);
  }
}

TEST(PluginCopy, PlaceholdersAreReplacedInOnePass) {
  EXPECT_EQ(ReplacePlaceholders("a=VELK_DEFAULT_PLUGIN_NAME;b=VELK_DEFAULT_PLUGIN_TOKEN;c=VELK_DEFAULT_PLUGIN_NAME",
                                "n\"1", "tok"),
            "a=n\\\"1;b=tok;c=n\\\"1");
  // A name that spells a placeholder stays a name, now and at the next
  // configuration.
  const std::string once = ReplacePlaceholders("\"VELK_DEFAULT_PLUGIN_NAME\"|VELK_DEFAULT_PLUGIN_TOKEN",
                                               "x VELK_DEFAULT_PLUGIN_TOKEN", "secret");
  EXPECT_EQ(once, "\"x \\u0056ELK_DEFAULT_PLUGIN_TOKEN\"|secret");
  EXPECT_EQ(ReplacePlaceholders(once, "other", "other"), once);
  EXPECT_EQ(utils::ParseJson(once.substr(0, once.find('|'))).value(), "x VELK_DEFAULT_PLUGIN_TOKEN");
  EXPECT_EQ(ReplacePlaceholders("nothing here", "n", "t"), "nothing here");
}

// The copy will hold the local token: no other user may read it.
TEST(PluginCopy, CopyKeepsTreeIsPrivateAndSkipsLinks) {
  testsupport::TempDir tmp;
  const fs::path src = tmp / "src";
  fs::create_directories(src / "js" / "lib");
  ASSERT_TRUE(utils::WriteFile(src / "manifest.json", "{}", 0644));
  ASSERT_TRUE(utils::WriteFile(src / "js" / "lib" / "run.sh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(utils::WriteFile(src / "js" / "private.js", "x", 0600));
  fs::create_symlink("/etc/passwd", src / "js" / "link.js");
  ::chmod((src / "js").c_str(), 0750);

  const fs::path dst = tmp / "deep" / "copy";
  ASSERT_TRUE(CopyPluginDir(src, dst));
  EXPECT_EQ(Read(dst / "manifest.json"), "{}");
  for (const char* file : {"manifest.json", "js/lib/run.sh", "js/private.js"})
    EXPECT_EQ(ModeOf(dst / file), 0600u) << file;
  for (const char* folder : {"", "js", "js/lib"}) EXPECT_EQ(ModeOf(dst / folder), 0700u) << folder;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "js" / "link.js")));

  EXPECT_FALSE(CopyPluginDir(tmp / "missing", tmp / "other"));
}

TEST(PluginCopy, ConfiguringWritesNameAndTokenOnce) {
  testsupport::TempDir tmp;
  const fs::path copy = tmp / "user2";
  ASSERT_TRUE(CopyPluginDir(kFixture, copy));

  // Without a token nothing is written: an empty one would lock the
  // extension out.
  EXPECT_FALSE(ReplacePluginConfig(copy, "Team", ""));
  EXPECT_EQ(Read(copy / "js" / "background.js"), Read(kFixture / "js" / "background.js"));

  ASSERT_TRUE(ReplacePluginConfig(copy, "Team \"QA\"", "0123abcd"));
  auto manifest = utils::ParseJson(Read(copy / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["name"], "VELK Agent (Team \"QA\")");
  EXPECT_EQ(Read(copy / "js" / "background.js"),
            "const DEFAULT_CLIENT_NAME = \"Team \\\"QA\\\"\";\nconst DEFAULT_TOKEN = '0123abcd';\n");
  EXPECT_EQ(Read(copy / "js" / "lib" / "util.js"), "export const token = \"0123abcd\";\n");
  EXPECT_EQ(Read(copy / "js" / "popup.js"), "const label = `client: Team \\\"QA\\\"`;\n");
  // Only the manifest and scripts under js are configured.
  EXPECT_EQ(Read(copy / "popup.html"), Read(kFixture / "popup.html"));

  for (const char* file : {"manifest.json", "js/background.js", "popup.html"}) EXPECT_EQ(ModeOf(copy / file), 0600u);

  // A configured copy holds no placeholder any more, so a later name
  // changes nothing until the copy is rebuilt; a copy an earlier version
  // left readable to all is made private.
  const std::string before = Read(copy / "js" / "background.js");
  ::chmod((copy / "js" / "background.js").c_str(), 0644);
  ::chmod((copy / "js").c_str(), 0755);
  ASSERT_TRUE(ReplacePluginConfig(copy, "renamed", "other"));
  EXPECT_EQ(Read(copy / "js" / "background.js"), before);
  EXPECT_EQ(ModeOf(copy / "js" / "background.js"), 0600u);
  EXPECT_EQ(ModeOf(copy / "js"), 0700u);
}

TEST(PluginCopy, ConfiguringWithoutScriptsFolderFails) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(utils::WriteFile(tmp / "manifest.json", R"({"name":"VELK_DEFAULT_PLUGIN_NAME"})"));
  EXPECT_FALSE(ReplacePluginConfig(tmp.path(), "n", "t"));
  // Nothing to configure is no error.
  testsupport::TempDir empty;
  EXPECT_TRUE(ReplacePluginConfig(empty.path(), "n", "t"));
}

}  // namespace
