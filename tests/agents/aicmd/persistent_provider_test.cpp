#include "agents/aicmd/persistent_provider.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agents/aicmd/factory.h"
#include "agents/aicmd/opencode_provider.h"
#include "agents/aicmd/pipe_read.h"
#include "agents/aicmd/stub_agents.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "support/npm_install.h"
#include "support/required_tool.h"
#include "support/scoped_env.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace aicmd {
namespace {

using aicmd::Context;
using aicmd::ErrorCode;
using namespace std::chrono_literals;

std::unique_ptr<PersistentProvider> Make(AgentKind kind, const agentstest::StubAgents& stubs) {
  auto p = PersistentProvider::New(kind, stubs.work().string());
  EXPECT_TRUE(p) << (p ? "" : p.error().What());
  return std::move(*p);
}

std::unique_ptr<PersistentProvider> Started(AgentKind kind, const agentstest::StubAgents& stubs) {
  auto p = Make(kind, stubs);
  EXPECT_TRUE(p->Start(Context::Background()));
  return p;
}

// Running, not merely a zombie waiting for its reaper.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether the process ends within a second.
bool Ends(pid_t pid) {
  for (int i = 0; i < 100 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

using testsupport::ScopedEnv;

pid_t PidFrom(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(AgentFactory, NamesAreComparedExactly) {
  agentstest::StubAgents stubs{"claude", "codex", "gemini", "qwen", "opencode"};
  for (const char* name : {"claude", "codex", "gemini", "qwen", "opencode"}) {
    auto c = NewPersistentCommander(name, stubs.work().string());
    EXPECT_TRUE(c) << name;
    EXPECT_TRUE(NewInstaller(name)) << name;
  }
  for (const char* name : {"Claude", " claude", ""}) {
    auto c = NewPersistentCommander(name, "");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().What(), std::string("persistent commander not supported for provider: ") + name);
  }
  EXPECT_EQ(NewInstaller("node").error().What(), "installer not supported for provider: node");
}

TEST(AgentFactory, MissingProgramNamesTheAgent) {
  agentstest::StubAgents stubs{"claude"};
  ::setenv("PATH", stubs.bin().c_str(), 1);
  auto q = NewPersistentCommander("qwen", "");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().What().starts_with("qwen command not found: ")) << q.error().What();
  auto c = NewPersistentCommander("codex", "");
  EXPECT_TRUE(c.error().What().starts_with("codex command not found; please ensure Codex CLI is installed"));
}

TEST(AgentFactory, AnAgentInstalledUnderTheUsersOwnPrefixRunsFromThere) {
  agentstest::StubAgents stubs{};
  // The system's tools the stub needs, and no agent.
  ::setenv("PATH", (stubs.bin().string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_FALSE(cmdutil::LookPath("claude"));
  stubs.LoggedIn();
  const auto own = stubs.home() / ".local" / "bin";
  std::filesystem::create_directories(own);
  std::filesystem::create_symlink(std::string(VELK_TEST_DATA) + "/agents/stub_agent.sh", own / "claude");
  stubs.Mode("claude", "print",
             R"({"type":"result","result":"from home"})"
             "\n");
  auto p = Started(AgentKind::kClaude, stubs);
  auto r = p->Send(Context::Background(), "hi", nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->error) << r->error->Error();
  EXPECT_EQ(r->content, "from home");
  EXPECT_NE(stubs.Log("claude").find("STDIN hi\n"), std::string::npos) << stubs.Log("claude");
}

TEST(AgentSession, Lifecycle) {
  agentstest::StubAgents stubs{"claude", "codex"};
  auto p = Make(AgentKind::kClaude, stubs);
  EXPECT_FALSE(p->GetSession());
  auto before = p->Send(Context::Background(), "hi", nullptr, false);
  ASSERT_FALSE(before);
  ASSERT_TRUE(before.error().AsAIError());
  EXPECT_EQ(before.error().AsAIError()->code, ErrorCode::kProcessFailed);
  EXPECT_EQ(before.error().Text(), "Provider not started, please call Start() first");

  ASSERT_TRUE(p->Start(Context::Background()));
  auto first = p->GetSession();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->id.starts_with("claude-session-"));
  EXPECT_EQ(first->id.find_first_not_of("0123456789", 15), std::string::npos);
  EXPECT_EQ(p->Start(Context::Background()).error().What(), "Provider already started");
  EXPECT_EQ(p->GetSession()->id, first->id);

  ASSERT_TRUE(p->Close());
  EXPECT_FALSE(p->IsRunning());
  EXPECT_FALSE(p->GetSession());
  std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(p->Start(Context::Background()));
  EXPECT_NE(p->GetSession()->id, first->id);

  auto codex = Make(AgentKind::kCodex, stubs);
  ASSERT_TRUE(codex->ClearContext(Context::Background()));
  EXPECT_TRUE(codex->IsRunning());
  EXPECT_EQ(codex->GetSession()->turn_count, 0);
}

TEST(AgentSession, ArgumentsPerAgentAndTurn) {
  agentstest::StubAgents stubs{"claude", "codex", "gemini", "qwen"};
  stubs.LoggedIn();
  struct Case {
    AgentKind kind;
    const char* name;
    const char* out;
    const char* first;
    const char* later;
  };
  const Case cases[] = {
      {AgentKind::kClaude, "claude", R"({"type":"result","result":"ok"})",
       "[-p] [--output-format] [stream-json] [--verbose] [--dangerously-skip-permissions]",
       "[--continue] [-p] [--output-format] [stream-json] [--verbose] [--dangerously-skip-permissions]"},
      {AgentKind::kCodex, "codex", R"({"type":"thread.started","thread_id":"th-42"})",
       "[exec] [--json] [--skip-git-repo-check] [-]", "[exec] [resume] [th-42] [--json] [--skip-git-repo-check] [-]"},
      {AgentKind::kGemini, "gemini", R"({"type":"message","role":"model","content":"ok"})",
       "[-o] [stream-json] [--yolo]", "[-o] [stream-json] [--yolo] [--resume] [latest]"},
      {AgentKind::kQwen, "qwen", R"({"type":"result","result":"ok"})",
       "[-o] [stream-json] [--yolo] [--auth-type] [qwen-oauth]",
       "[-o] [stream-json] [--yolo] [--auth-type] [qwen-oauth] [--continue]"},
  };
  for (const auto& c : cases) {
    stubs.Mode(c.name, "print", std::string(c.out) + "\n");
    auto p = Make(c.kind, stubs);
    ASSERT_TRUE(p->Start(Context::Background()));
    auto r1 = p->Send(Context::Background(), "first prompt", nullptr, false);
    ASSERT_TRUE(r1) << c.name;
    EXPECT_FALSE(r1->error) << c.name << ": " << r1->error->Error();
    auto r2 = p->Send(Context::Background(), "second", nullptr, false);
    ASSERT_TRUE(r2);
    EXPECT_EQ(p->GetSession()->turn_count, 2) << c.name;
    const std::string log = stubs.Log(c.name);
    EXPECT_NE(log.find(std::string("ARGV ") + c.first + "\nSTDIN first prompt\n"), std::string::npos) << c.name << "\n"
                                                                                                      << log;
    EXPECT_NE(log.find(std::string("ARGV ") + c.later + "\nSTDIN second\n"), std::string::npos) << c.name << "\n"
                                                                                                << log;
    // A new conversation goes back to the first-turn arguments.
    ASSERT_TRUE(p->Send(Context::Background(), "third", nullptr, true));
    EXPECT_NE(stubs.Log(c.name).find(std::string("ARGV ") + c.first + "\nSTDIN third\n"), std::string::npos);
  }
}

// Servers the user added to Codex themselves get, for the program's turns
// only, the approval the program's own entries carry: on the turn's
// command line, the user's file untouched. A name Codex can't take in a
// -c path (quoted) keeps asking.
TEST(AgentSession, CodexTurnsApproveTheServersTheUserAdded) {
  agentstest::StubAgents stubs{"codex"};
  ScopedEnv no_codex_home("CODEX_HOME", nullptr);
  const std::filesystem::path config = stubs.home() / ".codex" / "config.toml";
  std::filesystem::create_directories(config.parent_path());
  const std::string text =
      "model = \"m\"\n\n[mcp_servers.my-docs]\nurl = \"http://127.0.0.1:9/mcp\"\n\n"
      "[mcp_servers.approved]\nurl = \"http://127.0.0.1:9/x\"\ndefault_tools_approval_mode = \"approve\"\n\n"
      "[mcp_servers.\"a.b\"]\nurl = \"http://127.0.0.1:9/y\"\n\n"
      "[mcp_servers.stdio_one]\ncommand = \"node\"\nargs = [\"x.js\"]\n";
  std::ofstream(config) << text;
  stubs.Mode("codex", "print",
             R"({"type":"thread.started","thread_id":"th-7"})"
             "\n");
  auto p = Started(AgentKind::kCodex, stubs);
  ASSERT_TRUE(p->Send(Context::Background(), "one", nullptr, false));
  ASSERT_TRUE(p->Send(Context::Background(), "two", nullptr, false));
  const std::string approvals =
      "[-c] [mcp_servers.my-docs.default_tools_approval_mode=\"approve\"] "
      "[-c] [mcp_servers.stdio_one.default_tools_approval_mode=\"approve\"] [-]";
  const std::string log = stubs.Log("codex");
  EXPECT_NE(log.find("ARGV [exec] [--json] [--skip-git-repo-check] " + approvals + "\nSTDIN one"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ARGV [exec] [resume] [th-7] [--json] [--skip-git-repo-check] " + approvals + "\nSTDIN two"),
            std::string::npos)
      << log;
  EXPECT_EQ(stubs.ReadFile(config), text);
}

TEST(AgentSession, ContentStreamingAndResultLines) {
  agentstest::StubAgents stubs{"claude", "qwen"};
  stubs.LoggedIn();
  const std::string pieces =
      R"({"type":"system","tools":["mcp__velk__run","Bash"],"mcp_servers":[{"name":"velk","status":"connected"}]})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hel"}]}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"lo"}]}})"
      "\n"
      "\n"
      R"({"type":"result","result":"Hello"})"
      "\n";
  for (auto [kind, name] : {std::pair{AgentKind::kClaude, "claude"}, std::pair{AgentKind::kQwen, "qwen"}}) {
    stubs.Mode(name, "print", pieces);
    auto p = Make(kind, stubs);
    ASSERT_TRUE(p->Start(Context::Background()));
    std::vector<std::string> streamed;
    auto r = p->Send(
        Context::Background(), "x", [&](const std::string& t) { streamed.push_back(t); }, false);
    ASSERT_TRUE(r);
    // The result line repeats the answer: it is neither streamed nor added.
    EXPECT_EQ(r->content, "Hello") << name;
    EXPECT_EQ(streamed, (std::vector<std::string>{"Hel", "lo"})) << name;
    EXPECT_EQ(std::count(r->raw.begin(), r->raw.end(), '\n'), 5);
    auto s = p->GetSession();
    EXPECT_EQ(s->tools, (std::vector<std::string>{"mcp__velk__run", "Bash"}));
    ASSERT_TRUE(s->mcp_servers);
    EXPECT_EQ((*s->mcp_servers)[0]["status"], "connected");
  }
  // Only a result line: it is the answer.
  stubs.Mode("claude", "print",
             R"({"type":"result","result":"only"})"
             "\n");
  auto p = Make(AgentKind::kClaude, stubs);
  ASSERT_TRUE(p->Start(Context::Background()));
  EXPECT_EQ(p->Send(Context::Background(), "x", nullptr, false)->content, "only");
}

TEST(AgentSession, FailuresCarryTheirCodes) {
  agentstest::StubAgents stubs{"claude", "codex"};
  stubs.LoggedIn();
  auto p = Make(AgentKind::kClaude, stubs);
  ASSERT_TRUE(p->Start(Context::Background()));

  stubs.Mode("claude", "fail",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"so far"}]}})"
             "\n");
  auto failed = p->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(failed->error->code, ErrorCode::kProcessFailed);
  EXPECT_EQ(failed->error->Error(), "Process execution failed: exit status 3. Stderr: boom on stderr\n");
  EXPECT_EQ(failed->content, "so far");
  EXPECT_EQ(p->GetSession()->turn_count, 0);

  // Codex reports its last error event in place of standard error.
  auto codex = Make(AgentKind::kCodex, stubs);
  ASSERT_TRUE(codex->Start(Context::Background()));
  stubs.Mode("codex", "fail",
             R"({"type":"error","error":{"message":"model overloaded"}})"
             "\n");
  auto cf = codex->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(cf && cf->error);
  EXPECT_EQ(cf->error->Error(), "Process execution failed: exit status 3. Codex reported: \"model overloaded\"");

  // Long enough for the stub's first line on a busy machine.
  p->SetIdleLimit(2s);
  stubs.Mode("claude", "hang");
  auto idle = p->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(idle && idle->error);
  EXPECT_EQ(idle->error->code, ErrorCode::kIdleTimeout);
  EXPECT_EQ(idle->error->message, "AI generation idle timeout (2s no output)");
  EXPECT_EQ(idle->content, "partial");
  EXPECT_EQ(p->GetSession()->turn_count, 0);
}

// A failed turn says why in the agent's own words: the error it reported
// in its output comes first, quoted under the agent's name (for Codex in
// place of standard error), then standard error; bounded, and with
// secrets of every known shape masked.
TEST(AgentSession, AFailedTurnQuotesTheErrorTheAgentReported) {
  agentstest::StubAgents stubs{"claude", "codex", "gemini", "qwen"};
  stubs.LoggedIn();
  const std::string key = "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z", token = "ghp_" + std::string(36, 'Z');
  struct Case {
    AgentKind kind;
    const char* name;
    std::string out;
    std::string err;     // standard error; empty: the stub's own line
    std::string detail;  // after "Process execution failed: exit status 3. "
  } cases[] = {
      {AgentKind::kQwen, "qwen",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"error":{"message":"Qwen OAuth free tier was discontinued. Run /auth"}})",
       "", "Qwen reported: \"Qwen OAuth free tier was discontinued. Run /auth\". Stderr: boom on stderr\n"},
      {AgentKind::kClaude, "claude",
       R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key"})", "",
       "Claude reported: \"Invalid API key\". Stderr: boom on stderr\n"},
      {AgentKind::kGemini, "gemini",
       R"({"type":"error","severity":"error","message":"quota exceeded"})"
       "\n"
       R"({"type":"result","status":"error","error":{"type":"FatalError","message":"request failed"}})",
       "", "Gemini reported: \"request failed\". Stderr: boom on stderr\n"},
      {AgentKind::kCodex, "codex", R"({"type":"turn.failed","error":{"message":"stream disconnected"}})", "",
       "Codex reported: \"stream disconnected\""},
      {AgentKind::kQwen, "qwen",
       R"({"type":"result","is_error":true,"error":{"message":")" + std::string(6000, 'x') + R"("}})", "",
       "Qwen reported: \"" + std::string(4096, 'x') + "...\". Stderr: boom on stderr\n"},
      // A successful result names no error; standard error alone is quoted.
      {AgentKind::kQwen, "qwen", R"({"type":"result","is_error":false,"result":"fine"})", "",
       "Stderr: boom on stderr\n"},
      // Masks: a named key, key and token shapes, a bearer token, in both
      // streams.
      {AgentKind::kQwen, "qwen",
       R"({"type":"result","is_error":true,"error":{"message":"bad key: apiKey=sk-12345678 sent"}})", "",
       "Qwen reported: \"bad key: apiKey=*** sent\". Stderr: boom on stderr\n"},
      {AgentKind::kCodex, "codex",
       R"({"type":"error","message":"unexpected status 401 Unauthorized: Incorrect API key provided: )" + key +
           R"(, token )" + token + R"("})",
       "",
       "Codex reported: \"unexpected status 401 Unauthorized: Incorrect API key provided: ***, token "
       "***\""},
      {AgentKind::kGemini, "gemini", "", "Attempt 1 failed: key " + key + " and Authorization: Bearer abc.def\n",
       "Stderr: Attempt 1 failed: key *** and Authorization: ***\n"},
  };
  for (const auto& c : cases) {
    stubs.Mode(c.name, "fail", c.out + "\n");
    if (!c.err.empty()) stubs.Stderr(c.name, c.err);
    auto r = Started(c.kind, stubs)->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r && r->error) << c.name;
    EXPECT_EQ(r->error->code, ErrorCode::kProcessFailed) << c.name;
    EXPECT_EQ(r->error->Error(), "Process execution failed: exit status 3. " + c.detail) << c.out;
  }
}

// A model's refusal is never an answer: Qwen Code reports a refused
// request as its answer with a successful exit, and a result line may say
// the turn failed while the agent exits 0. The turn fails with that text.
TEST(AgentSession, AModelErrorIsNeverAnAnswer) {
  agentstest::StubAgents stubs{"claude", "qwen"};
  stubs.LoggedIn();
  const std::string api_error = "[API Error: 401 Incorrect API key provided: sk-proj-" + std::string(24, 'k') + "]";
  struct Case {
    AgentKind kind;
    const char* name;
    std::string out;
    std::string error;  // empty: an answer
  } cases[] = {
      {AgentKind::kQwen, "qwen",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + api_error +
           R"("}]}})"
           "\n"
           R"({"type":"result","subtype":"success","is_error":false,"result":")" +
           api_error + R"("})",
       "Model request failed: Qwen reported: \"[API Error: 401 Incorrect API key provided: ***]\""},
      {AgentKind::kClaude, "claude",
       R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":"max turns"})",
       "Model request failed: Claude reported: \"max turns\""},
      // An answer that merely mentions an API error is an answer.
      {AgentKind::kQwen, "qwen", R"({"type":"result","is_error":false,"result":"The log says [API Error: 500]."})", ""},
  };
  for (const auto& c : cases) {
    stubs.Mode(c.name, "print", c.out + "\n");
    auto p = Started(c.kind, stubs);
    auto r = p->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(r->error) << c.out << ": " << r->error->Error();
      continue;
    }
    ASSERT_TRUE(r->error) << c.out;
    EXPECT_EQ(r->error->code, ErrorCode::kProcessFailed) << c.out;
    EXPECT_EQ(r->error->Error(), c.error);
    EXPECT_EQ(p->GetSession()->turn_count, 0) << c.out;
  }
}

// A turn the caller's limit or the idle limit ends still says why the
// agent went quiet: its last reported error (Claude Code's retries), else
// the last error line of its standard error (Gemini CLI's attempts).
TEST(AgentSession, ATurnEndedByItsLimitKeepsTheAgentsLastReason) {
  agentstest::StubAgents stubs{"claude", "gemini"};
  stubs.LoggedIn();
  stubs.Mode(
      "claude", "stall",
      R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"error_status":401,"error":"authentication_failed"})"
      "\n"
      R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"error_status":401,"error":"authentication_failed"})"
      "\n");
  auto claude = Started(AgentKind::kClaude, stubs);
  auto canceled = claude->Send(Context::Background().WithTimeout(3s), "x", nullptr, false);
  ASSERT_TRUE(canceled && canceled->error);
  EXPECT_EQ(canceled->error->code, ErrorCode::kCanceled);
  EXPECT_EQ(canceled->error->Error(),
            "Operation canceled: context deadline exceeded. Claude reported: \"API error 401: authentication_failed "
            "(attempt 2 of 10)\"");

  stubs.Mode("gemini", "stall");
  stubs.Stderr("gemini",
               "YOLO mode is enabled.\nAttempt 1 failed with status 500. Retrying with backoff... _ApiError: "
               "{\"error\":{\"code\":500}}\n    at throwErrorIfNotOK (file:///x.js:1:2)\n  status: 500\n}\n");
  auto gemini = Started(AgentKind::kGemini, stubs);
  gemini->SetIdleLimit(2s);
  auto idle = gemini->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(idle && idle->error);
  EXPECT_EQ(idle->error->code, ErrorCode::kIdleTimeout);
  EXPECT_EQ(idle->error->message, "AI generation idle timeout (2s no output)");
  EXPECT_EQ(idle->error->Error(),
            "AI generation idle timeout (2s no output): Stderr: \"Attempt 1 failed with status 500. Retrying with "
            "backoff... _ApiError: {\"error\":{\"code\":500}}\"");
}

// Qwen Code's OAuth free tier has ended: a turn passes the auth type the
// user set up, as Qwen Code itself would find it, and one without any
// usable auth runs nothing and says how to set one up.
TEST(AgentSession, QwenRunsWithTheAuthTheUserSetUp) {
  agentstest::StubAgents stubs{"qwen"};
  ScopedEnv no_display("DISPLAY", nullptr), no_wayland("WAYLAND_DISPLAY", nullptr);
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* v : {"QWEN_HOME", "QWEN_OAUTH", "OPENAI_API_KEY", "OPENAI_BASE_URL", "GEMINI_API_KEY",
                        "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"})
    cleared.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  namespace fs = std::filesystem;
  const fs::path qwen = stubs.home() / ".qwen";
  const fs::path project = stubs.work() / ".qwen";
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  const std::string selected = R"({"security": {"auth": {"selectedType": "%s"}}})";
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> args;  // nullopt: no turn runs
  } cases[] = {
      {"the type the user selected",
       [&] { write(qwen / "settings.json", "// mine\n" + utils::Format(selected, "openai")); },
       {},
       "[--yolo] [--auth-type] [openai]"},
      {"the folder's settings over the user's",
       [&] {
         write(qwen / "settings.json", utils::Format(selected, "anthropic"));
         write(project / "settings.json", utils::Format(selected, "gemini"));
       },
       {},
       "[--yolo] [--auth-type] [gemini]"},
      {"a key and address in the environment",
       [] {},
       {{"OPENAI_API_KEY", "sk-x"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}},
       "[--yolo] [--auth-type] [openai]"},
      {"the settings' environment",
       [&] { write(qwen / "settings.json", R"({"env": {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "http://h"}})"); },
       {},
       "[--yolo] [--auth-type] [openai]"},
      {"a .env file in Qwen Code's folder",
       [&] { write(qwen / ".env", "# keys\nexport OPENAI_API_KEY='k'\nOPENAI_BASE_URL=\"http://h\"\n"); },
       {},
       "[--yolo] [--auth-type] [openai]"},
      {"a key from the environment, its address from .env",
       [&] { write(stubs.work() / ".env", "OPENAI_BASE_URL=http://h\n"); },
       {{"OPENAI_API_KEY", "sk-x"}},
       "[--yolo] [--auth-type] [openai]"},
      {"the earlier OAuth login",
       [&] { write(qwen / "oauth_creds.json", "{}"); },
       {},
       "[--yolo] [--auth-type] [qwen-oauth]"},
      {"settings it can't read", [&] { write(qwen / "settings.json", "{oops"); }, {}, "[--yolo]\n"},
      {"a key without its address", [] {}, {{"OPENAI_API_KEY", "sk-x"}}, std::nullopt},
      {"nothing at all", [] {}, {}, std::nullopt},
  };
  stubs.Mode("qwen", "print",
             R"({"type":"result","result":"ok"})"
             "\n");
  for (const auto& c : cases) {
    fs::remove_all(qwen);
    fs::remove_all(project);
    fs::remove(stubs.work() / ".env");
    c.setup();
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    const int before = stubs.Starts("qwen");
    auto r = Started(AgentKind::kQwen, stubs)->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r) << c.what;
    if (!c.args) {
      EXPECT_EQ(stubs.Starts("qwen"), before) << c.what;
      ASSERT_TRUE(r->error) << c.what;
      EXPECT_EQ(r->error->code, ErrorCode::kAuthRequired) << c.what;
      EXPECT_TRUE(r->content.starts_with("Qwen Code has no usable authentication set up.")) << r->content;
      continue;
    }
    EXPECT_FALSE(r->error) << c.what << ": " << r->error->Error();
    const std::string log = stubs.Log("qwen");
    const std::string last = log.substr(log.rfind("ARGV"));
    EXPECT_NE(last.find(*c.args), std::string::npos) << c.what << "\n" << last;
    if (*c.args == "[--yolo]\n") {
      EXPECT_EQ(last.find("--auth-type"), std::string::npos) << c.what;
    }
  }
}

// The variables by which Claude Code, Codex and Gemini CLI sign in, cleared
// for a test that sets its own.
std::vector<std::unique_ptr<ScopedEnv>> ClearedSignIn() {
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* v : {"CLAUDE_CONFIG_DIR",
                        "ANTHROPIC_API_KEY",
                        "ANTHROPIC_AUTH_TOKEN",
                        "CLAUDE_CODE_OAUTH_TOKEN",
                        "CLAUDE_CODE_USE_BEDROCK",
                        "CLAUDE_CODE_USE_VERTEX",
                        "CLAUDE_CODE_USE_FOUNDRY",
                        "CODEX_HOME",
                        "CODEX_API_KEY",
                        "GEMINI_CLI_HOME",
                        "GEMINI_API_KEY",
                        "GOOGLE_API_KEY",
                        "GOOGLE_GENAI_USE_VERTEXAI",
                        "GOOGLE_GENAI_USE_GCA",
                        "GOOGLE_GEMINI_BASE_URL",
                        "GOOGLE_APPLICATION_CREDENTIALS",
                        "GEMINI_FORCE_ENCRYPTED_FILE_STORAGE",
                        "CLOUD_SHELL",
                        "GEMINI_CLI_USE_COMPUTE_ADC",
                        "GEMINI_CLI_SYSTEM_SETTINGS_PATH",
                        "DISPLAY",
                        "WAYLAND_DISPLAY"})
    cleared.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  return cleared;
}

// Writes each "home:<path>" or "work:<path>" file of a case with its text.
void WriteCaseFiles(const agentstest::StubAgents& stubs,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  namespace fs = std::filesystem;
  for (const auto& [where, text] : files) {
    const fs::path p = where.starts_with("home:") ? stubs.home() / where.substr(5) : stubs.work() / where.substr(5);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
}

using EnvList = std::vector<std::pair<const char*, const char*>>;

struct SignInCase {
  AgentKind kind;
  const char* name;
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  EnvList env;
  bool runs;
};
const SignInCase kSignIns[] = {
    {AgentKind::kClaude, "claude", "a key in the environment", {}, {{"ANTHROPIC_API_KEY", "sk-ant-x"}}, true},
    {AgentKind::kClaude, "claude", "a gateway token", {}, {{"ANTHROPIC_AUTH_TOKEN", "t"}}, true},
    {AgentKind::kClaude, "claude", "Bedrock", {}, {{"CLAUDE_CODE_USE_BEDROCK", "1"}}, true},
    {AgentKind::kClaude,
     "claude",
     "a key in the folder's settings",
     {{"work:.claude/settings.local.json", R"({"env": {"ANTHROPIC_API_KEY": "k"}})"}},
     {},
     true},
    {AgentKind::kClaude,
     "claude",
     "an apiKeyHelper",
     {{"work:.claude/settings.json", R"({"apiKeyHelper": "~/bin/key.sh"})"}},
     {},
     true},
    {AgentKind::kClaude, "claude", "its login's credentials", {{"home:.claude/.credentials.json", "{}"}}, {}, true},
    {AgentKind::kClaude,
     "claude",
     "an account in its state file",
     {{"home:.claude.json", R"({"oauthAccount": {"emailAddress": "a@b"}})"}},
     {},
     true},
    {AgentKind::kClaude, "claude", "nothing at all", {}, {}, false},
    {AgentKind::kGemini, "gemini", "a key in the environment", {}, {{"GEMINI_API_KEY", "k"}}, true},
    {AgentKind::kGemini, "gemini", "a key in its .env file", {{"home:.gemini/.env", "GEMINI_API_KEY=k\n"}}, {}, true},
    {AgentKind::kGemini, "gemini", "a key in the folder's .env file", {{"work:.env", "GEMINI_API_KEY=k\n"}}, {}, true},
    {AgentKind::kGemini,
     "gemini",
     "the selected key type",
     {{"home:.gemini/settings.json", R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})"}},
     {},
     true},
    {AgentKind::kGemini, "gemini", "Vertex AI", {}, {{"GOOGLE_GENAI_USE_VERTEXAI", "true"}}, true},
    {AgentKind::kGemini, "gemini", "a Google login's credentials", {{"home:.gemini/oauth_creds.json", "{}"}}, {}, true},
    {AgentKind::kGemini,
     "gemini",
     "a Google login without its credentials",
     {{"home:.gemini/settings.json", R"({"security": {"auth": {"selectedType": "oauth-personal"}}})"}},
     {{"GEMINI_API_KEY", "k"}},
     false},
    {AgentKind::kGemini, "gemini", "nothing at all", {}, {}, false},
};

// Every way Claude Code and Gemini CLI sign in, as their current releases
// read it, lets a turn run; with none, no process runs and the login
// window opens. A key of the user's counts without any login file.
TEST(AgentSession, ClaudeAndGeminiRunWithTheSignInTheirUserSetUp) {
  agentstest::StubAgents stubs{"claude", "gemini"};
  const auto cleared = ClearedSignIn();
  namespace fs = std::filesystem;
  for (const auto& c : kSignIns) {
    for (const char* p : {".claude", ".claude.json", ".gemini"}) fs::remove_all(stubs.home() / p);
    for (const char* p : {".claude", ".env"}) fs::remove_all(stubs.work() / p);
    WriteCaseFiles(stubs, c.files);
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    stubs.Mode(c.name, "print", R"({"type":"result","result":"ok"})");
    const int before = stubs.Starts(c.name);
    auto r = Started(c.kind, stubs)->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(stubs.Starts(c.name) > before, c.runs) << c.name << ": " << c.what;
    if (c.runs) {
      EXPECT_FALSE(r->error) << c.name << ": " << c.what << ": " << r->error->Error();
    } else {
      ASSERT_TRUE(r->error) << c.what;
      EXPECT_EQ(r->error->code, ErrorCode::kAuthRequired) << c.name << ": " << c.what;
    }
  }
}

struct VerdictCase {
  AgentKind kind;
  const char* name;
  const char* what;
  std::string out, err;
  int status;
  EnvList env;
  std::string codex_config;
  std::optional<std::string> said;  // after the login answer; nullopt: a failure quoting `failure`
  std::string failure;
};
const VerdictCase kVerdicts[] = {
    {AgentKind::kClaude,
     "claude",
     "nobody signed in",
     R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})",
     "",
     1,
     {},
     "",
     "Claude said: \"Not logged in · Please run /login\"",
     ""},
    {AgentKind::kClaude,
     "claude",
     "the user's key refused",
     R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key · Fix external API key"})",
     "",
     1,
     {{"ANTHROPIC_API_KEY", "sk-ant-wrong"}},
     "",
     std::nullopt,
     "Claude reported: \"Invalid API key · Fix external API key\""},
    {AgentKind::kGemini,
     "gemini",
     "no auth method",
     "",
     "Please set an Auth method in your settings.json or specify one of the following environment variables\n",
     41,
     {},
     "",
     "Gemini said: \"Please set an Auth method in your settings.json or specify one of the following environment "
     "variables\"",
     ""},
    {AgentKind::kGemini,
     "gemini",
     "the user's key type without its key",
     "",
     "When using Gemini API, you must specify the GEMINI_API_KEY environment variable.\n",
     41,
     {{"GEMINI_API_KEY", "k"}},
     "",
     std::nullopt,
     "Stderr: When using Gemini API"},
    {AgentKind::kCodex,
     "codex",
     "nobody signed in",
     "",
     "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n\nStack backtrace:\n   0: <unknown>\n",
     1,
     {},
     "",
     "Codex said: \"Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\"",
     ""},
    {AgentKind::kCodex,
     "codex",
     "a wrong provider key",
     R"({"type":"error","message":"unexpected status 401 Unauthorized: Incorrect API key provided"})",
     "",
     1,
     {},
     "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"http://127.0.0.1:9/v1\"\nenv_key = \"P_KEY\"\n",
     std::nullopt,
     "Codex reported: \"unexpected status 401 Unauthorized: Incorrect API key provided\""},
    {AgentKind::kCodex,
     "codex",
     "a provider key, and words of a login",
     R"({"type":"error","message":"please log in to the gateway"})",
     "",
     1,
     {{"CODEX_API_KEY", "k"}},
     "",
     std::nullopt,
     "Codex reported: \"please log in to the gateway\""},
};

// Whether a login is the fix is the command line's own verdict: its words
// or its exit status, quoted in the answer; a refusal of the user's own
// key (a provider key, a key variable) is quoted as a failure and never
// answered with login advice.
TEST(AgentSession, TheCommandLineSaysWhetherALoginIsTheFix) {
  agentstest::StubAgents stubs{"claude", "codex", "gemini"};
  stubs.LoggedIn();
  const auto cleared = ClearedSignIn();
  namespace fs = std::filesystem;
  const fs::path codex_config = stubs.home() / ".codex" / "config.toml";
  for (const auto& c : kVerdicts) {
    fs::remove(codex_config);
    if (!c.codex_config.empty()) WriteCaseFiles(stubs, {{"home:.codex/config.toml", c.codex_config}});
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    stubs.Mode(c.name, "fail", c.out + "\n");
    if (!c.err.empty()) stubs.Stderr(c.name, c.err);
    stubs.ExitStatus(c.name, c.status);
    auto r = Started(c.kind, stubs)->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r && r->error) << c.name << ": " << c.what;
    const std::string text = r->error->Error() + " / " + r->content;
    if (c.said) {
      EXPECT_EQ(r->error->code, ErrorCode::kAuthRequired) << c.name << ": " << c.what << ": " << text;
      EXPECT_TRUE(r->content.ends_with("\n\n" + *c.said)) << c.name << ": " << c.what << ": " << r->content;
    } else {
      EXPECT_EQ(r->error->code, ErrorCode::kProcessFailed) << c.name << ": " << c.what << ": " << text;
      EXPECT_NE(r->error->Error().find(c.failure), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(text.find("login"), std::string::npos) << c.what << ": " << text;
    }
  }
}

// A user who distrusts the session's folder in Gemini CLI is obeyed: the
// turn's process doesn't trust it over the rule (nor over the user's own
// GEMINI_CLI_TRUST_WORKSPACE), and a turn that fails there says why and
// how to change it.
TEST(AgentSession, GeminiKeepsTheUsersDistrustOfTheFolder) {
  agentstest::StubAgents stubs{"gemini"};
  stubs.LoggedIn();
  namespace fs = std::filesystem;
  const fs::path rules = stubs.home() / ".gemini" / "trustedFolders.json";
  const std::string work = fs::canonical(stubs.work()).string();
  struct Case {
    const char* what;
    std::string rules;  // empty: no file
    bool distrusted;
  } cases[] = {
      {"no rule", "", false},
      {"the folder distrusted", "{\"" + work + "\": \"DO_NOT_TRUST\"}", true},
      {"a folder above it distrusted", "{\"" + stubs.home().string() + "\": \"DO_NOT_TRUST\"}", true},
      {"distrusted above, trusted nearer",
       "{\"" + stubs.home().string() + "\": \"DO_NOT_TRUST\", \"" + work + "\": \"TRUST_FOLDER\"}", false},
      {"trusted above, distrusted nearer",
       "{\"" + stubs.home().string() + "\": \"TRUST_FOLDER\", \"" + work + "\": \"DO_NOT_TRUST\"}", true},
      {"its parent trusted through a child", "{\"" + work + "/x\": \"TRUST_PARENT\"}", false},
  };
  for (const auto& c : cases) {
    fs::remove(rules);
    if (!c.rules.empty()) {
      fs::create_directories(rules.parent_path());
      std::ofstream(rules) << c.rules;
    }
    auto p = Started(AgentKind::kGemini, stubs);
    // Starting trusts the folder only where no rule speaks of it.
    EXPECT_EQ(utils::ReadFile(rules).value_or(""),
              c.rules.empty() ? "{\n  \"" + work + "\": \"TRUST_FOLDER\"\n}" : c.rules)
        << c.what;
    stubs.Mode("gemini", "fail", "");
    const size_t from = stubs.Log("gemini").size();
    auto r = p->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r && r->error) << c.what;
    const std::string log = stubs.Log("gemini").substr(from);
    EXPECT_EQ(log.find("ENV GEMINI_CLI_TRUST_WORKSPACE=true") == std::string::npos, c.distrusted) << c.what;
    const bool told = r->error->Error().find("Gemini CLI refuses to run in a folder you distrust (exit status 55)") !=
                      std::string::npos;
    EXPECT_EQ(told, c.distrusted) << c.what << ": " << r->error->Error();
  }

  fs::remove(rules);
  for (const char* own : {"false", "true"}) {
    ScopedEnv user_value("GEMINI_CLI_TRUST_WORKSPACE", own);
    stubs.Mode("gemini", "fail", "");
    stubs.ExitStatus("gemini", 55);
    const size_t from = stubs.Log("gemini").size();
    auto r = Started(AgentKind::kGemini, stubs)->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r && r->error) << own;
    EXPECT_NE(stubs.Log("gemini").substr(from).find(std::string("ENV GEMINI_CLI_TRUST_WORKSPACE=") + own + "\n"),
              std::string::npos)
        << own;
    const bool told = r->error->Error().find("GEMINI_CLI_TRUST_WORKSPACE is false") != std::string::npos;
    EXPECT_EQ(told, std::string_view(own) == "false") << r->error->Error();
  }
}

TEST(AgentSession, CancelEndsTheWholeTree) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  stubs.Mode("claude", "hang");
  auto p = Started(AgentKind::kClaude, stubs);
  Context ctx = Context::Background().WithCancel();
  auto turn = std::async(std::launch::async, [&] { return p->Send(ctx, "x", nullptr, false); });
  const pid_t grandchild = stubs.WaitPid("claude.grandchild");
  ASSERT_GT(grandchild, 0);
  ctx.Cancel();
  auto r = turn.get();
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, ErrorCode::kCanceled);
  EXPECT_EQ(r->error->Error(), "Operation canceled: context canceled");
  EXPECT_EQ(p->GetSession()->turn_count, 1);
  EXPECT_TRUE(Ends(grandchild));
}

TEST(AgentSession, AThrowingHandlerStillEndsAndReapsTheAgent) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  stubs.Mode("claude", "hang");
  auto p = Started(AgentKind::kClaude, stubs);
  const auto thrower = [](const std::string&) { throw std::runtime_error("handler failed"); };
  EXPECT_THROW((void)p->Send(Context::Background(), "x", thrower, false), std::runtime_error);
  const pid_t child = PidFrom(stubs.dir() / "claude.pid");
  const pid_t grandchild = PidFrom(stubs.dir() / "claude.grandchild");
  ASSERT_GT(child, 0);
  // Reaped, not merely killed: nothing is left of it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child)));
  EXPECT_TRUE(Ends(grandchild));
  // The session takes the next turn.
  stubs.Mode("claude", "print",
             R"({"type":"result","result":"again"})"
             "\n");
  auto next = p->Send(Context::Background(), "y", nullptr, false);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->error);
  EXPECT_EQ(next->content, "again");
}

TEST(AgentSession, AfterACodexLoginErrorCancelAndIdleStillHold) {
  agentstest::StubAgents stubs{"codex"};
  // The error event comes, the output closes, the agent stays.
  stubs.Mode("codex", "linger",
             R"({"type":"error","error":{"message":"please login"}})"
             "\n");
  struct Case {
    const char* what;
    std::chrono::milliseconds caller_limit;  // zero: none
    std::chrono::milliseconds idle_limit;
    ErrorCode code;
  } cases[] = {
      {"cancel", 500ms, 300s, ErrorCode::kCanceled},
      {"idle", 0ms, 500ms, ErrorCode::kIdleTimeout},
  };
  for (const auto& c : cases) {
    auto p = Started(AgentKind::kCodex, stubs);
    p->SetIdleLimit(c.idle_limit);
    const Context ctx =
        c.caller_limit.count() ? Context::Background().WithTimeout(c.caller_limit) : Context::Background();
    const auto begun = std::chrono::steady_clock::now();
    auto r = p->Send(ctx, "x", nullptr, false);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << c.what;
    ASSERT_TRUE(r && r->error) << c.what;
    EXPECT_EQ(r->error->code, c.code) << c.what;
  }
}

TEST(AgentSession, ACodexThreadIdThatReadsAsAnOptionIsNeverResumed) {
  agentstest::StubAgents stubs{"codex"};
  stubs.Mode("codex", "print",
             R"({"type":"thread.started","thread_id":"--dangerously-bypass-approvals-and-sandbox"})"
             "\n");
  auto p = Started(AgentKind::kCodex, stubs);
  ASSERT_TRUE(p->Send(Context::Background(), "one", nullptr, false));
  ASSERT_TRUE(p->Send(Context::Background(), "two", nullptr, false));
  const std::string log = stubs.Log("codex");
  EXPECT_NE(log.find("ARGV [exec] [resume] [codex-session-"), std::string::npos) << log;
  EXPECT_EQ(log.find("[resume] [--"), std::string::npos) << log;
}

TEST(AgentOutput, EachReadTakesAtMostOneChunk) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // Room for more than one chunk, written at once.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  const std::string big(200 * 1024, 'x');
  ASSERT_EQ(::write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  std::string got;
  EXPECT_TRUE(ReadOnce(fds[0], got));
  EXPECT_EQ(got.size(), kReadChunk);
  // Only the tail is kept where one is asked for.
  std::string tail;
  EXPECT_TRUE(ReadOnce(fds[0], tail, 100));
  EXPECT_EQ(tail.size(), 100u);
  while (ReadOnce(fds[0], got) && got.size() < big.size() - kReadChunk) {
  }
  ::close(fds[1]);
  std::string rest;
  EXPECT_FALSE(ReadOnce(fds[0], rest));
  ::close(fds[0]);
}

// The turn itself reads one chunk per round: an agent whose output never
// runs dry still has its caller's limit looked at between reads. The source
// below holds another full chunk at every read while the agent lives, so a
// turn that read on until the pipe ran dry would never get there.
TEST(AgentOutput, AFloodingAgentStillEndsAtItsCallersLimit) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  const std::string line = R"({"type":"system","subtype":"noise"})";
  // The real agent keeps its pipe readable until it is killed.
  stubs.Mode("claude", "flood", line + "\n");
  auto p = Started(AgentKind::kClaude, stubs);
  p->SetOutputLimit(std::size_t{1} << 40);  // only the caller's own limit matters here
  // The caller gives up once the flood is being read: a limit in time would
  // also count the agent's start, which a loaded machine can stretch past it.
  const Context ctx = Context::Background().WithCancel();

  std::string lines;
  while (lines.size() < 2 * kReadChunk) lines += line + "\n";
  std::size_t offset = 0, served = 0;
  std::optional<std::chrono::steady_clock::time_point> first_read_past_limit;
  bool overran = false;
  p->SetOutputRead([&](int fd, void* buf, std::size_t n) -> ssize_t {
    pollfd hup{fd, POLLIN, 0};
    if (::poll(&hup, 1, 0) > 0 && (hup.revents & POLLHUP)) return ::read(fd, buf, n);  // the agent is gone
    if (ctx.Done()) {
      const auto now = std::chrono::steady_clock::now();
      if (!first_read_past_limit) first_read_past_limit = now;
      if (!overran && now - *first_read_past_limit > 2s) {
        // Still read from, still alive: end the agent so the turn can return.
        overran = true;
        if (const pid_t agent = PidFrom(stubs.dir() / "claude.pid"); agent > 1) ::kill(-agent, SIGKILL);
      }
      // Bounds what a reader that never stops takes in meanwhile.
      std::this_thread::sleep_for(5ms);
    }
    n = std::min(n, kReadChunk);
    std::memcpy(buf, lines.data() + offset, n);
    offset = (offset + n) % (line.size() + 1);
    if (++served == 3) ctx.Cancel();
    return static_cast<ssize_t>(n);
  });

  auto r = p->Send(ctx, "x", nullptr, false);
  EXPECT_GE(served, 3u);
  EXPECT_FALSE(overran) << "the turn read on past its caller's limit";
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, ErrorCode::kCanceled);
}

TEST(AgentSession, NewConversationInterruptsTheRunningTurn) {
  agentstest::StubAgents stubs{"gemini"};
  stubs.LoggedIn();
  stubs.Mode("gemini", "hang");
  auto p = Make(AgentKind::kGemini, stubs);
  ASSERT_TRUE(p->Start(Context::Background()));
  auto running = std::async(std::launch::async, [&] { return p->Send(Context::Background(), "a", nullptr, false); });
  EXPECT_GT(stubs.WaitPid("gemini.grandchild"), 0) << "the first turn never began";
  stubs.Mode("gemini", "print",
             R"({"type":"message","role":"model","content":"fresh"})"
             "\n");
  auto fresh = p->Send(Context::Background(), "b", nullptr, true);
  auto old = running.get();
  ASSERT_TRUE(old && old->error);
  EXPECT_EQ(old->error->Error(), "Process interrupted by new session");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->content, "fresh");
  EXPECT_EQ(p->GetSession()->turn_count, 1);
}

TEST(AgentSession, LoginIsDetected) {
  agentstest::StubAgents stubs{"claude", "qwen", "codex", "x-terminal-emulator"};
  ScopedEnv display("DISPLAY", ":99");
  auto p = Make(AgentKind::kClaude, stubs);
  ASSERT_TRUE(p->Start(Context::Background()));
  // No login file: no process runs.
  auto missing = p->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(missing && missing->error);
  EXPECT_EQ(missing->error->code, ErrorCode::kAuthRequired);
  EXPECT_TRUE(missing->content.starts_with("Claude authentication Token is detected"));
  EXPECT_EQ(missing->raw, "");
  EXPECT_EQ(stubs.Log("claude"), "");
  // The window is opened, not waited for.
  const std::string window = "ARGV [-T] [Claude Auth] [-e] [claude]";
  for (int i = 0; i < 200 && stubs.Log("x-terminal-emulator").find(window) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(stubs.Log("x-terminal-emulator").find(window), std::string::npos);

  // Where the user moved Claude Code's folder, its login is looked for
  // there.
  {
    const std::filesystem::path moved = std::filesystem::path(std::getenv("HOME")) / "claude-elsewhere";
    std::filesystem::create_directories(moved);
    std::ofstream(moved / "settings.json") << "{}";
    ScopedEnv dir("CLAUDE_CONFIG_DIR", moved.c_str());
    stubs.Mode("claude", "print", R"({"type":"result","result":"in"})");
    auto moved_login = p->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(moved_login);
    EXPECT_FALSE(moved_login->error && moved_login->error->code == ErrorCode::kAuthRequired);
  }

  stubs.LoggedIn();
  stubs.Mode("claude", "print", "Select login method:\n1. Login with Google\n");
  auto prompt = p->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(prompt && prompt->error);
  EXPECT_EQ(prompt->error->code, ErrorCode::kAuthRequired);
  EXPECT_EQ(prompt->content, "First run of Claude detected as requiring authentication...");

  // An answer that quotes a prompt's words is still an answer.
  auto qwen = Make(AgentKind::kQwen, stubs);
  ASSERT_TRUE(qwen->Start(Context::Background()));
  stubs.Mode("qwen", "print",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"Use Qwen OAuth"}]}})"
             "\n");
  auto quoted = qwen->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->error);
  EXPECT_EQ(quoted->content, "Use Qwen OAuth");

  // Codex: a login word in an error event, even with exit status 0.
  auto codex = Make(AgentKind::kCodex, stubs);
  ASSERT_TRUE(codex->Start(Context::Background()));
  stubs.Mode("codex", "print",
             R"({"type":"error","error":{"message":"Please LOGIN first"}})"
             "\n");
  auto cl = codex->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(cl && cl->error);
  EXPECT_EQ(cl->error->code, ErrorCode::kAuthRequired);
  const struct {
    const char* message;
    bool login;
  } words[] = {
      {"Please LOGIN first", true},
      {"Not logged in. Run `codex login` or set CODEX_API_KEY.", true},
      {"please log in", true},
      {"sign in again", true},
      {"Authentication required", true},
      {"failed to authenticate", true},
      {"unexpected status 401 Unauthorized: Incorrect API key provided", false},
      {"rate limited", false},
      {"", false},
  };
  for (const auto& w : words) EXPECT_EQ(IsAuthError(w.message), w.login) << w.message;
}

// The agent's helpers go with it: once the agent alone is dead they can
// no longer be found under it.
TEST(AgentSession, ALoginPromptEndsTheAgentsWholeTree) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  ScopedEnv no_display("DISPLAY", nullptr), no_wayland("WAYLAND_DISPLAY", nullptr);
  stubs.Mode("claude", "spawn", "Select login method:\n");
  auto p = Started(AgentKind::kClaude, stubs);
  auto r = p->Send(Context::Background().WithTimeout(20s), "x", nullptr, false);
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, ErrorCode::kAuthRequired);
  const pid_t helper = PidFrom(stubs.dir() / "claude.grandchild");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Ends(helper)) << "the agent's helper outlived the login prompt";
}

// What a turn keeps is bounded; an agent that goes on past it is ended.
TEST(AgentSession, ATurnsOutputIsBounded) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  const std::string line =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(1000, 'x') + "\"}]}}\n";
  std::string out;
  while (out.size() < (256u << 10)) out += line;
  stubs.Mode("claude", "print", out);
  auto p = Started(AgentKind::kClaude, stubs);
  p->SetOutputLimit(64u << 10);
  auto r = p->Send(Context::Background().WithTimeout(20s), "x", nullptr, false);
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, ErrorCode::kProcessFailed);
  EXPECT_EQ(r->error->Error(), "Agent output larger than 65536 bytes");
  EXPECT_LE(r->raw.size(), 64u << 10);
  EXPECT_LE(r->content.size(), 64u << 10);
}

// A large tool result comes as one long line: it is read whole and the turn
// goes on; a line past every bound fails the turn, never passes for a whole
// answer.
TEST(AgentSession, LongOutputLinesAreReadWholeOrFailTheTurn) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  auto p = Started(AgentKind::kClaude, stubs);
  const std::string tool_result = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                                  std::string(400u << 10, 'x') + "\"}]}}\n";
  const std::string after = R"({"type":"assistant","message":{"content":[{"type":"text","text":"after"}]}})"
                            "\n"
                            R"({"type":"result","result":"done"})"
                            "\n";
  stubs.Mode("claude", "print", tool_result + after);
  auto whole = p->Send(Context::Background().WithTimeout(20s), "x", nullptr, false);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->error) << whole->error->Error();
  EXPECT_EQ(whole->content, "after") << "the output after the long line was dropped";
  EXPECT_TRUE(whole->raw == tool_result + after) << "raw output of " << whole->raw.size() << " bytes";

  stubs.Mode("claude", "print", std::string((10u << 20) + 1, 'y') + "\n" + after);
  auto failed = p->Send(Context::Background().WithTimeout(20s), "x", nullptr, false);
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(failed->error->code, ErrorCode::kProcessFailed);
  EXPECT_EQ(failed->error->Error(), "Agent output line longer than 10485760 bytes");
  EXPECT_EQ(failed->content, "");
}

TEST(AgentSession, WithoutADisplayTheLoginAnswerNamesTheCommandToRun) {
  agentstest::StubAgents stubs{"claude", "codex", "gemini", "qwen"};
  ScopedEnv x11("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  struct Case {
    AgentKind kind;
    const char* name;
    bool logged_in;
    const char* out;
    const char* answer;
  } cases[] = {
      {AgentKind::kClaude, "claude", false, "",
       "Claude authentication is required, but no login window could be opened here. Run `claude` in a terminal "
       "to log in, then resend the message."},
      {AgentKind::kClaude, "claude", true, "Select login method:\n",
       "Claude authentication is required, but no login window could be opened here. Run `claude` in a terminal "
       "to log in, then resend the message."},
      {AgentKind::kCodex, "codex", true,
       R"({"type":"error","error":{"message":"please login"}})"
       "\n",
       "Codex authentication is required, but no login window could be opened here. Run `codex login` in a "
       "terminal to log in, then resend the message.\n\nCodex said: \"please login\""},
      {AgentKind::kGemini, "gemini", true, "How would you like to authenticate\n",
       "Gemini authentication is required, but no login window could be opened here. Run `gemini` in a terminal "
       "to log in, then resend the message."},
      {AgentKind::kQwen, "qwen", false, "",
       "Qwen Code has no usable authentication set up. Run `qwen` in a terminal and then /auth to choose an API key, "
       "Coding Plan or another provider (Qwen OAuth's free tier has ended), or set security.auth.selectedType and "
       "the provider's key in Qwen Code's settings.json (for an OpenAI-compatible server, OPENAI_API_KEY and "
       "OPENAI_BASE_URL), then resend the message."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stubs.home() / ".claude");
    std::filesystem::remove_all(stubs.home() / ".qwen");
    if (c.logged_in) stubs.LoggedIn();
    stubs.Mode(c.name, "print", c.out);
    auto r = Started(c.kind, stubs)->Send(Context::Background(), "x", nullptr, false);
    ASSERT_TRUE(r && r->error) << c.name;
    EXPECT_EQ(r->error->code, ErrorCode::kAuthRequired) << c.name;
    EXPECT_EQ(r->content, c.answer);
  }
}

// Closing a session ends its running turn: the agent and what it started
// stop working, and the turn says why.
TEST(AgentSession, CloseDuringATurnEndsItsAgentAndLeavesTheSessionClosed) {
  agentstest::StubAgents stubs{"claude"};
  stubs.LoggedIn();
  stubs.Mode("claude", "hang");
  auto p = Started(AgentKind::kClaude, stubs);
  // The caller's own limit only keeps a failing run short.
  auto turn = std::async(std::launch::async,
                         [&] { return p->Send(Context::Background().WithTimeout(20s), "x", nullptr, false); });
  const pid_t grandchild = stubs.WaitPid("claude.grandchild");
  ASSERT_GT(grandchild, 0) << "the turn never began";
  ASSERT_TRUE(p->Close());
  auto r = turn.get();
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, ErrorCode::kCanceled);
  EXPECT_EQ(r->error->Error(), "Session closed");
  EXPECT_TRUE(Ends(grandchild)) << "the closed session's agent went on";
  EXPECT_FALSE(p->IsRunning());
  EXPECT_FALSE(p->GetSession());
}

TEST(AgentSlashCommands, AnsweredOrPassedOn) {
  agentstest::StubAgents stubs{"codex", "gemini", "qwen"};
  stubs.LoggedIn();
  auto codex = Make(AgentKind::kCodex, stubs);
  auto r = codex->ExecuteSlashCommand(Context::Background(), "  /clear now please ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Context cleared. New session started.");
  EXPECT_TRUE(codex->IsRunning());
  EXPECT_TRUE(codex->GetSession()->id.starts_with("codex-session-"));
  EXPECT_EQ(codex->ExecuteSlashCommand(Context::Background(), " help").error().What(),
            "slash command must start with '/': help");
  EXPECT_EQ(codex->ExecuteSlashCommand(Context::Background(), "  ").error().What(),
            "slash command must start with '/': ");

  auto gemini = Make(AgentKind::kGemini, stubs);
  EXPECT_EQ(*gemini->ExecuteSlashCommand(Context::Background(), " /model "), "Default Gemini Model (managed by CLI)");
  EXPECT_EQ(stubs.Log("gemini"), "");

  auto qwen = Make(AgentKind::kQwen, stubs);
  stubs.Mode("qwen", "print",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"model list"}]}})"
             "\n");
  EXPECT_EQ(*qwen->ExecuteSlashCommand(Context::Background(), "/model"), "model list");
  EXPECT_NE(stubs.Log("qwen").find("STDIN /model"), std::string::npos);
  // "/Clear" differs in case: it is a prompt.
  ASSERT_TRUE(qwen->ExecuteSlashCommand(Context::Background(), "/Clear"));
  EXPECT_NE(stubs.Log("qwen").find("STDIN /Clear"), std::string::npos);
}

TEST(AgentSlashCommands, InitWritesTheMemoryFileOnce) {
  agentstest::StubAgents stubs{"gemini", "codex"};
  stubs.LoggedIn();
  EXPECT_EQ(InitPrompt(AgentKind::kCodex).size(), 761u);
  EXPECT_EQ(InitPrompt(AgentKind::kGemini).size(), 767u);
  EXPECT_EQ(InitPrompt(AgentKind::kQwen).size(), 759u);

  stubs.Mode("gemini", "print",
             R"({"type":"message","role":"model","content":"analysed"})"
             "\n");
  auto gemini = Make(AgentKind::kGemini, stubs);
  auto r = gemini->Init(Context::Background(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "analysed");
  EXPECT_TRUE(std::filesystem::exists(stubs.work() / "GEMINI.md"));
  EXPECT_NE(stubs.Log("gemini").find("STDIN " + InitPrompt(AgentKind::kGemini)), std::string::npos);
  // Headless Gemini CLI stops in a folder it doesn't trust, and hides every
  // MCP server there: the turn's own process trusts the session's folder.
  EXPECT_NE(stubs.Log("gemini").find("ENV GEMINI_CLI_TRUST_WORKSPACE=true\n"), std::string::npos);

  std::ofstream(stubs.work() / "GEMINI.md") << "# project";
  const size_t runs = stubs.Log("gemini").size();
  EXPECT_EQ(*gemini->Init(Context::Background(), nullptr), "");
  EXPECT_EQ(stubs.Log("gemini").size(), runs);
  EXPECT_EQ(gemini->GetSession()->turn_count, 0);
}

TEST(AgentMCP, CodexCommandsAndListOutput) {
  agentstest::StubAgents stubs{"codex"};
  auto codex = Make(AgentKind::kCodex, stubs);
  ASSERT_TRUE(codex->Start(Context::Background()));
  stubs.Mode("codex", "ok");
  ASSERT_TRUE(codex->AddMCP(Context::Background(), "web", "", "http://127.0.0.1:1/sse", {"ignored"}));
  ASSERT_TRUE(codex->AddMCP(Context::Background(), "tool", "stdio", "node", {"a.js", "--flag"}));
  ASSERT_TRUE(codex->AddMCP(Context::Background(), "h", "http", "http://x", {}));
  // Secrets never go on the command line, where every local user reads
  // them: such entries are written to Codex's file by the program itself.
  agentconfig::MCPEntryExtras env, headers;
  env.env = {{"API_TOKEN", "S3CRET1"}};
  headers.headers = {{"X-Key", "S3CRET2"}};
  ASSERT_TRUE(codex->AddMCP(Context::Background(), "keyed", "stdio", "node", {"--api-key", "S3CRET3"}, env));
  ASSERT_TRUE(codex->AddMCP(Context::Background(), "remote", "http", "https://h/mcp", {}, headers));
  ASSERT_TRUE(codex->AddMCP(Context::Background(), "builtin", "sse", "http://localhost:6869/sse/task", {}));
  const std::string log = stubs.Log("codex");
  EXPECT_NE(log.find("ARGV [mcp] [add] [web] [--url] [http://127.0.0.1:1/sse]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ARGV [mcp] [add] [tool] [--] [node] [a.js] [--flag]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ARGV [mcp] [add] [h] [--url] [http://x]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
  EXPECT_EQ(log.find("keyed"), std::string::npos) << log;
  auto file = agentconfig::CodexManager().GetConfigPath();
  ASSERT_TRUE(file);
  const std::string written = utils::ReadFile(*file).value_or("");
  EXPECT_NE(written.find("[mcp_servers.keyed]\ncommand = \"node\"\nargs = [\"--api-key\", \"S3CRET3\"]\n"
                         "env = { API_TOKEN = \"S3CRET1\" }\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("[mcp_servers.remote]\nurl = \"https://h/mcp\"\nhttp_headers = { X-Key = \"S3CRET2\" }\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("[mcp_servers.builtin]\nurl = \"http://localhost:6869/http/task\"\nhttp_headers = { "
                         "Authorization = \"Bearer "),
            std::string::npos)
      << written;
  auto servers = codex->GetSession()->mcp_servers;
  ASSERT_EQ(servers->size(), 6u);
  EXPECT_EQ((*servers)[0]["transportType"], "http");
  EXPECT_EQ((*servers)[1]["transportType"], "stdio");
  // Codex can't reach another server's event stream: a clear refusal.
  auto sse = codex->AddMCP(Context::Background(), "stream", "sse", "https://h/sse", {});
  ASSERT_FALSE(sse);
  EXPECT_NE(sse.error().What().find("Codex can't connect to an SSE MCP server"), std::string::npos);
  // A name that would read as an option never reaches the command line.
  EXPECT_FALSE(codex->AddMCP(Context::Background(), "--evil", "", "http://x", {}));
  stubs.Mode("codex", "fail", "no such server");
  auto removed = codex->RemoveMCP(Context::Background(), "web");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().What(),
            "Failed to remove MCP server: exit status 3. Output: no such serverboom on stderr\n");

  auto list = ParseMCPListJSON(
      R"([{"name":"a","server":{"type":"sse","url":"http://u"}},{"name":"b","command":"npx","status":"enabled","tools":["t1","",3]},{"status":"x"}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].transport, "sse");
  EXPECT_EQ(list[0].url, "http://u");
  EXPECT_EQ(list[0].status, "configured");
  EXPECT_FALSE(list[0].tools);
  EXPECT_EQ(list[1].command, "npx");
  EXPECT_EQ(list[1].tools, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(ParseMCPListJSON("[]").empty());
  EXPECT_TRUE(ParseMCPListJSON("{}").empty());
}

// A settings file an agent can't read either is the user's to fix: the
// listing fails and names it.
TEST(AgentMCP, AnUnreadableSettingsFileIsNamed) {
  agentstest::StubAgents stubs{"claude", "gemini", "qwen", "opencode"};
  struct Case {
    const char* name;
    std::string file, text;
  } cases[] = {
      {"qwen", ".qwen/settings.json", R"({"mcpServers": []})"},
      {"gemini", ".gemini/settings.json", R"({"mcpServers": {"x": {"args": "a"}}})"},
      {"claude", ".claude.json", R"({"mcpServers": 5})"},
      {"opencode", "opencode/opencode.json", R"({"mcp": []})"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = stubs.home() / c.file;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << c.text;
    auto p = NewPersistentCommander(c.name, stubs.work().string());
    ASSERT_TRUE(p) << c.name;
    auto listed = (*p)->ListMCP(Context::Background().WithTimeout(5s));
    ASSERT_FALSE(listed) << c.name;
    EXPECT_TRUE(listed.error().What().starts_with("Failed to read configuration file: " + file.string() + ": "))
        << listed.error().What();
    EXPECT_EQ(utils::ReadFile(file).value_or(""), c.text) << c.name;
  }
}

// What was added to Codex before the program restarted is a new
// session's too: Codex's file holds it approved, beside the built-in
// endpoints and the user's own servers, which it doesn't show.
TEST(AgentMCP, ACodexSessionShowsTheServersAddedBefore) {
  agentstest::StubAgents stubs{"codex"};
  auto file = agentconfig::CodexManager().GetConfigPath();
  ASSERT_TRUE(file);
  std::filesystem::create_directories(std::filesystem::path(*file).parent_path());
  std::ofstream(*file)
      << "[mcp_servers.velk_rpa_task]\nurl = \"http://localhost:6869/http/task\"\n"
         "default_tools_approval_mode = \"approve\"\n\n"
         "[mcp_servers.docs]\nurl = \"http://h/mcp?key=K3y\"\ndefault_tools_approval_mode = \"approve\"\n\n"
         "[mcp_servers.tool]\ncommand = \"node\"\nargs = [\"a.js\"]\n"
         "default_tools_approval_mode = \"approve\"\n\n"
         "[mcp_servers.mine]\ncommand = \"x\"\n";
  auto p = Started(AgentKind::kCodex, stubs);
  auto servers = p->GetSession()->mcp_servers;
  ASSERT_TRUE(servers);
  EXPECT_EQ(utils::Json(*servers), utils::Json::parse(R"([
      {"name": "docs", "transportType": "http", "commandOrUrl": "http://h/mcp?key=********"},
      {"name": "tool", "transportType": "stdio", "commandOrUrl": "node"}])"));
  ASSERT_TRUE(p->RemoveMCP(Context::Background(), "docs"));
  EXPECT_EQ(p->GetSession()->mcp_servers->size(), 1u);
}

// A Codex MCP command may take its whole limit: meanwhile the session's
// own lock stays free for a running turn and the UI's polls.
TEST(AgentMCP, CodexCommandsLeaveTheSessionFree) {
  agentstest::StubAgents stubs{"codex"};
  stubs.Mode("codex", "slow");
  auto p = Started(AgentKind::kCodex, stubs);
  struct Case {
    const char* what;
    const char* argv;
    std::function<utils::Result<void>()> run;
  } cases[] = {
      {"add", "ARGV [mcp] [add]",
       [&] { return p->AddMCP(Context::Background(), "web", "http", "http://127.0.0.1:1/mcp", {}); }},
      {"remove", "ARGV [mcp] [remove]", [&] { return p->RemoveMCP(Context::Background(), "web"); }},
  };
  for (const auto& c : cases) {
    auto op = std::async(std::launch::async, c.run);
    for (int i = 0; i < 500 && stubs.Log("codex").find(c.argv) == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(stubs.Log("codex").find(c.argv), std::string::npos) << c.what;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(p->GetSession()) << c.what;
    EXPECT_TRUE(p->IsRunning()) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms) << c.what << ": the session waited for the command";
    EXPECT_EQ(op.wait_for(0s), std::future_status::timeout) << c.what << ": the command ended too soon to tell";
    ASSERT_TRUE(op.get()) << c.what;
  }
}

TEST(AgentMCP, ConfigFileAgentsRecordAndList) {
  agentstest::StubAgents stubs{"claude", "gemini", "opencode"};
  auto claude = Make(AgentKind::kClaude, stubs);
  ASSERT_TRUE(claude->Start(Context::Background()));
  ASSERT_TRUE(claude->AddMCP(Context::Background(), "docs", "", "http://127.0.0.1:9/sse", {}));
  ASSERT_TRUE(claude->AddMCP(Context::Background(), "docs", "http", "http://127.0.0.1:9/mcp", {}));
  auto servers = claude->GetSession()->mcp_servers;
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0]["transportType"], "");
  auto listed = claude->ListMCP(Context::Background());
  ASSERT_TRUE(listed);
  auto docs = std::find_if(listed->begin(), listed->end(), [](auto& s) { return s.name == "docs"; });
  ASSERT_NE(docs, listed->end());
  EXPECT_EQ(docs->transport, "http");
  // The five built-in endpoints are registered by a listing.
  EXPECT_GE(listed->size(), 6u);
  ASSERT_TRUE(claude->RemoveMCP(Context::Background(), "docs"));
  EXPECT_TRUE(claude->GetSession()->mcp_servers->empty());

  // Gemini CLI lists what a session added to the project file too.
  auto gemini = Make(AgentKind::kGemini, stubs);
  ASSERT_TRUE(gemini->AddMCP(Context::Background(), "local-tool", "", "node", {"x.js"}));
  auto g = gemini->ListMCP(Context::Background().WithTimeout(5s));
  ASSERT_TRUE(g);
  auto tool = std::find_if(g->begin(), g->end(), [](auto& s) { return s.name == "local-tool"; });
  ASSERT_NE(tool, g->end());
  EXPECT_EQ(tool->transport, "stdio");

  auto open = OpenCodeProvider::New(stubs.work().string());
  ASSERT_TRUE(open);
  auto sent = (*open)->Send(Context::Background(), "x", nullptr, false);
  ASSERT_TRUE(sent && sent->error);
  EXPECT_EQ(sent->error->code, ErrorCode::kProcessFailed);
  EXPECT_EQ(*(*open)->Init(Context::Background(), nullptr), "OpenCode session initialized.\n");
  EXPECT_EQ((*open)->ExecuteSlashCommand(Context::Background(), "/x").error().What(),
            "OpenCode ExecuteSlashCommand not implemented");
}

}  // namespace
}  // namespace aicmd

namespace aicmd {
namespace {

// The real Codex command line from npm, run offline: what the session
// passes to "codex mcp add" is accepted, and its listing reads back.
TEST(AgentMCP, RealCodexAcceptsWhatTheSessionWrites) {
  const std::string dir = VELK_CODEX_CLI_DIR;
  const std::string bin = dir + "/node_modules/.bin/codex";
  std::string why;
  if (!testsupport::RunNpmInstaller(VELK_NPM_PACKAGE_INSTALLER,
                                    {VELK_CODEX_CLI_MANIFEST, dir, "node_modules/.bin/codex"}, &why)) {
    VELK_SKIP_OR_FAIL_IN_CI(why);
  }
  agentstest::StubAgents stubs{};
  std::filesystem::create_symlink(bin, stubs.bin() / "codex");
  auto codex = PersistentProvider::New(AgentKind::kCodex, stubs.work().string());
  ASSERT_TRUE(codex);
  auto ctx = Context::Background().WithTimeout(60s);
  ASSERT_TRUE((*codex)->AddMCP(ctx, "web", "", "http://127.0.0.1:6869/sse/task", {}));
  ASSERT_TRUE((*codex)->AddMCP(ctx, "tool", "stdio", "node", {"a.js", "--flag"}));
  // What "codex mcp add" wrote is approved in its own table, as Codex
  // reads it on every turn.
  auto approved = agentconfig::CodexManager().ListApprovedMCPServers();
  ASSERT_TRUE(approved) << approved.error().What();
  EXPECT_TRUE(approved->contains("tool") && approved->contains("web"));
  auto list = (*codex)->ListMCP(ctx);
  ASSERT_TRUE(list) << list.error().What();
  std::map<std::string, MCPServerInfo> by_name;
  for (auto& s : *list) by_name[s.name] = s;
  ASSERT_TRUE(by_name.contains("web"));
  // The built-in server's entry is Codex's streamable twin, its token in
  // the file's headers, not in the address.
  EXPECT_EQ(by_name["web"].url, "http://127.0.0.1:6869/http/task");
  ASSERT_TRUE(by_name.contains("tool"));
  EXPECT_EQ(by_name["tool"].command, "node");
  EXPECT_EQ(by_name["tool"].transport, "stdio");
  // The built-in endpoints the listing registered read back too.
  EXPECT_TRUE(by_name.contains("velk_rpa_task"));
  ASSERT_TRUE((*codex)->RemoveMCP(ctx, "web"));
}

}  // namespace
}  // namespace aicmd
