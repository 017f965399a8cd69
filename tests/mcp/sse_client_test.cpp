/*
 * Runs the MCP client against the fixture's server over SSE, with a task stream and a whole-server
 * stream open at once. Connect takes a client through start and the initialize handshake. The test
 * then lists and calls tools, closes one client and checks that the session count follows while
 * the other goes on.
 */
#include <gtest/gtest.h>

#include "mcp_fixture.h"
#include "mcpclient/clients.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;
using mcpclient::Context;

// Returns null just when construction fails. A failed Start or Initialize is recorded by EXPECT
// and the client is still returned, as ASSERT cannot be used in a function that returns a value.
std::unique_ptr<mcpclient::Client> Connect(const std::string& url, const std::string& token) {
  auto c = mcpclient::NewSSEClient({url, {{"Authorization", "Bearer " + token}}, 5000ms});
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  auto ctx = Context::Background().WithTimeout(10s);
  auto started = (*c)->Start(ctx);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().What());
  mcpclient::InitializeRequest init;
  init.client_info = {"velk-test", "1.0"};
  auto info = (*c)->Initialize(ctx, init);
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().What());
  if (info) {
    EXPECT_EQ(info->protocol_version, "2024-11-05");
  }
  return std::move(*c);
}

// Our own MCP client against our own endpoint, over SSE: each stream is a
// session of its own, and one ending leaves the other working.
TEST_F(MCPServerTest, OurClientListsAndCallsToolsOverSSE) {
  StartServer();
  auto task = Connect(Url("/sse/task"), server->Token());
  auto all = Connect(Url("/sse/"), server->Token());
  ASSERT_TRUE(task && all);
  EXPECT_EQ(server->SessionCount(), 2u);

  auto ctx = Context::Background().WithTimeout(10s);
  auto tools = task->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().What();
  ASSERT_EQ(tools->size(), 13u);
  EXPECT_EQ((*tools)[0].name, "task_run");
  EXPECT_EQ(all->ListTools(ctx)->size(), 14u);

  auto created = task->CallTool(ctx, "task_create", {{"name", "From SSE"}});
  ASSERT_TRUE(created) << created.error().What();
  EXPECT_FALSE(created->is_error);
  std::string id = created->Text();
  EXPECT_EQ(dbService.GetTask(id)->title, "From SSE");

  // An array is refused inside a tool result, so the call itself succeeds and is_error carries the
  // refusal.
  auto refused = task->CallTool(ctx, "task_get", utils::Json::array());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(refused->Text(), "Arguments must be a JSON object");

  // Closing reaches the server asynchronously, hence the wait for the count to fall from 2 to 1.
  all->Close();
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));
  EXPECT_TRUE(task->Ping(ctx));
  EXPECT_TRUE(task->CallTool(ctx, "task_get", {{"task_id", id}}));

  ASSERT_TRUE(server->Stop());
  EXPECT_TRUE(Eventually([&] { return server->SessionCount() == 0; }));
}

}  // namespace
}  // namespace mcptest
