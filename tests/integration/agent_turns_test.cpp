// Turns of the program's own with the agent command lines' current
// releases, offline against model stubs on loopback: users who sign in
// with a key get answers and tool calls, a refused or failing model
// request reaches the user in the command line's own words (also when the
// turn's limit ends it), and a server the user added to Codex works in the
// program's turns. After each command line ran, every file that holds the
// MCP token is still its owner's alone.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "integration/agent_cli_fixture.h"
#include "integration/run_tool.h"
#include "support/scoped_env.h"
#include "utils/text.h"

namespace integration {
namespace {

using testsupport::FakeChatReply;
using testsupport::FakeChatRequest;
using testsupport::ScopedEnv;

// A model speaking Anthropic's Messages API, as Claude Code calls it: a
// request that offers the built-in task_get is asked to call it, one that
// carries its result ends with "done"; with `status` set, every request is
// refused with it.
class MessagesStub {
 public:
  explicit MessagesStub(int status = 0)
      : status_(status), server_([this](const FakeChatRequest& r) { return Answer(r); }) {}
  bool ok() const { return server_.ok(); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int Calls() {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.path.starts_with("/v1/messages");
    return n;
  }
  std::string ToolResults() {
    std::string out;
    for (const auto& r : server_.Requests())
      for (const auto& m : r.json.value("messages", Json::array()))
        for (const auto& b : m.value("content", Json::array()))
          if (b.is_object() && b.value("type", "") == "tool_result") out += b.dump();
    return out;
  }

 private:
  static FakeChatReply Stream(const Json& block, const std::string& delta_type, const std::string& delta_key,
                              const std::string& delta, const std::string& stop) {
    FakeChatReply r;
    const Json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
    const std::vector<std::pair<std::string, Json>> events = {
        {"message_start",
         {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-stub"},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"usage", usage}}}}},
        {"content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}}},
        {"content_block_delta",
         {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", delta_type}, {delta_key, delta}}}}},
        {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
        {"message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}, {"usage", usage}}},
        {"message_stop", {{"type", "message_stop"}}},
    };
    for (const auto& [name, data] : events) {
      r.event_names.push_back(name);
      r.events.push_back(data.dump());
    }
    return r;
  }
  FakeChatReply Answer(const FakeChatRequest& req) const {
    if (!req.path.starts_with("/v1/messages") || req.path.starts_with("/v1/messages/count_tokens")) {
      FakeChatReply r;
      r.status = 404;
      return r;
    }
    if (status_) {
      FakeChatReply r;
      r.status = status_;
      r.body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
      return r;
    }
    // Claude Code offers MCP tools on demand: their names stand in a
    // message, and a ToolSearch call loads them.
    std::set<std::string> called;
    for (const auto& m : req.json.value("messages", Json::array()))
      for (const auto& b : m.value("content", Json::array()))
        if (b.is_object() && b.value("type", "") == "tool_use") called.insert(b.value("name", ""));
    std::string tool;
    for (const auto& t : req.json.value("tools", Json::array()))
      if (t.value("name", "").ends_with("task_get")) tool = t.value("name", "");
    const bool direct = !tool.empty();
    std::smatch deferred;
    if (!direct && std::regex_search(req.body, deferred, std::regex("mcp__[A-Za-z0-9_]*__task_get")))
      tool = deferred[0];
    const bool done = std::any_of(called.begin(), called.end(), [](const auto& n) { return n.ends_with("task_get"); });
    if (done || tool.empty()) return Stream({{"type", "text"}, {"text", ""}}, "text_delta", "text", "done", "end_turn");
    const bool search = !direct && !called.contains("ToolSearch");
    const std::string name = search ? "ToolSearch" : tool;
    const Json input = search ? Json{{"query", "select:" + tool}} : Json{{"task_id", "t-cli"}};
    return Stream({{"type", "tool_use"},
                   {"id", "toolu_" + std::to_string(called.size())},
                   {"name", name},
                   {"input", Json::object()}},
                  "input_json_delta", "partial_json", input.dump(), "tool_use");
  }

  const int status_;
  testsupport::FakeChatServer server_;
};

// A model speaking the Gemini API, as Gemini CLI calls it with a key: the
// same exchange as above; with `status` set, every request is refused.
class GeminiStub {
 public:
  explicit GeminiStub(int status = 0)
      : status_(status), server_([this](const FakeChatRequest& r) { return Answer(r); }) {}
  bool ok() const { return server_.ok(); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int Calls() {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.path.find(":") != std::string::npos;
    return n;
  }
  std::string ToolResults() {
    std::string out;
    for (const auto& r : server_.Requests())
      for (const auto& c : r.json.value("contents", Json::array()))
        for (const auto& p : c.value("parts", Json::array()))
          if (p.is_object() && p.contains("functionResponse")) out += p.dump();
    return out;
  }

 private:
  static Json Candidate(const Json& part) {
    return {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({part})}}},
                                         {"finishReason", "STOP"},
                                         {"index", 0}}})},
            {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}};
  }
  FakeChatReply Answer(const FakeChatRequest& req) const {
    FakeChatReply r;
    if (req.path.find(":") == std::string::npos) {
      r.status = 404;
      return r;
    }
    if (status_) {
      r.status = status_;
      r.body =
          R"({"error":{"code":)" + std::to_string(status_) + R"(,"message":"Internal error","status":"INTERNAL"}})";
      return r;
    }
    bool answered = false;
    for (const auto& c : req.json.value("contents", Json::array()))
      for (const auto& p : c.value("parts", Json::array()))
        answered = answered || (p.is_object() && p.contains("functionResponse"));
    std::string tool;
    for (const auto& t : req.json.value("tools", Json::array()))
      for (const auto& f : t.value("functionDeclarations", Json::array()))
        if (f.value("name", "").ends_with("task_get")) tool = f.value("name", "");
    const Json part = answered || tool.empty()
                          ? Json{{"text", "done"}}
                          : Json{{"functionCall", {{"name", tool}, {"args", {{"task_id", "t-cli"}}}}}};
    if (req.path.find("alt=sse") != std::string::npos)
      r.events = {Candidate(part).dump()};
    else
      r.body = Candidate(part).dump();
    return r;
  }

  const int status_;
  testsupport::FakeChatServer server_;
};

class AgentTurnTest : public AgentCLITest {
 protected:
  void TearDown() override {
    AgentCLITest::TearDown();
    while (!env_.empty()) env_.pop_back();
  }
  // Variables the program and its command lines see, set for the test.
  void Env(const char* name, const char* value) { env_.push_back(std::make_unique<ScopedEnv>(name, value)); }
  // The sign-in of every command line cleared, and their calls out off.
  void CleanEnv() {
    for (const char* v : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CONFIG_DIR",
                          "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_CLI_HOME",
                          "GEMINI_CLI_TRUST_WORKSPACE", "CODEX_HOME", "CODEX_API_KEY", "OPENAI_API_KEY",
                          "OPENAI_BASE_URL", "OPENAI_MODEL", "QWEN_HOME", "QWEN_OAUTH", "DISPLAY", "WAYLAND_DISPLAY"})
      Env(v, nullptr);
    for (const auto& e : CLIEnv()) {
      const size_t eq = e.find('=');
      const std::string name = e.substr(0, eq);
      if (name != "HOME" && !name.starts_with("XDG_") && name != "CODEX_HOME")
        Env(name.c_str(), e.substr(eq + 1).c_str());
    }
    // Claude Code refuses to skip its prompts as root outside a sandbox,
    // which CI's container is.
    if (::geteuid() == 0) Env("IS_SANDBOX", "1");
  }
  // Whether `cli` is installed; else the test is skipped (or fails in CI).
  bool Installed(const CLI& cli) {
    std::string why;
    if (testsupport::RunNpmInstaller(VELK_NPM_INSTALLER, {cli.manifest, cli.dir, "node_modules/.bin/" + cli.name},
                                     &why))
      return true;
    [&] { VELK_SKIP_OR_FAIL_IN_CI(why); }();
    return false;
  }
  // Gemini CLI set up for its key, its calls out off.
  void SelectGeminiKey() {
    fs::create_directories(home() / ".gemini");
    ASSERT_TRUE(utils::WriteFile(home() / ".gemini" / "settings.json",
                                 Json{{"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}},
                                      {"privacy", {{"usageStatisticsEnabled", false}}},
                                      {"telemetry", {{"enabled", false}}},
                                      {"model", {{"name", "gemini-2.5-flash"}}}}
                                     .dump(2),
                                 0600));
  }
  // A turn of `cli` through the program answers, and the model got the
  // result of the built-in tool it asked for (`results`: what came back).
  void ExpectATurnCallsATool(const CLI& cli, const std::function<std::string()>& results) {
    SaveTask(Json{{"taskId", "t-cli"}, {"title", "Read the price"}, {"steps", Json::array()}});
    if (!Installed(cli)) return;
    OnPath({cli});
    Start();
    Session(cli.name, {});
    const Json reply = Chat(cli.name, "Read the task t-cli.", 100);
    EXPECT_EQ(reply["success"], true) << reply << "\n" << ProgramLog();
    EXPECT_NE(reply.dump().find("done"), std::string::npos) << reply;
    EXPECT_NE(results().find("Read the price"), std::string::npos) << results();
    ExpectTokenFilesPrivate();
  }
  Json Chat(const std::string& provider, const std::string& text, int limit_s) {
    return PostJson("/api/v1/flowai/ChatCLI", {{"provider", provider}, {"userMessage", text}, {"timeoutSec", limit_s}});
  }
  // Every file under the home folder that holds the MCP token, which the
  // program writes into the command lines' files, is its owner's alone,
  // whatever the command line rewrote.
  void ExpectTokenFilesPrivate() {
    for (const auto& e : fs::recursive_directory_iterator(home(), fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      if (utils::ReadFile(e.path()).value_or("").find(mcp_token()) == std::string::npos) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " has mode " << std::oct << (st.st_mode & 0777);
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Claude Code with only ANTHROPIC_API_KEY (no settings file, no login)
// answers and calls a built-in tool.
TEST_F(AgentTurnTest, ClaudeWithAnAPIKeyAnswersAndCallsATool) {
  CleanEnv();
  MessagesStub model;
  ASSERT_TRUE(model.ok());
  Env("ANTHROPIC_API_KEY", ("sk-ant-api03-" + std::string(40, 'k')).c_str());
  Env("ANTHROPIC_BASE_URL", model.BaseURL().c_str());
  ExpectATurnCallsATool(ClaudeCLI(), [&] { return model.ToolResults(); });
  EXPECT_FALSE(fs::exists(home() / ".claude" / "settings.json"));
}

// Gemini CLI with GEMINI_API_KEY and its key type selected, and no Google
// login's credentials, answers and calls a built-in tool.
TEST_F(AgentTurnTest, GeminiWithAnAPIKeyAnswersAndCallsATool) {
  CleanEnv();
  GeminiStub model;
  ASSERT_TRUE(model.ok());
  Env("GEMINI_API_KEY", "gem-stub-key");
  Env("GOOGLE_GEMINI_BASE_URL", model.BaseURL().c_str());
  SelectGeminiKey();
  ExpectATurnCallsATool(GeminiCLI(), [&] { return model.ToolResults(); });
  EXPECT_FALSE(fs::exists(home() / ".gemini" / "oauth_creds.json"));
}

// A model that refuses every request: Claude Code retries a 401 and Gemini
// CLI a 500 for minutes; the turn's short limit ends them, and the user
// reads the command line's own reason, with no login advice for a key.
TEST_F(AgentTurnTest, ARefusedRequestReachesTheUserInTheCommandLinesWords) {
  CleanEnv();
  const CLI claude = ClaudeCLI(), gemini = GeminiCLI();
  MessagesStub refusing_claude(401);
  GeminiStub failing_gemini(500);
  ASSERT_TRUE(refusing_claude.ok() && failing_gemini.ok());
  Env("ANTHROPIC_API_KEY", "sk-ant-api03-wrongwrongwrongwrongwrong");
  Env("ANTHROPIC_BASE_URL", refusing_claude.BaseURL().c_str());
  Env("GEMINI_API_KEY", "gem-stub-key");
  Env("GOOGLE_GEMINI_BASE_URL", failing_gemini.BaseURL().c_str());
  SelectGeminiKey();
  if (!Installed(claude) || !Installed(gemini)) return;
  OnPath({claude, gemini});
  Start();
  struct Case {
    const char* provider;
    int limit_s;
    std::string reason, status;
  } cases[] = {
      {"claude", 20, "Claude reported: \"API error 401: authentication_failed", "401"},
      {"gemini", 22, "Stderr: \"Attempt ", "failed with status 500"},
  };
  for (const auto& c : cases) {
    Session(c.provider, {});
    const Json reply = Chat(c.provider, "hello", c.limit_s);
    EXPECT_EQ(reply["success"], false) << reply;
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find("Operation canceled: context deadline exceeded. "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error << "\n" << ProgramLog();
    EXPECT_NE(error.find(c.status), std::string::npos) << error;
    EXPECT_EQ(utils::Lower(error).find("log in"), std::string::npos) << error;
  }
  EXPECT_GE(refusing_claude.Calls(), 1);
  EXPECT_GE(failing_gemini.Calls(), 1);
  ExpectTokenFilesPrivate();
}

// Qwen Code answers a refused model request with a successful exit and
// the error as its answer: the turn fails with that text, its key masked.
TEST_F(AgentTurnTest, AQwenModelErrorIsAFailedTurn) {
  CleanEnv();
  const CLI cli = QwenCLI();
  testsupport::FakeChatServer model([](const FakeChatRequest&) {
    FakeChatReply r;
    r.status = 401;
    r.body = R"({"error":{"message":"Incorrect API key provided: sk-proj-wrongwrongwrongwrongwrongwrong.","type":)"
             R"("invalid_request_error","code":"invalid_api_key"}})";
    return r;
  });
  ASSERT_TRUE(model.ok());
  Env("OPENAI_API_KEY", "sk-proj-wrongwrongwrongwrongwrongwrong");
  Env("OPENAI_BASE_URL", model.BaseURL().c_str());
  Env("OPENAI_MODEL", "stub-model");
  fs::create_directories(home() / ".qwen");
  ASSERT_TRUE(utils::WriteFile(home() / ".qwen" / "settings.json",
                               R"({"privacy": {"usageStatisticsEnabled": false}, "telemetry": {"enabled": false}})",
                               0600));
  if (!Installed(cli)) return;
  OnPath({cli});
  Start();
  Session("qwen", {});
  const Json reply = Chat("qwen", "hello", 100);
  EXPECT_EQ(reply["success"], false) << reply << "\n" << ProgramLog();
  const std::string error = reply.value("error", "");
  EXPECT_NE(error.find("Qwen reported: \"[API Error: 401"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrongwrong"), std::string::npos) << error;
  ExpectTokenFilesPrivate();
}

// A server the user added with "codex mcp add" (a command of theirs over
// standard streams) answers a tool call in the program's own Codex turn,
// which runs without prompts; the user's entry stays as they wrote it.
TEST_F(AgentTurnTest, AServerAddedWithCodexMCPAddWorksInTheProgramsTurn) {
  CleanEnv();
  const CLI cli = CodexCLI();
  ModelStub model("docs", "echo", Json{{"text", "from codex"}});
  ASSERT_TRUE(model.ok());
  if (!Installed(cli)) return;
  fs::create_directories(home() / ".codex");
  ASSERT_TRUE(utils::WriteFile(home() / ".codex" / "config.toml", model.CodexConfig(), 0600));
  const std::string server = std::string(VELK_TEST_SOURCE_DIR) + "/integration/node/echo_stdio_server.mjs";
  auto [added, out] = RunTool(cli.Bin(), {"mcp", "add", "docs", "--", "node", server}, CLIEnv(),
                              home() / "codex-add.out", home().string(), 60);
  ASSERT_TRUE(added) << out;
  const auto section = [&] {
    const std::string text = utils::ReadFile(home() / ".codex" / "config.toml").value_or("");
    const size_t at = text.find("[mcp_servers.docs]");
    return at == std::string::npos ? std::string() : text.substr(at, text.find("\n[", at + 1) - at);
  };
  const std::string theirs = section();
  ASSERT_FALSE(theirs.empty());
  OnPath({cli});
  Start();
  Session("codex", {});

  const Json reply = Chat("codex", "Echo something.", 100);
  EXPECT_EQ(reply["success"], true) << reply << "\n" << ProgramLog();
  const std::string results = model.ToolResults();
  EXPECT_NE(results.find("echo: from codex"), std::string::npos)
      << results << "\noffered: " << ::testing::PrintToString(model.Offered()) << "\n"
      << ProgramLog();
  EXPECT_EQ(results.find("cancelled"), std::string::npos) << results;
  EXPECT_EQ(section(), theirs);
  ExpectTokenFilesPrivate();
}

}  // namespace
}  // namespace integration
