// The chat service against a fake Chat Completions endpoint on loopback:
// client setup from the sealed settings, the requests it sends, the tool
// loop and the streamed events.
#include "ai/ai_service.h"
#include "ai/chat_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/db/db_test_env.h"
#include "core/eventbus/bus.h"
#include "core/secrets/secret_mask.h"
#include "core/store/db_service.h"
#include "support/fake_chat_server.h"
#include "support/slowdown.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;
using testsupport::FakeChatServer;
using utils::Json;

class FakeCLI : public ai::CLIChat {
 public:
  utils::Result<std::string> ChatCLI(const std::string& provider, const std::string& message,
                                     std::chrono::milliseconds) override {
    return provider + " says " + message;
  }
};

class AIServiceTest : public dbtest::DbTest {
 protected:
  void Configure(const Json& config) { ASSERT_TRUE(db.SaveAIConfig(config)); }
  Json Fake(const FakeChatServer& s, const std::string& model = "m1") {
    return Json{{"apiKey", "sk-secret"}, {"baseUrl", s.BaseURL()}, {"model", model}};
  }

  store::DBService db;
  eventbus::EventBus bus;
  ai::AIService ai{&db, nullptr, &bus};
};

TEST_F(AIServiceTest, ChatSendsHistoryAndKeyAndAnswersTheFirstChoice) {
  FakeChatServer server([](const FakeChatRequest&) { return FakeChatServer::Answer("hello back"); });
  ASSERT_TRUE(server.ok());
  Configure({{"fake", Fake(server)}});

  auto answer = ai.Chat("fake", "hello", R"([{"role":"system","content":"be brief"}])", 5s);
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(*answer, "hello back");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(reqs[0].json["model"], "m1");
  EXPECT_EQ(reqs[0].json["messages"], Json::parse(R"([{"role":"system","content":"be brief"},
                                                      {"role":"user","content":"hello"}])"));
  EXPECT_FALSE(reqs[0].json.contains("tools"));
}

TEST_F(AIServiceTest, RefusalsCarryTheirTexts) {
  // Made before any call: building it takes seconds on a loaded machine, all
  // inside the call's limit if the server made it on request.
  const FakeChatReply huge = FakeChatServer::Answer(std::string(ai::ChatClient::kAnswerLimit, 'x'));
  FakeChatServer server([&huge](const FakeChatRequest& r) {
    if (r.json["model"] == "broken") return FakeChatReply{500, R"({"error":{"message":"boom"}})", {}, 0};
    if (r.json["model"] == "empty") return FakeChatReply{200, R"({"choices":[]})", {}, 0};
    if (r.json["model"] == "huge") return huge;
    return FakeChatServer::Answer("unused");
  });
  ASSERT_TRUE(server.ok());
  Configure({{"openai", {{"apiKey", ""}}},
             {"custom", {{"apiKey", "k"}, {"baseUrl", server.BaseURL()}}},
             {"broken", Fake(server, "broken")},
             {"empty", Fake(server, "empty")},
             {"huge", Fake(server, "huge")},
             {"proxied", {{"apiKey", "k"}, {"model", "m"}, {"proxyUrl", "::not a url"}}},
             {"odd", "not an object"}});
  struct Case {
    std::string provider, history, error;
  } cases[] = {
      {"nobody", "", "provider nobody not configured"},
      {"openai", "", "API key not configured for provider openai"},
      {"custom", "", "model not configured for provider"},
      {"odd", "", "invalid config format for provider odd"},
      {"broken", "", "AI API call failed: error, status code: 500, message: boom"},
      {"empty", "", "no response from AI provider"},
      {"huge", "", "AI API call failed: invalid answer: larger than 16777216 bytes"},
      {"proxied", "", "invalid proxy url: "},
      {"broken", "{not json", "invalid history format: "},
      {"broken", R"({"role":"user"})", "invalid history format: expected an array of messages, found object"},
      {"broken", R"([{"role":"user","content":"a"},{"content":["b"]}])",
       "invalid history format: [1].content: expected a string, found array"},
      {"claude_cli", "", "FlowAIService not initialized for CLI provider: claude_cli"},
  };
  for (const auto& c : cases) {
    // The huge answer alone takes seconds to send on a loaded machine; the
    // limit is the caller's to give.
    auto r = ai.Chat(c.provider, "hi", c.history, 30s * testsupport::kSlowdown);
    ASSERT_FALSE(r) << c.provider;
    EXPECT_EQ(r.error().What().substr(0, c.error.size()), c.error) << c.provider << ": " << r.error().What();
  }
}

TEST_F(AIServiceTest, ChatWithToolsOffersTheToolsAndAnswersTheWholeMessage) {
  FakeChatServer server([](const FakeChatRequest& r) {
    if (r.json.contains("tools")) return FakeChatServer::ToolCalls({{"c1", "search", R"({"q":"x"})"}});
    return FakeChatServer::Answer("plain");
  });
  ASSERT_TRUE(server.ok());
  Configure({{"fake", Fake(server)}});
  const std::vector<finisher::FunctionTool> tools = {
      {"search", "finds things", Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}};

  auto asked = ai.ChatWithTools("fake", "find x", R"([{"role":"system","content":"s"}])", tools, 5s);
  ASSERT_TRUE(asked) << asked.error().What();
  ASSERT_TRUE((*asked)["tool_calls"].is_array());
  EXPECT_EQ((*asked)["tool_calls"][0]["function"]["name"], "search");
  EXPECT_EQ((*asked)["tool_calls"][0]["function"]["arguments"], R"({"q":"x"})");
  const Json sent = server.Requests().back().json;
  EXPECT_EQ(sent["tools"], Json::parse(R"([{"type":"function","function":{"name":"search",
      "description":"finds things","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}}])"));
  EXPECT_EQ(sent["messages"], Json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"find x"}])"));

  // Without tools the request offers none and the message is the answer.
  auto plain = ai.ChatWithTools("fake", "hi", "", {}, 5s);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["content"], "plain");
  EXPECT_FALSE(server.Requests().back().json.contains("tools"));

  // Agent command lines answer in the message's shape; failures keep their texts.
  FakeCLI cli;
  ai::AIService with_cli{&db, &cli, &bus};
  EXPECT_EQ(*with_cli.ChatWithTools("qwen_cli", "hi", "", tools, 5s),
            Json::parse(R"({"role":"assistant","content":"qwen_cli says hi"})"));
  EXPECT_EQ(ai.ChatWithTools("qwen_cli", "hi", "", tools, 5s).error().What(),
            "FlowAIService not initialized for CLI provider: qwen_cli");
  EXPECT_EQ(ai.ChatWithTools("nobody", "hi", "", tools, 5s).error().What(), "provider nobody not configured");
  EXPECT_TRUE(ai.ChatWithTools("fake", "hi", "{bad", tools, 5s).error().What().starts_with("invalid history format: "));
}

TEST_F(AIServiceTest, ProgressLinesAndErrorsHideKeysAndUserInfo) {
  Configure({{"leaky",
              {{"apiKey", "sk-very-secret"},
               {"model", "m"},
               {"baseUrl", "http://user:basepw@127.0.0.1:1/v1"},
               {"proxyUrl", "http://proxyuser:proxypw@127.0.0.1:1"}}}});
  testing::internal::CaptureStdout();
  auto r = ai.Chat("leaky", "hi", "", 2s);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_NE(out.find("apiKey=***, baseUrl=http://127.0.0.1:1/v1, proxyUrl=http://127.0.0.1:1"), std::string::npos)
      << out;
  for (const char* secret : {"sk-very-secret", "basepw", "proxypw"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.error().What().find(secret), std::string::npos) << r.error().What();
  }
}

TEST_F(AIServiceTest, ProxySettingSendsTheRequestThroughTheProxy) {
  // The fake stands in as the proxy: the request arrives with the absolute
  // address of an endpoint that is never looked up.
  FakeChatServer proxy([](const FakeChatRequest&) { return FakeChatServer::Answer("via proxy"); });
  ASSERT_TRUE(proxy.ok());
  Configure({{"p",
              {{"apiKey", "k"},
               {"model", "m"},
               {"baseUrl", "http://model.invalid/v1"},
               {"proxyUrl", "http://127.0.0.1:" + std::to_string(proxy.port())}}}});
  auto answer = ai.Chat("p", "hi", "", 5s);
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(*answer, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].path, "http://model.invalid/v1/chat/completions");
}

TEST_F(AIServiceTest, OllamaNeedsNeitherKeyNorModel) {
  FakeChatServer server([](const FakeChatRequest&) { return FakeChatServer::Answer("local"); }, 11434);
  if (!server.ok()) GTEST_SKIP() << "port 11434 is taken";
  Configure({{"ollama", Json::object()}});
  auto answer = ai.Chat("ollama", "hi", "", 5s);
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(*answer, "local");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(server.Requests()[0].json["model"], "llama3");
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "");
}

TEST_F(AIServiceTest, ToolLoopRunsCallsAndFeedsTheirResultsBack) {
  std::atomic<int> turn{0};
  FakeChatServer server([&](const FakeChatRequest&) {
    if (turn++ == 0)
      return FakeChatServer::ToolCalls({{"c1", "lookup", R"({"q":"a"})"},
                                        {"c2", "lookup", R"({"q":"b"})"},
                                        {"c3", "broken", "not json"},
                                        {"c4", "failing", "{}"}});
    return FakeChatServer::Answer("done");
  });
  ASSERT_TRUE(server.ok());
  Configure({{"fake", Fake(server)}});

  std::vector<std::string> calls;
  finisher::ToolExecutor exec = [&](const std::string& name, const Json& args) -> utils::Result<Json> {
    calls.push_back(name);
    if (name == "failing") return utils::Fail("no such thing");
    return Json{{"found", args["q"]}};
  };
  std::vector<finisher::FunctionTool> tools = {{"lookup", "finds", Json{{"type", "object"}}}};
  auto r = ai.ChatWithToolsLoop("fake", "go", "", tools, exec, 0, 5s);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->content, "done");
  EXPECT_EQ(r->iterations, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"lookup", "lookup", "failing"}));
  // The later call of a tool replaces the earlier result.
  EXPECT_EQ(r->tool_results["lookup"], Json({{"found", "b"}}));
  EXPECT_EQ(r->tool_results["failing"], Json({{"error", "no such thing"}}));
  EXPECT_EQ(r->tool_results["broken"]["error"].get<std::string>().rfind("failed to parse arguments: ", 0), 0u);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["tools"][0], Json::parse(R"({"type":"function","function":{"name":"lookup",
      "description":"finds","parameters":{"type":"object"}}})"));
  const Json& msgs = reqs[1].json["messages"];
  ASSERT_EQ(msgs.size(), 6u);  // user, assistant with calls, four tool answers
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["tool_calls"].size(), 4u);
  EXPECT_EQ(msgs[2], Json::parse(R"({"role":"tool","content":"{\"found\":\"a\"}","tool_call_id":"c1"})"));
  EXPECT_EQ(msgs[4]["content"].get<std::string>().rfind("failed to parse arguments: ", 0), 0u);
  EXPECT_EQ(msgs[5]["content"], "tool execution failed: no such thing");
}

TEST_F(AIServiceTest, ToolLoopEndsAtItsLimitAndItsTime) {
  FakeChatServer endless([](const FakeChatRequest& r) {
    FakeChatReply reply = FakeChatServer::ToolCalls({{"c", "again", "{}"}});
    if (r.json["model"] == "slow") reply.delay_ms = 2000;
    return reply;
  });
  ASSERT_TRUE(endless.ok());
  Configure({{"fake", Fake(endless)}, {"slow", Fake(endless, "slow")}});
  finisher::ToolExecutor exec = [](const std::string&, const Json&) -> utils::Result<Json> { return Json("ok"); };

  auto r = ai.ChatWithToolsLoop("fake", "", R"([{"role":"user","content":"from history"}])", {}, exec, 0, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "tool call loop reached maximum count 10, possible infinite loop");
  EXPECT_EQ(endless.Requests().size(), 10u);
  // An empty user message sends the history alone.
  EXPECT_EQ(endless.Requests()[0].json["messages"].size(), 1u);

  auto started = std::chrono::steady_clock::now();
  auto slow = ai.ChatWithToolsLoop("slow", "hi", "", {}, exec, 3, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().What().rfind("AI call failed at iteration 1: ", 0), 0u) << slow.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(AIServiceTest, CLIProvidersGoToTheCommandLineOnly) {
  FakeCLI cli;
  ai::AIService with_cli(&db, &cli, &bus);
  auto loop = with_cli.ChatWithToolsLoop("gemini_cli", "hi", "", {}, nullptr, 0, 0ms);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->content, "gemini_cli says hi");
  EXPECT_EQ(loop->iterations, 1);

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> events;  // delivery order across topics is free
  for (const char* topic : {"ai-stream-chunk", "ai-stream-complete", "ai-stream-error"})
    bus.Subscribe(topic, [&, topic](const Json& p) {
      std::lock_guard lock(mu);
      events[topic].push_back(p.get<std::string>());
    });
  // Without a command line, a "_cli" stream fails instead of going anywhere.
  EXPECT_FALSE(ai.ChatStream("qwen_cli", "hi", ""));
  ASSERT_TRUE(with_cli.ChatStream("qwen_cli", "hi", ""));
  bus.WaitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(events["ai-stream-error"],
            std::vector<std::string>{"FlowAIService not initialized for CLI provider: qwen_cli"});
  ASSERT_EQ(events["ai-stream-chunk"].size(), 1u);
  EXPECT_EQ(Json::parse(events["ai-stream-chunk"][0]), Json::parse(R"({"content":"qwen_cli says hi","seq":1})"));
  EXPECT_EQ(events["ai-stream-complete"].size(), 1u);
}

TEST_F(AIServiceTest, StreamPublishesNumberedPiecesThenTheEnd) {
  // One event past what the stream's parser takes, then more text; made
  // before any call, as building it is slow on a loaded machine.
  const FakeChatReply oversize =
      FakeChatServer::Stream({"Hel", std::string(ai::ChatClient::kAnswerLimit + 1, 'x'), "lo"});
  FakeChatServer server([&oversize](const FakeChatRequest& r) {
    if (r.json["model"] == "broken") return FakeChatReply{401, R"({"error":{"message":"bad key"}})", {}, 0};
    if (r.json["model"] == "quiet") return FakeChatServer::Stream({"", ""});
    if (r.json["model"] == "oversize") return oversize;
    if (r.json["model"].get<std::string>().starts_with("cut")) {
      // Breaks midway, after a piece with text or after only empty ones.
      auto reply = FakeChatServer::Stream(r.json["model"] == "cut-after-text" ? std::vector<std::string>{"Hel"}
                                                                              : std::vector<std::string>{""});
      reply.events.pop_back();
      reply.cut = true;
      return reply;
    }
    return FakeChatServer::Stream({"Hel", "", "lo"});
  });
  ASSERT_TRUE(server.ok());
  Configure({{"fake", Fake(server)},
             {"quiet", Fake(server, "quiet")},
             {"broken", Fake(server, "broken")},
             {"cut-after-text", Fake(server, "cut-after-text")},
             {"cut-after-empty", Fake(server, "cut-after-empty")},
             {"oversize", Fake(server, "oversize")}});
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> events;
  for (const char* topic : {"ai-stream-chunk", "ai-stream-complete", "ai-stream-error"})
    bus.Subscribe(topic, [&, topic](const Json& p) {
      std::lock_guard lock(mu);
      events[topic].push_back(p.get<std::string>());
    });
  auto take = [&] {
    bus.WaitIdle();
    std::lock_guard lock(mu);
    auto out = std::move(events);
    events.clear();
    return out;
  };

  ASSERT_TRUE(ai.ChatStream("fake", "hi", ""));
  auto got = take();
  ASSERT_EQ(got["ai-stream-chunk"].size(), 2u);
  std::map<int, std::string> pieces;  // delivery order is free; "seq" orders
  for (const auto& c : got["ai-stream-chunk"]) {
    Json j = Json::parse(c);
    EXPECT_EQ(j.begin().key(), "content");
    pieces[j["seq"].get<int>()] = j["content"];
  }
  EXPECT_EQ(pieces, (std::map<int, std::string>{{1, "Hel"}, {2, "lo"}}));
  EXPECT_EQ(got["ai-stream-complete"], std::vector<std::string>{""});
  EXPECT_TRUE(server.Requests()[0].json["stream"].get<bool>());

  ASSERT_TRUE(ai.ChatStream("quiet", "hi", ""));
  got = take();
  EXPECT_TRUE(got["ai-stream-chunk"].empty());
  EXPECT_EQ(got["ai-stream-complete"].size(), 1u);

  auto failed = ai.ChatStream("broken", "hi", "");
  ASSERT_FALSE(failed);
  got = take();
  EXPECT_TRUE(got["ai-stream-complete"].empty());
  ASSERT_EQ(got["ai-stream-error"].size(), 1u);
  EXPECT_EQ(got["ai-stream-error"][0], "AI API call failed: error, status code: 401, message: bad key");

  // A stream that began and broke is a stream error, whatever had come;
  // so is one whose rest was lost to an event too large to read.
  for (const char* provider : {"cut-after-text", "cut-after-empty", "oversize"}) {
    ASSERT_FALSE(ai.ChatStream(provider, "hi", "")) << provider;
    got = take();
    EXPECT_TRUE(got["ai-stream-complete"].empty()) << provider;
    ASSERT_EQ(got["ai-stream-error"].size(), 1u) << provider;
    EXPECT_TRUE(got["ai-stream-error"][0].starts_with("Stream error: ")) << got["ai-stream-error"][0];
  }
}

TEST_F(AIServiceTest, SettingsShowKeysMaskedAndKeepThemWhenTheMaskReturns) {
  ASSERT_TRUE(ai.SaveAIConfig(
      {{"deepseek", {{"apiKey", "sk-one"}, {"model", "deepseek-chat"}}}, {"kimi", {{"apiKey", "sk-two"}}}}));
  EXPECT_EQ(Scalar("SELECT value FROM configs WHERE key = 'ai_config'").find("sk-one"), std::string::npos);
  auto shown = ai.GetAIConfig();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["deepseek"]["apiKey"], secrets::kSecretMask);
  EXPECT_TRUE(shown->contains("claude_cli"));

  // The UI sends back what it was shown, with one key changed and one left.
  Json back = *shown;
  back["kimi"]["apiKey"] = "sk-three";
  back["deepseek"]["model"] = "deepseek-reasoner";
  ASSERT_TRUE(ai.SaveAIConfig(back));
  auto stored = db.GetAIConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["deepseek"]["apiKey"], "sk-one");
  EXPECT_EQ((*stored)["deepseek"]["model"], "deepseek-reasoner");
  EXPECT_EQ((*stored)["kimi"]["apiKey"], "sk-three");
  EXPECT_EQ(ai.GetRecorderAIProvider().value_or(""), "deepseek");
}

}  // namespace
