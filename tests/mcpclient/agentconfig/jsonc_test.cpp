#include "mcpclient/agentconfig/jsonc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/mcp_test_support.h"
#include "support/temp_dir.h"

namespace agentconfig::jsonc {
namespace {

namespace fs = std::filesystem;
using utils::Json;

// Each row: the user's text, what the program wants it to hold, and the
// text written; everything outside the changed members keeps its bytes.
struct EditCase {
  const char* what;
  Dialect dialect;
  const char* text;
  const char* after;  // JSON
  const char* want;
};

const EditCase kEdits[] = {
    {"a member in the middle goes with its line and comment stays", Dialect::kComments,
     "{\n  // mine\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": {\"x\": 1}\n}\n", R"({"a": 1, "c": {"x": 1}})",
     "{\n  // mine\n  \"a\": 1,\n  \"c\": {\"x\": 1}\n}\n"},
    {"the last member goes with the comma before it", Dialect::kJson, "{\n  \"a\": 1,\n  \"b\": 2\n}", R"({"a": 1})",
     "{\n  \"a\": 1\n}"},
    {"a trailing comma stays the file's style", Dialect::kCommentsTrailingCommas, "{\n  \"a\": 1,\n  \"b\": 2,\n}",
     R"({"a": 1, "n": true})", "{\n  \"a\": 1,\n  \"n\": true,\n}"},
    {"a new member follows the last, indented like it, and the last's comment stays on its line", Dialect::kComments,
     "{\n    \"a\": 1 /* one */\n}", R"({"a": 1, "n": {"k": "v"}})",
     "{\n    \"a\": 1, /* one */\n    \"n\": {\n      \"k\": \"v\"\n    }\n}"},
    {"new entries come after the user's entry and its end-of-line comment", Dialect::kComments,
     "{\n  \"mcpServers\": {\n    \"mine\": {\"url\": \"http://h\"} // my server\n  }\n}",
     R"({"mcpServers": {"mine": {"url": "http://h"}, "ours": {"url": "u"}}})",
     "{\n  \"mcpServers\": {\n    \"mine\": {\"url\": \"http://h\"}, // my server\n    \"ours\": {\n      \"url\": "
     "\"u\"\n    }\n  }\n}"},
    {"with trailing commas the comment stays after the user's comma", Dialect::kCommentsTrailingCommas,
     "{\n  \"a\": 1, // note\n}", R"({"a": 1, "n": 2})", "{\n  \"a\": 1, // note\n  \"n\": 2,\n}"},
    {"a gone member takes its own line's comment and leaves the one above the next", Dialect::kComments,
     "{\n  \"a\": 1, // about a\n  \"b\": 2, // about b\n  // about c\n  \"c\": 3\n}", R"({"a": 1, "c": 3})",
     "{\n  \"a\": 1, // about a\n  // about c\n  \"c\": 3\n}"},
    {"the last member gone leaves the comment of the one before it", Dialect::kComments,
     "{\n  \"a\": 1, // about a\n  \"b\": 2\n}", R"({"a": 1})", "{\n  \"a\": 1 // about a\n}"},
    {"a member on a shared line goes alone", Dialect::kComments, "{\"a\": 1, /* x */ \"b\": 2, \"c\": 3}",
     R"({"b": 2, "c": 3, "n": 4})", "{/* x */ \"b\": 2, \"c\": 3, \"n\": 4}"},
    {"gone neighbours on one line each take their bytes once", Dialect::kJson, R"({"a": 1, "b": 2, "c": 3})",
     R"({"a": 1})", R"({"a": 1 })"},
    {"every member gone keeps the comments", Dialect::kComments, "{\n  // note\n  \"a\": 1\n}", R"({})",
     "{\n  // note\n}"},
    {"a nested object is edited member by member", Dialect::kComments,
     "{\"s\": {\n  \"keep\": {\"x\": 1},   // theirs\n  \"ours\": {\"url\": \"old\"}\n}, \"z\": [1,2]}",
     R"({"s": {"keep": {"x": 1}, "ours": {"url": "new"}}, "z": [1,2]})",
     "{\"s\": {\n  \"keep\": {\"x\": 1},   // theirs\n  \"ours\": {\n    \"url\": \"new\"\n  }\n}, \"z\": [1,2]}"},
    {"an empty object gets its first member", Dialect::kJson, "{}", R"({"a": 1})", "{ \"a\": 1 }"},
    {"an object of comments keeps them above its first member", Dialect::kComments, "{\n  // note\n}\n", R"({"a": 1})",
     "{\n  // note\n  \"a\": 1\n}\n"},
    {"every member gone leaves the braces", Dialect::kJson, "{\n  \"a\": 1\n}", R"({})", "{}"},
};

TEST(JSONCTest, EditsChangeOnlyWhatChanged) {
  for (const auto& c : kEdits) {
    auto before = Parse(c.text, c.dialect);
    ASSERT_TRUE(before.has_value()) << c.what << ": " << before.error().What();
    const Json after = Json::parse(c.after);
    const std::string out = Edit(c.text, c.dialect, *before, after, 2);
    EXPECT_EQ(out, c.want) << c.what;
    auto reread = Parse(out, c.dialect);
    ASSERT_TRUE(reread.has_value()) << c.what << ": " << out;
    EXPECT_EQ(*reread, after) << c.what;
  }
}

// Each agent reads what its release reads: Gemini CLI and Qwen Code take
// comments, OpenCode trailing commas too, Claude Code neither; a refusal
// says the line.
TEST(JSONCTest, EachDialectTakesWhatItsAgentTakes) {
  const char* comment = "{\n  // c\n  \"a\": 1\n}";
  const char* trailing = "{\n  \"a\": 1,\n}";
  EXPECT_FALSE(Parse(comment, Dialect::kJson).has_value());
  EXPECT_TRUE(Parse(comment, Dialect::kComments).has_value());
  EXPECT_TRUE(Parse(trailing, Dialect::kCommentsTrailingCommas).has_value());
  auto refused = Parse(trailing, Dialect::kComments);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().What().find("line 3"), std::string::npos) << refused.error().What();
  // A "//" inside a string is text.
  auto url = Parse(R"({"u": "http://h/x", /* c */ "v": 2})", Dialect::kComments);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ((*url)["u"], "http://h/x");
}

// The managers keep the user's comments through their rewrites and name
// the file and line of a file they can't read.
TEST(JSONCTest, ManagersKeepCommentsAndNameTheBrokenLine) {
  testsupport::ConfigHome home;
  agentstest::PlantMCPToken();
  const fs::path gemini = home.path() / ".gemini/settings.json";
  agentstest::WriteText(gemini, "{\n  // my theme\n  \"theme\": \"Dracula\"\n}\n");
  ASSERT_TRUE(GeminiManager().InstallDefaultMCPs("").has_value());
  const std::string written = agentstest::ReadText(gemini);
  EXPECT_TRUE(written.starts_with("{\n  // my theme\n  \"theme\": \"Dracula\",\n  \"mcpServers\": {")) << written;
  EXPECT_EQ(GeminiManager().ListMCPServers()->size(), 5u);

  const fs::path opencode = home.path() / "opencode/opencode.json";
  agentstest::WriteText(opencode, "{\n  /* mine */\n  \"autoupdate\": false,\n}\n");
  ASSERT_TRUE(OpenCodeManager().InstallDefaultMCPs("").has_value());
  const std::string oc = agentstest::ReadText(opencode);
  EXPECT_TRUE(oc.starts_with("{\n  /* mine */\n  \"autoupdate\": false,\n  \"$schema\": ")) << oc;
  EXPECT_TRUE(oc.ends_with(",\n}\n")) << oc;

  agentstest::WriteText(gemini, "{\n  \"theme\": \"Dracula\",\n}\n");
  auto listed = GeminiManager().ListMCPServers();
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().What().find(gemini.string() + ": "), std::string::npos) << listed.error().What();
  EXPECT_NE(listed.error().What().find("line 3"), std::string::npos) << listed.error().What();
  EXPECT_FALSE(GeminiManager().InstallDefaultMCPs("").has_value());
  EXPECT_EQ(agentstest::ReadText(gemini), "{\n  \"theme\": \"Dracula\",\n}\n");
}

}  // namespace
}  // namespace agentconfig::jsonc
