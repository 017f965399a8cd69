// The agent command lines' current releases, installed from the npm
// registry and run offline, read the MCP entries the program itself wrote
// for them in a session: the five built-in endpoints and a user's registry
// servers over SSE and streamable HTTP, each with its header. And another
// local user reads none of the secrets in them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "integration/agent_cli_fixture.h"
#include "integration/program_fixture.h"
#include "integration/run_tool.h"
#include "support/eventually.h"
#include "support/fake_chat_server.h"
#include "support/npm_install.h"
#include "support/required_tool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/cmdutil/command.h"
#include "utils/fs.h"

extern char** environ;

namespace integration {
namespace {

using namespace std::chrono_literals;
using utils::Json;
namespace fs = std::filesystem;

// Lines of a listing that name an entry and say it is connected, colours
// taken out: "✓ name: url (http) - Connected", "● ✓ name connected".
std::set<std::string> ConnectedIn(const std::string& output, const std::vector<std::string>& names) {
  const std::string plain = std::regex_replace(output, std::regex("\x1b\\[[0-9;]*m"), "");
  std::set<std::string> out;
  std::istringstream lines(plain);
  for (std::string line; std::getline(lines, line);) {
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("connected") == std::string::npos || lower.find("disconnected") != std::string::npos) continue;
    for (const auto& n : names)
      if (std::regex_search(line, std::regex("(^|[^\\w])" + n + "([^\\w]|$)"))) out.insert(n);
  }
  return out;
}

// The record of the other user's reader that holds offset `at`: its
// "CMDLINE", "FILE" or "URL" line.
std::string SourceOf(const std::string& text, size_t at) {
  size_t from = 0;
  for (const char* mark : {"\nCMDLINE ", "\nFILE ", "\nURL "})
    if (size_t p = text.rfind(mark, at); p != std::string::npos) from = std::max(from, p + 1);
  return text.substr(from, text.find('\n', from) - from);
}

// Each command line's own listing, in the session's working folder (which
// Gemini CLI is told to trust, as its user would), shows every entry the
// program wrote connected: the built-in endpoints answer it with the
// token it was given, the outside server with its key.
struct ListingCase {
  CLI (*cli)();
  std::vector<std::string> args;
  // The user's global file before the session, with a comment where the
  // command line reads one, under the home folder; empty: none.
  std::string own_file;
  std::string own_text;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.cli().name; }

class AgentCLIListingTest : public AgentCLITest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(AgentCLIListingTest, ShowsEveryEntryTheProgramWroteConnected) {
  const CLI cli = GetParam().cli();
  const fs::path own = home() / GetParam().own_file;
  if (!GetParam().own_file.empty()) {
    fs::create_directories(own.parent_path());
    ASSERT_TRUE(utils::WriteFile(own, GetParam().own_text, 0600));
  }
  KeyedServer server;
  if (!Ready(cli, server)) return;
  const std::vector<std::string> names = Session(cli.name, {"docs_sse", "docs_http"});

  // No trust of the test's own: the session's start trusted its folder.
  auto [ok, output] = RunTool(cli.Bin(), GetParam().args, CLIEnv(), home() / (cli.name + ".out"), work().string(), 90);
  EXPECT_TRUE(ok) << output;
  const std::set<std::string> connected = ConnectedIn(output, names);
  EXPECT_EQ(connected, std::set<std::string>(names.begin(), names.end())) << output << "\n" << ProgramLog();
  if (!GetParam().own_file.empty()) {
    const std::string kept = utils::ReadFile(own).value_or("");
    EXPECT_NE(kept.find("// the user's note"), std::string::npos) << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CLIs, AgentCLIListingTest,
    ::testing::Values(ListingCase{ClaudeCLI, {"mcp", "list"}, "", ""},
                      ListingCase{GeminiCLI, {"mcp", "list"}, ".gemini/settings.json", "{\n  // the user's note\n}\n"},
                      ListingCase{QwenCLI, {"mcp", "list"}, ".qwen/settings.json", "{\n  // the user's note\n}\n"},
                      ListingCase{OpenCodeCLI,
                                  {"mcp", "list"},
                                  "opencode/opencode.json",
                                  "{\n  // the user's note\n  \"autoupdate\": false,\n}\n"}),
    [](const auto& info) { return info.param.cli().name; });

// Codex lists nothing live: a turn against a model stub shows every entry's
// client started (no server reported unavailable), its tools offered to
// the model, and the one tool call the model asks for answered by the
// program's own endpoint.
TEST_F(AgentCLITest, CodexStartsEveryEntryAndCallsATool) {
  const CLI cli = CodexCLI();
  KeyedServer server;
  SaveTask(Json{{"taskId", "t-cli"}, {"title", "Read the price"}, {"steps", Json::array()}});
  if (!Ready(cli, server)) return;
  // Codex has no SSE client: that entry may be refused, with a reason that
  // names it.
  std::map<std::string, std::string> refused;
  const std::vector<std::string> names = Session("codex", {"docs_sse", "docs_http"}, &refused);
  for (const auto& [key, why] : refused) {
    EXPECT_EQ(key, "docs_sse") << why;
    EXPECT_NE(why.find("odex"), std::string::npos) << why;
  }

  ModelStub model;
  ASSERT_TRUE(model.ok());

  // Run as a user at a prompt would, who may approve the call; the
  // program's own turn is the next test.
  const std::string provider = "model_providers.velk_stub=" + model.ProviderTOML();
  std::vector<std::string> args = {"exec", "--json", "--skip-git-repo-check",
                                   "--dangerously-bypass-approvals-and-sandbox"};
  // Its calls out off: update checks, analytics, plugin lists.
  for (const char* a : {"check_for_update_on_startup=false", "analytics.enabled=false"})
    args.insert(args.end(), {"-c", a});
  for (const char* f : {"plugins", "remote_plugin"}) args.insert(args.end(), {"--disable", f});
  args.insert(args.end(),
              {"-c", provider, "-c", "model_provider=\"velk_stub\"", "-m", "stub-model", "Read the task t-cli."});
  auto [ok, output] = RunTool(cli.Bin(), args, CLIEnv(), home() / "codex.out", work().string(), 90);
  EXPECT_TRUE(ok) << output;
  EXPECT_EQ(output.find("MCP server unavailable"), std::string::npos) << output;

  const auto offered = model.Offered();
  std::vector<std::string> silent;
  for (const auto& name : names)
    if (!offered.contains(name) || offered.at(name).empty()) silent.push_back(name);
  EXPECT_TRUE(silent.empty()) << "no tools of " << ::testing::PrintToString(silent) << "\n" << output;
  EXPECT_TRUE(offered.contains("velk_rpa_task") && offered.at("velk_rpa_task").contains("task_get"));
  EXPECT_TRUE(offered.contains("docs_http") && offered.at("docs_http").contains("echo"));

  const std::string result = model.ToolResults();
  EXPECT_NE(result.find("Read the price"), std::string::npos) << result;
}

// A Codex turn the program runs itself, in its session's folder with its
// own arguments (no bypass of approvals), reaches both kinds of server:
// the built-in endpoint its entries name, and a registry server the user
// added to the session. The model's one tool call comes back answered.
// The user's own settings (the model, no calls out) stay beside the
// program's entries.
struct CodexTurnCase {
  const char* label;
  std::string server, tool;
  Json arguments;
  std::string answer;  // in the tool's result
  // The program restarts between adding the server and the turn: the
  // approval lives where Codex reads it, not in the session's memory.
  bool restart = false;
};

void PrintTo(const CodexTurnCase& c, std::ostream* os) { *os << c.label; }

class CodexTurnTest : public AgentCLITest, public ::testing::WithParamInterface<CodexTurnCase> {};

TEST_P(CodexTurnTest, CodexTurnOfTheProgramCallsATool) {
  const CLI cli = CodexCLI();
  ModelStub model(GetParam().server, GetParam().tool, GetParam().arguments);
  ASSERT_TRUE(model.ok());
  SaveTask(Json{{"taskId", "t-cli"}, {"title", "Read the price"}, {"steps", Json::array()}});
  fs::create_directories(home() / ".codex");
  ASSERT_TRUE(utils::WriteFile(home() / ".codex" / "config.toml", model.CodexConfig(), 0600));
  KeyedServer server;
  if (!Ready(cli, server)) return;
  Session("codex", {"docs_http"});
  if (GetParam().restart) {
    Stop();
    Start();
    // The session shows what is stored, not what a session before added.
    ASSERT_EQ(PostJson("/api/v1/flowai/EnsureSession", {{"provider", "codex"}})["success"], true);
    const Json info = PostJson("/api/v1/flowai/GetSessionInfo", {{"provider", "codex"}});
    std::set<std::string> names;
    for (const auto& s : info["data"].value("MCPServers", Json::array())) names.insert(s.value("name", ""));
    EXPECT_EQ(names, std::set<std::string>{"docs_http"}) << info;
  }

  const Json reply = PostJson("/api/v1/flowai/ChatCLI",
                              {{"provider", "codex"}, {"userMessage", "Read the task t-cli."}, {"timeoutSec", 90}});
  EXPECT_EQ(reply["success"], true) << reply;
  EXPECT_NE(reply.dump().find("done"), std::string::npos);
  const std::string result = model.ToolResults();
  EXPECT_NE(result.find(GetParam().answer), std::string::npos) << result << "\n" << ProgramLog();
}

INSTANTIATE_TEST_SUITE_P(Servers, CodexTurnTest,
                         ::testing::Values(CodexTurnCase{"builtin", "velk_rpa_task", "task_get",
                                                         Json{{"task_id", "t-cli"}}, "Read the price"},
                                           CodexTurnCase{"registry", "docs_http", "echo", Json{{"text", "hi there"}},
                                                         "echo: hi there"},
                                           CodexTurnCase{"registry_after_restart", "docs_http", "echo",
                                                         Json{{"text", "hi again"}}, "echo: hi again", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A model on loopback speaking Chat Completions, as Qwen Code calls it
// with an OpenAI-compatible auth: a request that offers the built-in
// task_get tool is asked to call it, one that carries its result ends.
class ChatModelStub {
 public:
  ChatModelStub() : server_([this](const testsupport::FakeChatRequest& req) { return Answer(req); }) {}
  bool ok() const { return server_.ok(); }
  std::string BaseURL() const { return server_.BaseURL(); }
  int Calls() {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.path.ends_with("/chat/completions");
    return n;
  }
  // Each request as the model saw it, for a failure's message: the tools
  // offered and the messages, cut short.
  std::string Transcript() {
    std::string out;
    for (const auto& r : server_.Requests()) {
      out += r.path + " tools:";
      for (const auto& t : r.json.value("tools", Json::array()))
        out += " " + t.value("function", Json::object()).value("name", "");
      for (const auto& m : r.json.value("messages", Json::array())) out += "\n  " + m.dump().substr(0, 300);
      out += "\n";
    }
    return out;
  }
  // The tool results Qwen Code sent back.
  std::string ToolResults() {
    std::string out;
    for (const auto& r : server_.Requests())
      for (const auto& m : r.json.value("messages", Json::array()))
        if (m.value("role", "") == "tool") out += m.dump();
    return out;
  }

 private:
  static testsupport::FakeChatReply Reply(const Json& req, const Json& delta, const char* finish) {
    testsupport::FakeChatReply r;
    const Json head = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "stub-model"}};
    const Json usage = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
    if (!req.value("stream", false)) {
      Json message = delta;
      message["role"] = "assistant";
      if (!message.contains("content")) message["content"] = nullptr;
      Json body = head;
      body["object"] = "chat.completion";
      body["choices"] = Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}});
      body["usage"] = usage;
      r.body = body.dump();
      return r;
    }
    Json first = head, last = head;
    Json d = delta;
    d["role"] = "assistant";
    first["choices"] = Json::array({{{"index", 0}, {"delta", d}, {"finish_reason", nullptr}}});
    last["choices"] = Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}});
    last["usage"] = usage;
    r.events = {first.dump(), last.dump(), "[DONE]"};
    return r;
  }
  static Json Call(const std::string& id, const std::string& name, const Json& arguments) {
    return {{"index", 0},
            {"id", id},
            {"type", "function"},
            {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  }
  // Qwen Code offers MCP tools on demand: their names stand in the system
  // prompt, and a tool_search call loads them.
  testsupport::FakeChatReply Answer(const testsupport::FakeChatRequest& req) const {
    if (!req.path.ends_with("/chat/completions")) {
      testsupport::FakeChatReply r;
      r.status = 404;
      return r;
    }
    std::set<std::string> called;
    std::string deferred;
    for (const auto& m : req.json.value("messages", Json::array())) {
      for (const auto& c : m.value("tool_calls", Json::array()))
        called.insert(c.value("function", Json::object()).value("name", ""));
      std::smatch found;
      const std::string text =
          m.value("role", "") == "system" && m["content"].is_string() ? m["content"].get<std::string>() : "";
      if (std::regex_search(text, found, std::regex("\"([A-Za-z0-9_.-]*task_get)\""))) deferred = found[1];
    }
    std::string offered;
    bool search = false;
    for (const auto& t : req.json.value("tools", Json::array())) {
      const std::string name = t.value("function", Json::object()).value("name", "");
      if (name.ends_with("task_get")) offered = name;
      search = search || name == "tool_search";
    }
    const bool done =
        std::any_of(called.begin(), called.end(), [](const std::string& n) { return n.ends_with("task_get"); });
    if (done) return Reply(req.json, {{"content", "done"}}, "stop");
    if (!offered.empty())
      return Reply(req.json, {{"tool_calls", Json::array({Call("call_2", offered, {{"task_id", "t-cli"}})})}},
                   "tool_calls");
    if (search && !deferred.empty() && !called.contains("tool_search"))
      return Reply(req.json,
                   {{"tool_calls", Json::array({Call("call_1", "tool_search", {{"query", "select:" + deferred}})})}},
                   "tool_calls");
    return Reply(req.json, {{"content", "done"}}, "stop");
  }

  testsupport::FakeChatServer server_;
};

// Qwen Code's OAuth free tier has ended: a turn of the program's runs with
// the OpenAI-compatible auth the user set up, in Qwen Code's settings or
// in its environment, reaches the model and calls a built-in tool.
struct QwenAuthCase {
  const char* label;
  bool in_settings;  // else in the environment
};

void PrintTo(const QwenAuthCase& c, std::ostream* os) { *os << c.label; }

class QwenTurnTest : public AgentCLITest, public ::testing::WithParamInterface<QwenAuthCase> {
 protected:
  void TearDown() override {
    AgentCLITest::TearDown();
    // Last set, first put back: a variable may be cleared, then set.
    while (!env_.empty()) env_.pop_back();
  }
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

TEST_P(QwenTurnTest, AQwenTurnReachesTheModelAndCallsATool) {
  const CLI cli = QwenCLI();
  ChatModelStub model;
  ASSERT_TRUE(model.ok());
  for (const char* v : {"QWEN_OAUTH", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "QWEN_HOME"})
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(v, nullptr));
  // No calls out; in the settings, the model and the key's variable too.
  Json settings = {{"privacy", {{"usageStatisticsEnabled", false}}}, {"telemetry", {{"enabled", false}}}};
  if (GetParam().in_settings) {
    settings["modelProviders"] = {
        {"openai",
         Json::array(
             {{{"id", "stub-model"}, {"name", "stub"}, {"baseUrl", model.BaseURL()}, {"envKey", "VELK_STUB_KEY"}}})}};
    settings["env"] = {{"VELK_STUB_KEY", "sk-stub"}};
    settings["security"] = {{"auth", {{"selectedType", "openai"}}}};
    settings["model"] = {{"name", "stub-model"}};
  } else {
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("OPENAI_API_KEY", "sk-stub"));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("OPENAI_BASE_URL", model.BaseURL().c_str()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("OPENAI_MODEL", "stub-model"));
  }
  fs::create_directories(home() / ".qwen");
  ASSERT_TRUE(utils::WriteFile(home() / ".qwen" / "settings.json", settings.dump(2), 0600));
  SaveTask(Json{{"taskId", "t-cli"}, {"title", "Read the price"}, {"steps", Json::array()}});
  KeyedServer server;
  if (!Ready(cli, server)) return;
  Session("qwen", {});

  const Json reply = PostJson("/api/v1/flowai/ChatCLI",
                              {{"provider", "qwen"}, {"userMessage", "Read the task t-cli."}, {"timeoutSec", 100}});
  EXPECT_EQ(reply["success"], true) << reply << "\n" << ProgramLog();
  EXPECT_NE(reply.dump().find("done"), std::string::npos) << reply;
  EXPECT_GE(model.Calls(), 2);
  EXPECT_NE(model.ToolResults().find("Read the price"), std::string::npos) << model.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Auth, QwenTurnTest,
                         ::testing::Values(QwenAuthCase{"settings", true}, QwenAuthCase{"environment", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Without any auth Qwen Code can use, a turn runs nothing and tells the
// user so, and how to set one up.
TEST_F(AgentCLITest, AQwenTurnWithoutAuthSaysHowToSetItUp) {
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const char* v : {"QWEN_OAUTH", "OPENAI_API_KEY", "OPENAI_BASE_URL", "QWEN_HOME", "DISPLAY", "WAYLAND_DISPLAY"})
    env.push_back(std::make_unique<testsupport::ScopedEnv>(v, nullptr));
  const CLI cli = QwenCLI();
  KeyedServer server;
  if (!Ready(cli, server)) return;
  Session("qwen", {});
  const Json reply =
      PostJson("/api/v1/flowai/ChatCLI", {{"provider", "qwen"}, {"userMessage", "hi"}, {"timeoutSec", 60}});
  EXPECT_EQ(reply["success"], false) << reply;
  const std::string error = reply.value("error", "");
  EXPECT_NE(error.find("Qwen Code has no usable authentication set up"), std::string::npos) << reply;
  EXPECT_NE(error.find("/auth"), std::string::npos) << reply;
}

// Another local user, while sessions of every command line take the
// built-in entries and registry servers with secrets (a key in the URL, a
// header, a command's environment): the command lines of the program's
// children, the work folder's pages on 6868 and every file under the home
// folder it may open show none of those secrets nor the MCP token.
TEST_F(AgentCLITest, AnotherUserReadsNoTokenNorSecret) {
  if (::geteuid() != 0 || !cmdutil::LookPath("runuser") || !cmdutil::LookPath("curl")) {
    VELK_SKIP_OR_FAIL_IN_CI("needs root, runuser and curl to act as another user");
  }
  const std::string url_key = "Uq4-url-secret", header_key = "Hd8-header-secret", env_key = "Ev2-env-secret";
  // Stand-ins for the command lines; Codex's take their time, so that a
  // watcher sees each of its runs.
  testsupport::TempDir stub_dir;
  const fs::path& stubs = stub_dir.path();
  const std::string stub = std::string(VELK_TEST_DATA) + "/agents/stub_agent.sh";
  for (const char* n : {"claude", "codex", "gemini", "qwen", "opencode"}) fs::create_symlink(stub, stubs / n);
  std::ofstream(stubs / "codex.mode") << "slow";
  ::setenv("STUB_DIR", stubs.c_str(), 1);
  OnPath({});
  ::setenv("PATH", (stubs.string() + ":" + std::getenv("PATH")).c_str(), 1);

  Prepare();
  // The home folder as another user may enter it, as many are.
  fs::permissions(home(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // The reader's script where that user may read it, wherever the checkout lies.
  const std::string reader = (home() / "other_user.pl").string();
  fs::copy_file(std::string(VELK_TEST_SOURCE_DIR) + "/integration/other_user.pl", reader);
  fs::permissions(reader, fs::perms::others_read, fs::perm_options::add);
  const mode_t old_umask = ::umask(022);
  Start();
  ::umask(old_umask);
  Register("keyed_sse", "sse", "http://127.0.0.1:9/sse?token=" + url_key, {{"X-Api-Key", header_key}});
  Register("keyed_http", "http", "http://127.0.0.1:9/mcp", {{"Authorization", "Bearer " + header_key}});
  Json stdio = {{"key", "keyed_stdio"},  {"name", "keyed_stdio"},           {"type", "stdio"}, {"command", "node"},
                {"args", {"server.js"}}, {"env", {{"API_TOKEN", env_key}}}, {"enabled", false}};
  ASSERT_EQ(PostJson("/api/v1/mcp/AddMCPServer", stdio)["success"], true);

  // The watcher, as nobody, until its standard input closes.
  int to_watcher[2];
  ASSERT_EQ(::pipe2(to_watcher, O_CLOEXEC), 0);
  const fs::path watched = home() / "watched.out";
  int out_fd = ::open(watched.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  cmdutil::Command w;
  w.path = "runuser";
  w.args = {"-u", "nobody", "--", "perl", reader, "watch"};
  w.dir = home().string();
  w.stdin_fd = to_watcher[0];
  w.stdout_fd = w.stderr_fd = out_fd;
  auto watcher = cmdutil::Start(w);
  ::close(to_watcher[0]);
  ::close(out_fd);
  ASSERT_TRUE(watcher) << watcher.error().What();
  // A loaded machine may start the watcher late: the sessions begin once it
  // has sampled at least once (the program itself is always there to see).
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return utils::ReadFile(watched).value_or("").find("CMDLINE ") != std::string::npos; },
      std::chrono::seconds(30)));

  std::map<std::string, std::string> refused;
  for (const char* provider : {"claude", "codex", "gemini", "qwen", "opencode"})
    Session(provider, {"keyed_sse", "keyed_http", "keyed_stdio"}, &refused);
  ::close(to_watcher[1]);
  ASSERT_TRUE(watcher->Wait());
  const std::string seen = utils::ReadFile(watched).value_or("");
  EXPECT_NE(seen.find("SAMPLES"), std::string::npos) << seen;
  // The watcher did see the program's children.
  EXPECT_NE(seen.find("codex mcp"), std::string::npos) << seen;

  // Every file the program wrote under the home folder, as nobody, and the
  // pages of the work folder.
  std::vector<std::string> args = {"-u", "nobody", "--", "perl", reader, "read", home().string()};
  std::set<std::string> pages = {"/.gemini/settings.json", "/.qwen/settings.json",     "/opencode.json",
                                 "/openclaw.json",         "/.codex/config.toml",      "/.claude.json",
                                 "/.claude/settings.json", "/%2egemini/settings.json", "/x/../.gemini/settings.json",
                                 "/./opencode.json"};
  for (const auto& e : fs::recursive_directory_iterator(work()))
    if (e.is_regular_file()) pages.insert("/" + fs::relative(e.path(), work()).string());
  for (const auto& p : pages) args.push_back("http://127.0.0.1:6868" + p);
  // Folders opened to others: whatever a folder's mode, a file holding a
  // secret is its owner's alone.
  for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    // The stand-ins' own records are the test's, not the program's.
    if (it->path() == stubs) {
      it.disable_recursion_pending();
      continue;
    }
    fs::permissions(it->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  auto [ran, read] = RunTool("runuser", args, {}, home() / "read.out", home().string(), 60);
  ASSERT_TRUE(ran) << read;
  // It reached the agents' files and the pages.
  EXPECT_NE(read.find((home() / ".claude.json").string() + "\n"), std::string::npos) << read;
  EXPECT_NE(read.find("URL http://127.0.0.1:6868/.gemini/settings.json "), std::string::npos) << read;

  const std::map<std::string, std::string> secrets = {{mcp_token(), "the MCP token"},
                                                      {url_key, "a URL's key"},
                                                      {header_key, "a header"},
                                                      {env_key, "a command's environment"}};
  std::map<std::string, std::set<std::string>> found;  // where -> what
  const std::string all = seen + read;
  for (const auto& [secret, what] : secrets)
    for (size_t at = all.find(secret); at != std::string::npos; at = all.find(secret, at + 1))
      found[SourceOf(all, at)].insert(what);
  for (const auto& [where, what] : found)
    ADD_FAILURE() << "another user read " << ::testing::PrintToString(what) << " in " << where;
}

// The real Qwen Code, started by its user at a prompt with the common
// umask in the session's folder and by the program's own turn, rewrites
// nothing that holds the token where another user could read it: the
// program wrote the settings version Qwen Code won't migrate, and puts the
// modes back after each run of its own.
TEST_F(AgentCLITest, QwenLeavesTheTokenPrivate) {
  if (::geteuid() != 0 || !cmdutil::LookPath("runuser")) {
    VELK_SKIP_OR_FAIL_IN_CI("needs root and runuser to act as another user");
  }
  const CLI cli = QwenCLI();
  KeyedServer server;
  const mode_t old_umask = ::umask(022);
  const bool ready = Ready(cli, server);
  if (!ready) ::umask(old_umask);
  if (!ready) return;
  // Debian's home folder: others may enter it.
  fs::permissions(home(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  Session("qwen", {"docs_http"});

  // Every file under the home folder that holds the token, with what's
  // wrong with it: a mode others may read, or another user reading it.
  auto exposed = [&](const std::string& after) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home(), fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file() || utils::ReadFile(e.path()).value_or("").find(mcp_token()) == std::string::npos)
        continue;
      const auto perms = fs::status(e.path()).permissions();
      if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
        out.push_back(after + ": " + e.path().string() + " has mode " +
                      std::to_string(static_cast<unsigned>(perms) & 0777));
      auto [read, text] =
          RunTool("runuser", {"-u", "nobody", "--", "cat", e.path().string()}, {}, home() / "nobody.out", "/", 30);
      if (read) out.push_back(after + ": nobody read " + e.path().string());
    }
    return out;
  };
  std::vector<std::string> found;
  auto [ok, output] = RunTool(cli.Bin(), {"mcp", "list"}, CLIEnv(), home() / "qwen.out", work().string(), 90);
  EXPECT_TRUE(ok) << output;
  for (auto& f : exposed("qwen mcp list")) found.push_back(f);

  // A turn of the program's: Qwen Code starts and fails offline.
  ASSERT_TRUE(utils::WriteFile(home() / ".qwen" / "oauth_creds.json",
                               R"({"access_token": "x", "refresh_token": "y", "expiry_date": 1})", 0600));
  PostJson("/api/v1/flowai/ChatCLI", {{"provider", "qwen"}, {"userMessage", "hello"}, {"timeoutSec", 60}});
  for (auto& f : exposed("the program's turn")) found.push_back(f);
  const Json listed = PostJson("/api/v1/flowai/ListMCPServers", {{"provider", "qwen"}});
  EXPECT_EQ(listed["success"], true) << listed;
  for (auto& f : exposed("the next listing")) found.push_back(f);
  ::umask(old_umask);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_EQ(utils::ReadFile(home() / ".qwen/settings.json").value_or("").find("\"$version\": 4") != std::string::npos,
            true);
}

// Where the user moved Codex's and Claude Code's folders, the program
// writes its entries there, and each command line lists them.
TEST_F(AgentCLITest, EntriesFollowTheCommandLinesFolderVariables) {
  const fs::path codex_home = home() / "codex-elsewhere", claude_dir = home() / "claude-elsewhere";
  fs::create_directories(codex_home);
  fs::create_directories(claude_dir);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", claude_dir.c_str(), 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("CODEX_HOME");
      ::unsetenv("CLAUDE_CONFIG_DIR");
    }
  } unset;
  KeyedServer server;
  std::string why;
  const CLI codex = CodexCLI(), claude = ClaudeCLI();
  if (!testsupport::RunNpmInstaller(VELK_NPM_INSTALLER, {codex.manifest, codex.dir, "node_modules/.bin/codex"}, &why) ||
      !testsupport::RunNpmInstaller(VELK_NPM_INSTALLER, {claude.manifest, claude.dir, "node_modules/.bin/claude"},
                                    &why) ||
      !server.Start(home(), kKey, &why))
    VELK_SKIP_OR_FAIL_IN_CI(why);
  OnPath({codex, claude});
  Start();
  Register("docs_http", "http", server.URL("/mcp"), {{"X-Api-Key", kKey}});
  std::vector<std::string> env = CLIEnv();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("CODEX_HOME="); });
  env.push_back("CODEX_HOME=" + codex_home.string());
  env.push_back("CLAUDE_CONFIG_DIR=" + claude_dir.string());

  const std::vector<std::string> names = Session("claude", {"docs_http"});
  auto [claude_ok, claude_out] =
      RunTool(claude.Bin(), {"mcp", "list"}, env, home() / "claude.out", work().string(), 90);
  EXPECT_TRUE(claude_ok) << claude_out;
  EXPECT_EQ(ConnectedIn(claude_out, names), std::set<std::string>(names.begin(), names.end())) << claude_out;
  EXPECT_FALSE(fs::exists(home() / ".claude.json"));

  Session("codex", {"docs_http"});
  const Json listed = PostJson("/api/v1/flowai/ListMCPServers", {{"provider", "codex"}});
  std::set<std::string> listed_names;
  for (const auto& s : listed.value("data", Json::array())) listed_names.insert(s.value("name", ""));
  for (const auto& n : names) EXPECT_TRUE(listed_names.contains(n)) << n << " " << listed;
  auto [codex_ok, codex_out] = RunTool(codex.Bin(), {"mcp", "list"}, env, home() / "codex.out", work().string(), 60);
  EXPECT_TRUE(codex_ok) << codex_out;
  for (const auto& n : names) EXPECT_NE(codex_out.find(n), std::string::npos) << n << "\n" << codex_out;
  EXPECT_FALSE(fs::exists(home() / ".codex" / "config.toml"));
}

}  // namespace
}  // namespace integration
