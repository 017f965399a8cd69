// What the tests that run the agent command lines' real releases share:
// the pinned releases, a user's own MCP server, a model stub speaking the
// Responses API as Codex calls it, and the program started with the
// command lines on its PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "integration/program_fixture.h"
#include "support/eventually.h"
#include "support/fake_chat_server.h"
#include "support/npm_install.h"
#include "support/required_tool.h"
#include "utils/cmdutil/command.h"
#include "utils/fs.h"

extern char** environ;

namespace integration {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using utils::Json;

inline const std::vector<std::string> kBuiltIn = {"velk_rpa_task", "velk_rpa_task_debug", "velk_rpa_workflow",
                                                  "velk_rpa_workflow_debug", "velk_rpa_notification"};

// An agent command line from npm, installed once into the build tree.
struct CLI {
  std::string name;      // the command, and the program's provider name
  std::string manifest;  // the folder of its package.json and lock
  std::string dir;       // where it is installed
  std::string Bin() const { return dir + "/node_modules/.bin/" + name; }
};

// One whose manifest lies in tests/integration/<name>.
inline CLI Pinned(const std::string& name, const std::string& dir) {
  return {name, (fs::path(VELK_TEST_SOURCE_DIR) / "integration" / name).string(), dir};
}
inline CLI ClaudeCLI() { return Pinned("claude", VELK_CLAUDE_DIR); }
inline CLI CodexCLI() { return {"codex", VELK_CODEX_CLI_MANIFEST, VELK_CODEX_CLI_DIR}; }
inline CLI GeminiCLI() { return Pinned("gemini", VELK_GEMINI_CLI_DIR); }
inline CLI QwenCLI() { return Pinned("qwen", VELK_QWEN_CLI_DIR); }
inline CLI OpenCodeCLI() { return Pinned("opencode", VELK_OPENCODE_CLI_DIR); }

// A child of the test, ended with it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  ~Child() { Stop(); }
  bool Start(cmdutil::Command c, std::string* why) {
    auto p = cmdutil::Start(c);
    if (!p) {
      *why = p.error().What();
      return false;
    }
    proc_ = *p;
    return true;
  }
  void Stop() {
    if (proc_.pid() <= 0) return;
    ::kill(-proc_.pid(), SIGTERM);
    (void)proc_.Wait();
    proc_ = cmdutil::Process();
  }
  cmdutil::Process& proc() { return proc_; }

 private:
  cmdutil::Process proc_;
};

inline std::vector<std::string> OurEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// An outside MCP server as a user adds it to the registry: SSE and
// streamable HTTP, answering only requests with its key as a header.
class KeyedServer {
 public:
  // Installs the SDK and starts the server; false with `why` when either
  // can't be had.
  bool Start(const fs::path& folder, const std::string& key, std::string* why) {
    const std::string sdk = VELK_MCP_SDK_DIR;
    if (!testsupport::RunNpmInstaller(VELK_MCP_SDK_INSTALLER, {sdk}, why)) return false;
    const fs::path out = folder / "keyed_server.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cmdutil::Command c;
    c.path = "node";
    c.args = {std::string(VELK_TEST_SOURCE_DIR) + "/integration/node/keyed_mcp_server.mjs"};
    c.env = OurEnv({"SDK_DIR=" + sdk + "/node_modules/@modelcontextprotocol/sdk", "API_KEY=" + key});
    c.stdout_fd = c.stderr_fd = fd;
    const bool started = child_.Start(c, why);
    ::close(fd);
    if (!started) return false;
    const bool up = testsupport::Eventually(
        [&] {
          std::smatch m;
          const std::string text = utils::ReadFile(out).value_or("");
          if (!std::regex_search(text, m, std::regex("listening (\\d+)"))) return false;
          port_ = std::stoi(m[1]);
          return true;
        },
        15s);
    if (!up) *why = "the MCP server did not start: " + utils::ReadFile(out).value_or("");
    return up;
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  Child child_;
  int port_ = 0;
};

// A model on loopback speaking the Responses API, as Codex calls it: the
// first turn asks for one call of a tool (the built-in task_get unless
// told), the next ends.
class ModelStub {
 public:
  ModelStub(std::string server = "velk_rpa_task", std::string tool = "task_get",
            Json arguments = Json{{"task_id", "t-cli"}})
      : server_name_(std::move(server)),
        tool_(std::move(tool)),
        arguments_(std::move(arguments)),
        server_([this](const testsupport::FakeChatRequest& req) { return Answer(req); }) {}
  bool ok() const { return server_.ok(); }
  std::string BaseURL() const { return server_.BaseURL(); }
  // The user's provider entry for Codex, as TOML.
  std::string ProviderTOML() const {
    return "{ name = \"stub\", base_url = \"" + BaseURL() + "\", wire_api = \"responses\" }";
  }
  // A user's whole Codex configuration that uses this model, with Codex's
  // calls out (updates, analytics, plugin lists) off.
  std::string CodexConfig() const {
    return "model_provider = \"velk_stub\"\nmodel = \"stub-model\"\n"
           "check_for_update_on_startup = false\n\n"
           "[analytics]\nenabled = false\n\n"
           "[features]\nplugins = false\nremote_plugin = false\n\n"
           "[model_providers.velk_stub]\n"
           "name = \"stub\"\nbase_url = \"" +
           BaseURL() + "\"\nwire_api = \"responses\"\n";
  }
  // The tools of each MCP entry that Codex's first request offered.
  std::map<std::string, std::set<std::string>> Offered() {
    std::map<std::string, std::set<std::string>> out;
    auto calls = Calls();
    if (calls.empty()) return out;
    for (const auto& ns : calls[0].json.value("tools", Json::array())) {
      const std::string name = ns.value("name", "");
      if (!name.starts_with("mcp__")) continue;
      for (const auto& t : ns.value("tools", Json::array())) out[name.substr(5)].insert(t.value("name", ""));
    }
    return out;
  }
  // The tool results Codex sent back.
  std::string ToolResults() {
    std::string out;
    for (const auto& call : Calls())
      for (const auto& item : call.json.value("input", Json::array()))
        if (item.value("type", "") == "function_call_output") out += item.dump();
    return out;
  }

 private:
  std::vector<testsupport::FakeChatRequest> Calls() {
    std::vector<testsupport::FakeChatRequest> out;
    for (auto& r : server_.Requests())
      if (r.path == "/v1/responses") out.push_back(std::move(r));
    return out;
  }
  testsupport::FakeChatReply Answer(const testsupport::FakeChatRequest& req) const {
    testsupport::FakeChatReply r;
    if (req.path != "/v1/responses") {
      r.status = 404;
      return r;
    }
    bool answered = false;
    for (const auto& item : req.json.value("input", Json::array()))
      answered = answered || item.value("type", "") == "function_call_output";
    const Json item = answered ? Json{{"type", "message"},
                                      {"role", "assistant"},
                                      {"id", "m1"},
                                      {"content", Json::array({{{"type", "output_text"}, {"text", "done"}}})}}
                               : Json{{"type", "function_call"},
                                      {"call_id", "c1"},
                                      {"namespace", "mcp__" + server_name_},
                                      {"name", tool_},
                                      {"arguments", arguments_.dump()}};
    const Json usage = {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}};
    for (const Json& ev : {Json{{"type", "response.created"}, {"response", {{"id", "r1"}}}},
                           Json{{"type", "response.output_item.done"}, {"item", item}},
                           Json{{"type", "response.completed"}, {"response", {{"id", "r1"}, {"usage", usage}}}}})
      r.events.push_back(ev.dump());
    return r;
  }

  const std::string server_name_, tool_;
  const Json arguments_;
  testsupport::FakeChatServer server_;
};

class AgentCLITest : public ProgramTest {
 protected:
  void TearDown() override {
    ProgramTest::TearDown();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STUB_DIR");
  }

  fs::path home() const { return cfg().parent_path(); }
  fs::path work() const { return cfg() / "work"; }

  // The real command lines first on the program's PATH, as a user has them.
  void OnPath(const std::vector<CLI>& clis) {
    const fs::path bin = home() / "bin";
    fs::create_directories(bin);
    for (const auto& cli : clis) fs::create_symlink(cli.Bin(), bin / cli.name);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }

  // Stores the registry server `key` of `type` at `url` with `headers`.
  void Register(const std::string& key, const std::string& type, const std::string& url, const Json& headers) {
    Json entry = {{"key", key}, {"name", key}, {"type", type}, {"url", url}, {"env", headers}, {"enabled", false}};
    ASSERT_EQ(PostJson("/api/v1/mcp/AddMCPServer", entry)["success"], true) << key;
  }

  // A session of `provider` as the UI starts one: its first listing writes
  // the built-in entries, then each registry server is added to it. The
  // names of the entries the program took; what it refused, with why.
  std::vector<std::string> Session(const std::string& provider, const std::vector<std::string>& servers,
                                   std::map<std::string, std::string>* refused = nullptr) {
    EXPECT_EQ(PostJson("/api/v1/flowai/EnsureSession", {{"provider", provider}})["success"], true) << ProgramLog();
    const Json listed = PostJson("/api/v1/flowai/ListMCPServers", {{"provider", provider}});
    EXPECT_EQ(listed["success"], true) << listed;
    std::vector<std::string> names = kBuiltIn;
    for (const auto& key : servers) {
      const Json added = PostJson("/api/v1/flowai/AddMCPToSession", {{"provider", provider}, {"key", key}});
      if (added["success"] == true) {
        names.push_back(key);
      } else if (refused) {
        (*refused)[key] = added.dump();
      } else {
        ADD_FAILURE() << provider << " refused " << key << ": " << added;
      }
    }
    return names;
  }

  // The command line's own folders inside the test's home, and its calls
  // out (telemetry, updates, model lists) off. The configuration folder is
  // the program's own, as the command lines it starts inherit it.
  std::vector<std::string> CLIEnv() const {
    const std::string h = home().string();
    return {"HOME=" + h,
            "XDG_CONFIG_HOME=" + h,
            "XDG_DATA_HOME=" + h + "/.local/share",
            "XDG_CACHE_HOME=" + h + "/.cache",
            "XDG_STATE_HOME=" + h + "/.local/state",
            "NO_COLOR=1",
            "DISABLE_TELEMETRY=1",
            "DISABLE_AUTOUPDATER=1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "GEMINI_TELEMETRY_ENABLED=false",
            "OPENCODE_DISABLE_MODELS_FETCH=1",
            "OPENCODE_DISABLE_AUTOUPDATE=1",
            "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
            "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
            "CODEX_HOME=" + h + "/.codex"};
  }

  // The installed command line, the outside server with its two registry
  // entries, and the program with the command line on its PATH; false
  // when the test has ended (skipped or failed).
  bool Ready(const CLI& cli, KeyedServer& server) {
    std::string why;
    if (!testsupport::RunNpmInstaller(VELK_NPM_INSTALLER, {cli.manifest, cli.dir, "node_modules/.bin/" + cli.name},
                                      &why) ||
        !server.Start(home(), kKey, &why)) {
      [&] { VELK_SKIP_OR_FAIL_IN_CI(why); }();
      return false;
    }
    OnPath({cli});
    Start();
    Register("docs_sse", "sse", server.URL("/sse"), {{"X-Api-Key", kKey}});
    Register("docs_http", "http", server.URL("/mcp"), {{"X-Api-Key", kKey}});
    return !HasFatalFailure();
  }

  static constexpr const char* kKey = "Kx7-registry-key";

 private:
  std::string old_path_;
};

}  // namespace integration
