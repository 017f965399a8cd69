/*
 * Exercises fetching tool lists from MCP servers, both for a whole configuration folder and for a
 * single server by URL or command. The folder fetch reads a settings file under a temporary home,
 * asks each listed server and returns tool names keyed by server. The single-server calls return
 * full tools or an error that names the cause. Together the tests pin down what counts as nothing
 * to fetch, what is left out and what is an error.
 */
#include "mcpclient/agentconfig/tool_fetcher.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mcpclient/mcp_test_support.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace agentconfig {
namespace {

using namespace std::chrono_literals;
using utils::Json;

TEST(ToolFetcherTest, UnknownFoldersAndMissingConfigurationsGiveNothing) {
  testsupport::ConfigHome home;
  for (std::string dir : {"claude", ".Codex", "gemini", ""}) {
    // The result has two layers: the outer one says whether the fetch worked, the inner one
    // whether there was anything to fetch. A folder that isn't recognised is a success holding
    // nothing.
    auto r = FetchAllMCPTools(mcpclient::Context::Background(), dir, "");
    ASSERT_TRUE(r.has_value()) << dir;
    EXPECT_FALSE(r->has_value()) << dir;
  }
  auto none = FetchAllMCPTools(mcpclient::Context::Background(), ".qwen", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto url = FetchMCPToolsFromURL(mcpclient::Context::Background(), "x", "");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().What(), "MCP 服务器 'x' 没有配置 URL");
  auto cmd = FetchMCPToolsFromStdio(mcpclient::Context::Background(), "y", "", {});
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().What(), "MCP 服务器 'y' 没有配置命令");
}

TEST(ToolFetcherTest, EachServerIsAskedAndFailuresAreLeftOut) {
  if (!agentstest::HaveNode()) VELK_SKIP_OR_FAIL_IN_CI("node is not installed");
  testsupport::ConfigHome home;
  // Nothing listens on this port, so the two entries that use it fail on connecting.
  int closed_port = agentstest::FreePort();
  Json servers{
      {"fake", {{"command", "node"}, {"args", {agentstest::FakeServerScript(), "stdio"}}}},
      {"empty", Json::object()},
      {"missing_program", {{"command", "/nonexistent/server"}}},
      {"nobody_listens", {{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/sse"}, {"type", "http"}}},
      {"command_url", {{"command", "http://127.0.0.1:" + std::to_string(closed_port) + "/sse"}}},
  };
  agentstest::WriteText(home.path() / ".gemini/settings.json", utils::DumpJson(Json{{"mcpServers", servers}}));

  auto r = FetchAllMCPTools(mcpclient::Context::Background(), ".gemini", "/unused");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  ASSERT_TRUE(r->has_value());
  // The comparison is exact, so a server that failed must have no key at all; an empty list under
  // its name would fail here.
  ToolNames want{{"fake", {"a", "b", "c"}}};
  EXPECT_EQ(**r, want);

  auto tools = FetchMCPToolsFromStdio(mcpclient::Context::Background(), "fake", "node",
                                      {agentstest::FakeServerScript(), "stdio"});
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].ToJson(), Json::parse(R"({"name": "a", "description": "tool a",
      "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}})"));
}

TEST(ToolFetcherTest, TheCallersDeadlineBoundsAServerThatNeverAnswers) {
  auto start = std::chrono::steady_clock::now();
  // The child sleeps for 1000 seconds without writing a byte, so only this deadline can end the
  // call. The 5s bound below leaves room for shutting the child down.
  auto ctx = mcpclient::Context::Background().WithTimeout(500ms);
  auto r = FetchMCPToolsFromStdio(ctx, "mute", "sleep", {"1000"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "初始化 MCP 客户端失败: initialize: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// What the fetcher says first, recorded by a server that only listens.
TEST(ToolFetcherTest, InitializeNamesTheProtocolTheClientAndItsCapabilities) {
  testsupport::TempDir dir;
  const std::string seen = (dir.path() / "initialize.json").string();
  // With sh -c, the first argument after the script becomes $0, here the path of the file to
  // write. The shell stores one line and exits.
  auto r = FetchMCPToolsFromStdio(mcpclient::Context::Background().WithTimeout(5s), "recorder", "sh",
                                  {"-c", R"(IFS= read -r line; printf '%s\n' "$line" > "$0")", seen});
  ASSERT_FALSE(r.has_value());  // it never answers
  auto text = utils::ReadFile(seen);
  ASSERT_TRUE(text) << r.error().What();
  auto message = utils::ParseJson(*text);
  ASSERT_TRUE(message) << *text;
  EXPECT_EQ((*message)["method"], "initialize");
  // Sorting the keys on both sides makes the comparison independent of the order in which members
  // were written.
  EXPECT_EQ(utils::SortedKeys((*message)["params"]), utils::SortedKeys(Json::parse(R"({
      "protocolVersion": "2024-11-05",
      "clientInfo": {"name": "de-vav-izuvar", "version": "1.0.0"},
      "capabilities": {"roots": {"listChanged": true}, "sampling": {}}})")));
}

}  // namespace
}  // namespace agentconfig
