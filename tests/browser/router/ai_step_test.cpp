/*
 * Runs EXECUTE_AI_STEP messages through a real MessageRouter, with fakes in place of the model and
 * the tool servers. AIStep wires the fakes in, routes one message, waits until the router is idle
 * and returns the single line traced as the reply. The tests script FakeAI before the run where
 * needed, and afterwards check the reply and what the fakes noted down.
 */
#include <gtest/gtest.h>

#include "browser/router/message_router.h"
#include "browser/router/router_fakes.h"

namespace routertest {
namespace {

// A model that records what it was asked and makes scripted tool calls.
class FakeAI : public finisher::AIChatService {
 public:
  std::mutex mu;
  std::string how, provider, message;
  std::chrono::milliseconds timeout{0};
  std::vector<std::string> offered;
  std::vector<std::pair<std::string, Json>> calls;
  utils::Result<std::string> answer = std::string("done");

  utils::Result<std::string> Chat(const std::string& p, const std::string& m, const std::string&,
                                  std::chrono::milliseconds t) override {
    std::lock_guard l(mu);
    how = "chat";
    provider = p;
    message = m;
    timeout = t;
    return answer;
  }
  // Holds mu while it runs the scripted calls, so exec must not lead back into this fake. A failed
  // tool call is kept as its error text and the loop goes on, which lets a test read the error
  // from toolResults.
  utils::Result<finisher::ChatWithToolsLoopResult> ChatWithToolsLoop(const std::string& p, const std::string& m,
                                                                     const std::string&,
                                                                     const std::vector<finisher::FunctionTool>& tools,
                                                                     finisher::ToolExecutor exec, int max,
                                                                     std::chrono::milliseconds t) override {
    std::lock_guard l(mu);
    how = utils::Format("loop/%d", max);
    provider = p;
    message = m;
    timeout = t;
    for (const auto& tool : tools) offered.push_back(utils::DumpJson(ToJson(tool)));
    finisher::ChatWithToolsLoopResult out;
    for (const auto& [name, args] : calls) {
      auto r = exec(name, args);
      out.tool_results[name] = r ? *r : Json(r.error().What());
    }
    if (!answer) return utils::Fail(answer.error());
    out.content = *answer;
    out.iterations = 2;
    return out;
  }
};

class FakeMCP : public finisher::MCPToolService {
 public:
  std::mutex mu;
  std::vector<std::string> listed;
  utils::Result<std::vector<finisher::MCPTool>> GetTools(const std::string& server) override {
    std::lock_guard l(mu);
    // Noted before the failure below, so a request to "down" shows up in listed too.
    listed.push_back(server);
    if (server == "down") return utils::Fail("MCP server 'down' is disabled");
    return std::vector<finisher::MCPTool>{{"read", "reads", Json{{"type", "object"}}},
                                          {"write", "writes", Json::object()}};
  }
  // Answers with the route taken, for any server and tool, listed or not.
  utils::Result<Json> CallTool(const std::string& server, const std::string& tool, const Json&) override {
    return Json(server + "/" + tool);
  }
};

struct AIStep {
  Fakes f;
  FakeAI ai;
  FakeMCP mcp;
  std::string Run(const std::string& message) {
    auto s = f.Services();
    s.ai_service = &ai;
    s.mcp_service = &mcp;
    browser::MessageRouter router(s, nullptr);
    router.RouteClientMessage("c1", message);
    // The step may still be under way when RouteClientMessage returns, so the trace is read after
    // this.
    router.WaitIdle();
    auto lines = f.trace.Lines();
    // Anything but one line turns into a count, such as "2 lines", which then fails the caller's
    // comparison.
    return lines.size() == 1 ? lines[0] : utils::Format("%d lines", lines.size());
  }
};

TEST(AIStepTest, PromptContextAndTimeLimit) {
  struct Case {
    std::string name, config, state;
    std::string prompt;
    int64_t timeout_ms;
  };
  // A missing or negative timeout becomes 600000 ms. Non-empty data wins over the state, keys come
  // out sorted with two-space indents, and < and > are escaped. When there is no data and the
  // state is empty, the prompt goes out unchanged.
  const std::vector<Case> cases = {
      {"no context, default limit", R"({"prompt":"Sum up"})", "{}", "Sum up", 600000},
      {"negative limit", R"({"prompt":"Sum up","timeout":-5})", "{}", "Sum up", 600000},
      {"the step's data", R"({"prompt":"Sum up","data":{"b":2,"a":1},"timeout":1500})", R"({"s":1})",
       "Sum up\n\nContext Data:\n{\n  \"a\": 1,\n  \"b\": 2\n}", 1500},
      {"the run's state when the data is empty", R"({"prompt":"Sum up","data":{}})", R"({"s":"<x>"})",
       "Sum up\n\nContext Data:\n{\n  \"s\": \"\\u003cx\\u003e\"\n}", 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AIStep t;
    auto reply =
        t.Run(R"({"type":"EXECUTE_AI_STEP","messageId":"m1","state":)" + c.state + R"(,"aiConfig":)" + c.config + "}");
    EXPECT_EQ(reply, R"(reply c1 {"type":"response","messageId":"m1","status":"success","data":{"output":"done"}})");
    EXPECT_EQ(t.ai.how, "chat");
    EXPECT_EQ(t.ai.message, c.prompt);
    EXPECT_EQ(t.ai.timeout.count(), c.timeout_ms);
  }
}

// Only servers with selected names are asked; only names they list are
// offered; every selected name is routed to its server; other names fail.
TEST(AIStepTest, SelectedToolsAreOfferedAndRouted) {
  AIStep t;
  // The name read is selected and listed, ghost is selected under fs but not listed, and nope is
  // neither.
  t.ai.calls = {{"read", Json::object()}, {"ghost", Json::object()}, {"nope", Json::object()}};
  auto reply = t.Run(R"({"type":"EXECUTE_AI_STEP","messageId":"m1","aiConfig":{"provider":"openai","model":"x",
      "prompt":"p","selectedMcps":{"fs":["read","ghost"],"idle":[],"down":["read"]}}})");
  EXPECT_EQ(t.ai.how, "loop/10");
  EXPECT_EQ(t.ai.provider, "openai");
  // Sorted because the test relies on no order of asking. The server idle has no selected names
  // and is not asked; down is asked, and its failure does not end the step.
  std::sort(t.mcp.listed.begin(), t.mcp.listed.end());
  EXPECT_EQ(t.mcp.listed, (std::vector<std::string>{"down", "fs"}));
  // The tool write is listed but not selected, and ghost is selected but not listed, which leaves
  // read.
  EXPECT_EQ(
      t.ai.offered,
      std::vector<std::string>{
          R"({"type":"function","function":{"name":"read","description":"reads","parameters":{"type":"object"}}})"});
  auto data = utils::ParseJson(reply.substr(reply.find('{'))).value()["data"];
  EXPECT_EQ(data["output"], "done");
  EXPECT_EQ(data["toolResults"]["ghost"], "fs/ghost");
  EXPECT_EQ(data["toolResults"]["nope"], "Tool not found or MCP not enabled");
  // "read" is selected under two servers; either may answer.
  EXPECT_TRUE(data["toolResults"]["read"] == "fs/read" || data["toolResults"]["read"] == "down/read");
}

// The model's error text reaches the client unchanged in an error response, and the client still
// gets exactly one reply.
TEST(AIStepTest, AFailedCallIsAnswered) {
  AIStep t;
  t.ai.answer = utils::Fail("model not configured for provider");
  EXPECT_EQ(
      t.Run(R"({"type":"EXECUTE_AI_STEP","messageId":"m1","aiConfig":{"provider":"p","prompt":"x"}})"),
      R"(reply c1 {"type":"response","messageId":"m1","status":"error","error":"model not configured for provider"})");
}

}  // namespace
}  // namespace routertest
