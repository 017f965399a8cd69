/*
 * Drives the finisher through hand-made doubles: a model that plays back a list of tool calls, a
 * tool service whose result depends on the arguments, and a logger that turns rows into text.
 * ProcessFinish decides whether the run succeeded or failed, takes the matching provider, prompt
 * and tools, lets the model call tools through the executor it was handed, and returns the state
 * with the answer and tool results added. The doubles write down what they were given, and the
 * tests read it after the call returns. Log reports a failure each time, so these tests also show
 * that logging can't break a finish.
 */
#include "browser/finisher/finisher.h"

#include <gtest/gtest.h>

#include <mutex>

#include "utils/format.h"

namespace finishertest {
namespace {

using finisher::Finisher;
using finisher::FinishRequest;
using finisher::IsTaskFailed;
using utils::Json;

Json J(std::string_view text) { return utils::ParseJson(text).value(); }

// Log rows as "level step parent | content | details".
class RowLogger : public logger::TaskLoggerInterface {
 public:
  // Guards rows while Log appends; the tests read rows without it, once ProcessFinish has
  // returned.
  std::mutex mu;
  std::vector<std::string> rows;
  utils::Result<void> Log(const std::string& run, const std::string& level, const std::string& step,
                          const std::string& parent, const std::string& content, const Json& details) override {
    std::lock_guard l(mu);
    // An empty parent becomes "-" so that the column stays visible. The details are read as a JSON
    // string, so a state has to arrive already dumped to text.
    rows.push_back(utils::Format("%s %s %s %s | %s | %s", run, level, step, parent.empty() ? "-" : parent, content,
                                 details.get<std::string>()));
    return utils::Fail("database is locked");  // must not matter
  }
  utils::Result<void> EndExecution(const std::string&, model::RunStatus) override { return {}; }
  std::string GenerateRunID() override { return ""; }
  std::map<std::string, logger::ClientQueueData> GetClientQueues() override { return {}; }
  utils::Result<logger::Page<db::TaskExecution>> GetTaskExecutions(const std::string&, const std::string&,
                                                                   const std::string&, int, int) override {
    return logger::Page<db::TaskExecution>{};
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogs(const std::string&, int, int) override {
    return logger::Page<db::TaskLog>{};
  }
  utils::Result<logger::Page<db::TaskLog>> GetTaskLogsSince(const std::string&, int64_t) override {
    return logger::Page<db::TaskLog>{};
  }
  utils::Result<logger::TaskStats> GetTodayStatistics() override { return logger::TaskStats{}; }
  utils::Result<void> LogTaskStartParams(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void ProcessLog(const std::string&, std::string_view) override {}
  void ProcessLogNoEmit(const std::string&, std::string_view) override {}
  utils::Result<std::string> StartExecution(const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&) override {
    return std::string();
  }
};

// A model that makes the scripted tool calls, then answers.
class ScriptedAI : public finisher::AIChatService {
 public:
  // A list of pairs and not a map, so one tool can be called several times and the order is kept.
  std::vector<std::pair<std::string, Json>> calls;
  // Set to an error, it fails the conversation, but only after the scripted calls have run.
  utils::Result<std::string> answer = std::string("the summary");
  // What the conversation was given.
  std::string provider, message;
  std::vector<std::string> offered;
  int maxIterations = 0;
  // Starts at a value the finisher isn't expected to pass, so a timeout of 0 in a test was really
  // handed over.
  std::chrono::milliseconds timeout{-1};

  // Fails so that a finisher using the plain chat in place of the tool loop would be noticed.
  utils::Result<std::string> Chat(const std::string&, const std::string&, const std::string&,
                                  std::chrono::milliseconds) override {
    return utils::Fail("not used");
  }
  utils::Result<finisher::ChatWithToolsLoopResult> ChatWithToolsLoop(const std::string& p, const std::string& m,
                                                                     const std::string& history,
                                                                     const std::vector<finisher::FunctionTool>& tools,
                                                                     finisher::ToolExecutor exec, int max,
                                                                     std::chrono::milliseconds t) override {
    provider = p;
    message = m;
    maxIterations = max;
    timeout = t;
    // Each finish is a new conversation, with nothing carried over from an earlier one.
    EXPECT_EQ(history, "");
    for (const auto& tool : tools) offered.push_back(tool.name);
    finisher::ChatWithToolsLoopResult out;
    for (const auto& [name, args] : calls) {
      auto r = exec(name, args);
      // A failed call becomes an error object and the loop goes on. Results are keyed by tool
      // name, so a later call replaces an earlier one: after "read" with n 1 and then n 2, only
      // the second is left.
      out.tool_results[name] = r ? *r : Json{{"error", r.error().What()}};
    }
    if (!answer) return utils::Fail(answer.error());
    out.content = *answer;
    // One round for each call plus one for the answer: five calls give 6.
    out.iterations = static_cast<int>(calls.size()) + 1;
    return out;
  }
};

class FakeMCP : public finisher::MCPToolService {
 public:
  std::vector<std::string> listed;  // servers asked for their tools
  utils::Result<std::vector<finisher::MCPTool>> GetTools(const std::string& server) override {
    // Noted before the failure below, so a server that can't list its tools still shows up as
    // asked.
    listed.push_back(server);
    if (server == "broken") return utils::Fail("MCP server 'broken' is disabled");
    // The same two tools for whichever server is asked, which lets two servers offer one name.
    return std::vector<finisher::MCPTool>{{"read", "reads a file", J(R"({"type":"object"})")},
                                          {"write", "writes a file", Json::object()}};
  }
  utils::Result<Json> CallTool(const std::string& server, const std::string& tool, const Json& args) override {
    // The arguments choose the outcome: "fail" gives an error, "big" gives a text longer than a
    // log row keeps, and otherwise the result names its route, as in "fs:read:1" for server fs,
    // tool read and n "1".
    if (args.value("fail", false)) return utils::Fail("tool execution failed: no such file");
    if (args.contains("big")) return Json(std::string(1500, 'x'));
    return Json(server + ":" + tool + ":" + args.value("n", ""));
  }
};

TEST(SelectToolsTest, OffersListedSelectedToolsAndRoutesAsAsked) {
  using finisher::RouteNames;
  FakeMCP mcp;
  // No server offers "ghost", "broken" can't list its tools and "idle" selects none. Both a and b
  // offer "read", so it is offered twice, and its route ends at b, which comes after a in the
  // map's order.
  const std::map<std::string, std::vector<std::string>> selection = {
      {"a", {"read", "ghost"}}, {"b", {"read"}}, {"broken", {"x"}}, {"idle", {}}};
  // kListed routes just the tools that a server really listed. kSelected routes what was selected,
  // so "ghost" and "x" get a server although neither is offered, and this holds even with no tool
  // service at all.
  struct Case {
    finisher::MCPToolService* mcp;
    RouteNames route;
    std::vector<std::string> offered;
    std::map<std::string, std::string> server_of;
  } cases[] = {
      {&mcp, RouteNames::kListed, {"read", "read"}, {{"read", "b"}}},
      {&mcp, RouteNames::kSelected, {"read", "read"}, {{"read", "b"}, {"ghost", "a"}, {"x", "broken"}}},
      {nullptr, RouteNames::kListed, {}, {}},
      {nullptr, RouteNames::kSelected, {}, {{"read", "b"}, {"ghost", "a"}, {"x", "broken"}}},
  };
  for (const auto& c : cases) {
    // The cases share one service, so what the previous case asked for has to go first.
    mcp.listed.clear();
    auto got = finisher::SelectTools(c.mcp, selection, c.route);
    std::vector<std::string> offered;
    for (const auto& t : got.tools) offered.push_back(t.name);
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(got.server_of, c.server_of);
    if (c.mcp) {
      // "idle" is missing because a server with nothing selected isn't asked.
      EXPECT_EQ(mcp.listed, (std::vector<std::string>{"a", "b", "broken"}));
    }
  }
}

TEST(IsTaskFailedTest, ReadsTheFailureKeysInOrder) {
  struct Case {
    std::string state;  // empty: absent
    bool failed;
  };
  // An empty string, false and null don't count as a failure, but 0, {} and [] do. A key holding
  // false doesn't end the search: with "_error" false, "error":"x" still decides. Keys of other
  // names, such as "failed" and "err", aren't read.
  const std::vector<Case> cases = {
      {"", false},
      {R"({})", false},
      {R"({"error":""})", false},
      {R"({"error":false})", false},
      {R"({"error":null,"_failed":false})", false},
      {R"({"error":"timeout"})", true},
      {R"({"_failed":true})", true},
      {R"({"_taskError":0})", true},
      {R"({"_error":{}})", true},
      {R"({"_error":[]})", true},
      {R"({"_error":false,"error":"x"})", true},
      {R"({"failed":true,"err":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // An absent state is passed as nullopt, which is a different input from {}; both count as not
    // failed.
    EXPECT_EQ(IsTaskFailed(c.state.empty() ? std::nullopt : std::optional<Json>(J(c.state))), c.failed);
  }
}

// The run's own reported status picks the configuration; a failure key left
// in the state by an earlier task of a workflow does not. Only a report
// without a status falls back to the state.
TEST(FinisherTest, TheRunsOwnStatusPicksTheConfiguration) {
  struct Case {
    std::string status, state, provider;
  };
  const std::vector<Case> cases = {
      {"completed", R"({"_error":"click failed in the task before"})", "ok_ai"},
      {"completed", R"({"_failed":true,"error":"old"})", "ok_ai"},
      {"failed", R"({})", "error_ai"},
      {"failed", R"({"_error":"click failed: #x"})", "error_ai"},
      // A word that is no status of ours is still the run's own report.
      {"Failed", R"({"_error":"click failed: #x"})", "ok_ai"},
      {"", R"({"_error":"click failed: #x"})", "error_ai"},
      {"", R"({})", "ok_ai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.state);
    ScriptedAI ai;
    Finisher f(&ai, nullptr);
    FinishRequest req;
    req.status = model::RecordedStatus::Parse(c.status);
    req.state = J(c.state);
    req.ai_provider = "ok_ai";
    // The two providers differ, so the name the model receives shows which configuration was
    // picked.
    req.error_ai_provider = "error_ai";
    ASSERT_TRUE(f.ProcessFinish(req));
    EXPECT_EQ(ai.provider, c.provider);
  }
}

// Without a configuration for the run's outcome (or without an AI service)
// no model is asked; the on-finish data may be copied under the output
// variable.
TEST(FinisherTest, WithoutAConfigurationNothingIsAsked) {
  struct Case {
    std::string name, state, finishData, aiProvider, errorAiProvider, output_var;
    bool withAI;
    std::string resultState;  // "absent" when none
    std::string skipText;
  };
  const std::string ok = "task succeeded but no AI provider configured";
  const std::string bad = "task failed but no error AI provider configured";
  // The status is left unset, so the state decides the outcome. That is why {"error":"x"} counts
  // as failed and is skipped although a success provider "p" is there.
  const std::vector<Case> cases = {
      {"data stored under the output variable", R"({"a":1})", R"({"k":"v"})", "", "", "summary", true,
       R"({"a":1,"summary":{"k":"v"}})", ok},
      {"empty data stores nothing", R"({"a":1})", R"({})", "", "", "summary", true, R"({"a":1})", ok},
      {"absent state gets one for the data", "", R"({"k":1})", "", "", "summary", true, R"({"summary":{"k":1}})", ok},
      {"absent state stays absent", "", R"({})", "", "", "summary", true, "absent", ok},
      {"failed run with only a success configuration", R"({"error":"x"})", R"({})", "p", "", "", true,
       R"({"error":"x"})", bad},
      {"no AI service", R"({})", R"({"k":1})", "p", "", "o", false, R"({"o":{"k":1}})", ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAI ai;
    RowLogger rows;
    Finisher f(c.withAI ? &ai : nullptr, nullptr);
    f.SetTaskLogger(&rows);
    FinishRequest req;
    req.run_id = "r1";
    // Left unset for an empty text, to tell an absent state from an empty object.
    if (!c.state.empty()) req.state = J(c.state);
    req.finish_data = J(c.finishData);
    req.ai_provider = c.aiProvider;
    req.error_ai_provider = c.errorAiProvider;
    req.output_var = c.output_var;
    auto got = f.ProcessFinish(req);
    ASSERT_TRUE(got);
    // The result holds an optional state, hence the two dereferences: the first reaches the
    // optional, the second the JSON.
    EXPECT_EQ(*got ? utils::DumpJson(**got) : "absent", c.resultState);
    // The model notes its provider when a conversation starts, so an empty one proves that none
    // did.
    EXPECT_EQ(ai.provider, "");
    // Has to stop the test on a mismatch, since the rows are indexed next.
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0], "r1 info finisher_start - | Start executing finisher actions | ");
    EXPECT_EQ(rows.rows[1], "r1 info finisher_skip finisher_start | " + c.skipText + " | " +
                                (c.resultState == "absent" ? "null" : c.resultState));
  }
}

TEST(FinisherTest, SuccessModeRunsOneConversationWithTheSelectedTools) {
  ScriptedAI ai;
  FakeMCP mcp;
  RowLogger rows;
  Finisher f(&ai, &mcp);
  f.SetTaskLogger(&rows);
  // Two plain calls, one of a tool that wasn't selected, one that fails and one with a long
  // result. The four "read" calls share one key in the results, so the last one is what the state
  // keeps.
  ai.calls = {{"read", J(R"({"n":"1"})")},
              {"read", J(R"({"n":"2"})")},
              {"write", J(R"({})")},
              {"read", J(R"({"fail":true})")},
              {"read", J(R"({"big":true})")}};
  FinishRequest req;
  req.run_id = "r1";
  // The state already has a "finish_data" key, which has to survive because the answer goes under
  // the output variable.
  req.state = J(R"({"items":3,"finish_data":"old"})");
  req.ai_provider = "openai";
  req.prompt = "Summarise";
  req.output_var = "summary";
  req.selected_mcps = {{"fs", {"read", "missing"}}, {"idle", {}}, {"broken", {"x"}}};
  req.error_ai_provider = "other";

  auto got = f.ProcessFinish(req);
  ASSERT_TRUE(got) << got.error().What();
  // A server with an empty list is not asked; one that fails is left out;
  // only selected tools the server offers are given to the model.
  std::sort(mcp.listed.begin(), mcp.listed.end());
  // Sorted above, so the test doesn't depend on the order in which servers are asked.
  EXPECT_EQ(mcp.listed, (std::vector<std::string>{"broken", "fs"}));
  EXPECT_EQ(ai.offered, std::vector<std::string>{"read"});
  EXPECT_EQ(ai.provider, "openai");
  EXPECT_EQ(ai.message, "Summarise");
  EXPECT_EQ(ai.maxIterations, 10);
  EXPECT_EQ(ai.timeout, std::chrono::milliseconds(0));

  ASSERT_TRUE(*got);
  const Json& state = **got;
  EXPECT_EQ(state["summary"], "the summary");
  EXPECT_EQ(state["finish_data"], "old");
  EXPECT_EQ(state["items"], 3);
  EXPECT_EQ(state["finish_tool_results"]["read"], std::string(1500, 'x'));  // stored whole, the last one
  // The model called a tool it wasn't offered. The executor answers with an error instead of
  // passing the call to the server, the conversation goes on, and no log row is written for it.
  EXPECT_EQ(state["finish_tool_results"]["write"], J(R"({"error":"unknown tool: write"})"));
  EXPECT_FALSE(state.contains("finish_error_tool_results"));

  // Tool rows hang under finisher_tool_call, the others under finisher_start. The long result is
  // cut to 1000 characters plus "..." here, while the state above holds all 1500.
  EXPECT_EQ(rows.rows,
            (std::vector<std::string>{
                "r1 info finisher_start - | Start executing finisher actions | ",
                "r1 info finisher_success_mode finisher_start | Task succeeded, using normal AI "
                "configuration | Provider: openai",
                "r1 debug finisher_ai_prompt_success finisher_start | Generate AI Prompt (success mode) | "
                "Summarise",
                "r1 info finisher_mcp_success finisher_tool_call | MCP tool call succeeded: read | fs:read:1",
                "r1 info finisher_mcp_success finisher_tool_call | MCP tool call succeeded: read | fs:read:2",
                "r1 error finisher_mcp_error finisher_tool_call | MCP tool call failed: read | tool "
                "execution failed: no such file",
                "r1 info finisher_mcp_success finisher_tool_call | MCP tool call succeeded: read | " +
                    std::string(1000, 'x') + "...",
                "r1 info finisher_ai_response_success finisher_start | AI response (success mode) | the "
                "summary",
            }));
}

TEST(FinisherTest, ErrorModeWritesTheErrorKeys) {
  ScriptedAI ai;
  FakeMCP mcp;
  Finisher f(&ai, &mcp);
  ai.calls = {{"write", J(R"({"n":"9"})")}};
  FinishRequest req;
  // No status is set, so this key alone makes the run a failed one.
  req.state = J(R"({"_failed":true})");
  req.ai_provider = "openai";
  // Has no effect in error mode: the answer goes under "finish_error_data", and the comparison of
  // the whole state below shows that no "summary" key appears.
  req.output_var = "summary";
  req.error_ai_provider = "claude_cli";
  req.error_prompt = "Explain";
  req.error_selected_mcps = {{"fs", {"write"}}};
  auto got = f.ProcessFinish(req);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(ai.provider, "claude_cli");
  EXPECT_EQ(ai.message, "Explain");
  EXPECT_EQ(**got, J(R"({"_failed":true,"finish_error_data":"the summary",
      "finish_error_tool_results":{"write":"fs:write:9"}})"));
}

TEST(FinisherTest, AFailedConversationFailsTheFinish) {
  ScriptedAI ai;
  RowLogger rows;
  Finisher f(&ai, nullptr);
  f.SetTaskLogger(&rows);
  ai.answer = utils::Fail("AI call failed at iteration 1: connection refused");
  FinishRequest req;
  req.run_id = "r1";
  // Holds no failure key, so the run counts as succeeded and the logged step carries the success
  // name even though the conversation fails.
  req.state = J(R"({"a":1})");
  req.ai_provider = "openai";
  auto got = f.ProcessFinish(req);
  ASSERT_FALSE(got);
  // The caller gets the model's error behind a prefix, while the log row below holds the bare
  // text.
  EXPECT_EQ(got.error().What(), "AI processing failed: AI call failed at iteration 1: connection refused");
  EXPECT_EQ(rows.rows.back(),
            "r1 error finisher_ai_error_success finisher_start | AI call failed (success mode) | "
            "AI call failed at iteration 1: connection refused");
}

}  // namespace
}  // namespace finishertest
