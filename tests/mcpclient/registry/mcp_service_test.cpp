// The registry of external MCP servers: its rows, the test on save, cached
// clients and tool calls against a small probe server over standard
// streams and the MCP reference server over all three transports.
#include "support/required_tool.h"
#include "mcpclient/registry/mcp_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/secrets/sealed_json.h"
#include "core/secrets/secret_mask.h"
#include "mcpclient/mcp_test_support.h"

namespace {

using namespace std::chrono_literals;
using utils::Json;

std::string ProbeScript() { return VELK_TEST_DATA "/ai/probe_mcp_server.js"; }

config::MCPConfig Stdio(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        bool enabled = true) {
  config::MCPConfig c;
  c.name = "probe";
  c.type = "stdio";
  c.command = "node";
  c.args = std::move(args);
  if (!env.empty()) c.env = std::move(env);
  c.enabled = enabled;
  return c;
}

class MCPServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    opts.config_dir = home_.AppDir();
    opts.connect_limit = 10s;
  }
  mcpclient::MCPService& Registry() {
    if (!registry) registry = std::make_unique<mcpclient::MCPService>(opts);
    return *registry;
  }
  db::MCPServer Row(const std::string& key) {
    auto rows = db::GetAllMCPServers();
    EXPECT_TRUE(rows);
    for (const auto& r : *rows)
      if (r.key == key) return r;
    ADD_FAILURE() << "no row " << key;
    return {};
  }
  Json Probe(const std::string& key) {
    auto text = Registry().CallTool(mcpclient::Context::Background().WithTimeout(10s), key, "probe", Json{{"x", "1"}});
    EXPECT_TRUE(text) << text.error().What();
    return text ? Json::parse(*text) : Json();
  }
  void RequireNode() {
    if (!agentstest::HaveNode()) VELK_SKIP_OR_FAIL_IN_CI("node is not installed");
  }

  mcpclient::MCPServiceOptions opts;
  std::unique_ptr<mcpclient::MCPService> registry;
};

TEST_F(MCPServiceTest, WritesAndReads) {
  auto& r = Registry();
  EXPECT_EQ(r.AddMCPServer("", Stdio({})).error().What(), "key is required");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mcp_servers"), "0");

  // Disabled: stored as given, and never started (the command doesn't exist).
  config::MCPConfig off = Stdio({}, {{"TOKEN", "s3cret"}}, false);
  off.command = "/nonexistent/server";
  ASSERT_TRUE(r.AddMCPServer("off", off));
  EXPECT_EQ(Row("off").tools, "[]");
  EXPECT_FALSE(Row("off").enabled);
  // Headers and environment are sealed at rest and masked when read.
  EXPECT_EQ(Row("off").env.find("s3cret"), std::string::npos);
  EXPECT_EQ((*r.GetMCPConfig().value()["off"].env)["TOKEN"], secrets::kSecretMask);
  auto all = r.GetAllMCPServers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*(*all)[0].env)["TOKEN"], secrets::kSecretMask);
  EXPECT_EQ((*all)[0].tools, Json::array());

  // Saving in bulk tests nothing, names nameless entries by their key and
  // stores no tools.
  config::MCPConfig bulk = Stdio({}, {}, true);
  bulk.name = "";
  bulk.command = "/nonexistent/server";
  ASSERT_TRUE(r.SaveMCPConfig({{"bulk", bulk}}));
  EXPECT_EQ(Row("bulk").name, "bulk");
  EXPECT_TRUE(Row("bulk").enabled);
  all = r.GetAllMCPServers();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[1].tools.is_null());

  // An unreachable enabled entry stays, disabled, without tools.
  config::MCPConfig far;
  far.type = "sse";
  far.url = "http://127.0.0.1:1/sse";
  far.enabled = true;
  auto failed = r.AddMCPServer("far", far);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What().rfind("failed to connect and fetch tools: ", 0), 0u) << failed.error().What();
  EXPECT_FALSE(Row("far").enabled);
  EXPECT_EQ(Row("far").tools, "[]");

  ASSERT_TRUE(r.DeleteMCPServer("far"));
  ASSERT_TRUE(r.DeleteMCPServer("never-there"));
  EXPECT_FALSE(r.GetMCPConfig().value().contains("far"));

  // A bulk save tries every entry, then names those that failed.
  Exec("DROP TABLE mcp_servers");
  auto broken = r.SaveMCPConfig({{"x", bulk}, {"y", bulk}});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().What().find("x ("), std::string::npos) << broken.error().What();
  EXPECT_NE(broken.error().What().find("y ("), std::string::npos) << broken.error().What();
  // Entries that can't be read are an error, not an empty registry.
  auto unread = r.GetMCPConfig();
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().What().find("mcp_servers"), std::string::npos) << unread.error().What();
}

TEST_F(MCPServiceTest, ARowStoredInClearIsSealedWhenRead) {
  auto& r = Registry();
  Exec(
      "INSERT INTO mcp_servers (key, name, type, command, url, args, env, tools, enabled, created_at, updated_at) "
      "VALUES ('plain', 'Plain', 'sse', '', 'http://127.0.0.1:1/sse', 'null', '{\"X-Token\":\"s3cret\"}', '[]', 0, "
      "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  EXPECT_EQ((*r.GetMCPConfig().value()["plain"].env)["X-Token"], secrets::kSecretMask);
  const std::string sealed = Row("plain").env;
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos) << sealed;
  EXPECT_EQ(secrets::OpenSealedJson(sealed).value_or(nullptr), Json({{"X-Token", "s3cret"}}));
  // Once sealed it stays as it is.
  ASSERT_TRUE(r.GetAllMCPServers());
  EXPECT_EQ(Row("plain").env, sealed);
}

TEST_F(MCPServiceTest, UnknownAndDisabledEntriesAreRefused) {
  auto& r = Registry();
  ASSERT_TRUE(r.AddMCPServer("off", Stdio({}, {}, false)));
  auto ctx = mcpclient::Context::Background();
  EXPECT_EQ(r.GetTools(ctx, "nope").error().What(), "MCP server 'nope' not found in config");
  EXPECT_EQ(r.GetTools(ctx, "off").error().What(), "MCP server 'off' is disabled");
  EXPECT_EQ(r.CallTool(ctx, "off", "probe", Json::object()).error().What(), "MCP server 'off' is disabled");
}

TEST_F(MCPServiceTest, LocalProgramGetsItsArgumentsAndEnvironment) {
  RequireNode();
  auto& r = Registry();
  ::setenv("PROBE_VAR", "inherited", 1);
  ASSERT_TRUE(r.AddMCPServer("p", Stdio({ProbeScript(), "", "two"}, {{"PROBE_VAR", "mine"}})));
  ::unsetenv("PROBE_VAR");

  // The test on save recorded the tools, schemas cut to what callers keep.
  EXPECT_TRUE(Row("p").enabled);
  Json tools = Json::parse(Row("p").tools);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0], Json::parse(R"({"name":"probe","description":"what the server was started with",
      "inputSchema":{"type":"object","properties":{"x":{"type":"string"}},"required":["x"]}})"));

  Json seen = Probe("p");
  EXPECT_EQ(seen["args"], Json::array({"two"}));
  EXPECT_EQ(seen["probe"], "mine");

  // A row written before sealing is read as it stands.
  Exec(
      "INSERT INTO mcp_servers (key, name, type, command, url, args, env, tools, enabled, created_at, updated_at) "
      "VALUES ('legacy', 'Legacy', 'stdio', 'node', '', '[\"" +
      ProbeScript() +
      "\"]', '{\"PROBE_VAR\":\"plain\"}', '[]', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  EXPECT_EQ(Probe("legacy")["probe"], "plain");
  EXPECT_EQ((*r.GetMCPConfig().value()["legacy"].env)["PROBE_VAR"], secrets::kSecretMask);

  // The mask sent back keeps the stored value only for the same command
  // and arguments: new arguments could hand it to another script.
  auto moved = r.UpdateMCPServer("p", Stdio({ProbeScript(), "three"}, {{"PROBE_VAR", secrets::kSecretMask}}));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().What().find(secrets::kMaskMovedError), std::string::npos) << moved.error().What();
  // A changed entry gets a new process at once, and the old one ends.
  ASSERT_TRUE(r.UpdateMCPServer("p", Stdio({ProbeScript(), "three"}, {{"PROBE_VAR", "again"}})));
  ASSERT_TRUE(r.UpdateMCPServer("p", Stdio({ProbeScript(), "three"}, {{"PROBE_VAR", secrets::kSecretMask}})));
  Json after = Probe("p");
  EXPECT_EQ(after["args"], Json::array({"three"}));
  EXPECT_EQ(after["probe"], "again");
  EXPECT_NE(after["pid"], seen["pid"]);
  const pid_t old_pid = seen["pid"].get<int>();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(old_pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the old server still runs";
  // The same cached client serves later calls.
  EXPECT_EQ(Probe("p")["pid"], after["pid"]);
  // A row another writer changed is noticed as well.
  db::MCPServer row = Row("p");
  row.args = "[\"" + ProbeScript() + "\",\"four\"]";
  ASSERT_TRUE(db::SaveMCPServer(row));
  EXPECT_EQ(Probe("p")["args"], Json::array({"four"}));

  config::MCPConfig disabled = Stdio({ProbeScript(), "four"}, {{"PROBE_VAR", secrets::kSecretMask}});
  disabled.enabled = false;
  ASSERT_TRUE(r.UpdateMCPServer("p", disabled));
  EXPECT_EQ(r.GetTools(mcpclient::Context::Background(), "p").error().What(), "MCP server 'p' is disabled");
}

TEST_F(MCPServiceTest, ToolResultsAndFailures) {
  RequireNode();
  auto& r = Registry();
  ASSERT_TRUE(r.SaveMCPConfig({{"p", Stdio({ProbeScript()})}}));
  auto ctx = mcpclient::Context::Background().WithTimeout(10s);
  struct Case {
    std::string tool, text, error;
  } cases[] = {
      {"texts", "ab", ""},
      {"fail_quiet", "", "tool execution error: unknown error"},
      {"fail_loud", "", "tool execution error: bad input"},
      {"missing", "", "tool execution failed: tools/call: unknown tool missing"},
      {"die", "", "tool execution failed: "},
  };
  for (const auto& c : cases) {
    auto out = r.CallTool(ctx, "p", c.tool, Json::object());
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.tool << ": " << out.error().What();
      EXPECT_EQ(*out, c.text);
    } else {
      ASSERT_FALSE(out) << c.tool;
      EXPECT_EQ(out.error().What().substr(0, c.error.size()), c.error) << out.error().What();
    }
  }
  // The server died mid-call: the next use starts it again.
  auto tools = r.GetTools(ctx, "p");
  ASSERT_TRUE(tools) << tools.error().What();
  EXPECT_EQ(tools->size(), 6u);

  // A call that outlives its limit fails naming it; the server stays usable.
  auto started = std::chrono::steady_clock::now();
  auto hung = r.CallTool("p", "hang", Json::object(), 300ms);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().What().find("context deadline exceeded"), std::string::npos) << hung.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // The port the AI steps use answers the text as a JSON string.
  auto value = r.CallTool("p", "texts", Json::object());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Json("ab"));
}

TEST_F(MCPServiceTest, SilentServerHoldsUpOnlyItsOwnCallers) {
  RequireNode();
  // Room for node to start on a busy machine: two cores shared with other
  // suites have taken more than 8 s. The silent server costs this much.
  opts.connect_limit = 12s;
  auto& r = Registry();
  ASSERT_TRUE(r.SaveMCPConfig({{"silent", Stdio({ProbeScript(), "--silent"})}, {"p", Stdio({ProbeScript()})}}));

  std::optional<utils::Result<std::vector<finisher::MCPTool>>> silent;
  auto started = std::chrono::steady_clock::now();
  std::thread t([&] { silent = r.GetTools(mcpclient::Context::Background(), "silent"); });
  std::this_thread::sleep_for(200ms);
  auto other = r.GetTools(mcpclient::Context::Background(), "p");
  auto other_took = std::chrono::steady_clock::now() - started;
  t.join();
  auto silent_took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(other) << other.error().What();
  EXPECT_LT(other_took, opts.connect_limit - 200ms) << "it waited for the silent server";
  ASSERT_FALSE(*silent);
  EXPECT_EQ(silent->error().What().rfind("failed to initialize MCP client 'silent': ", 0), 0u)
      << silent->error().What();
  EXPECT_LT(silent_took, opts.connect_limit + 5s);

  // A caller with a long limit of its own (a tool call of an AI step, 600 s;
  // a route's 20 s) still connects within the connection limit.
  for (auto call : std::vector<std::function<bool()>>{
           [&] { return !r.CallTool("silent", "probe", Json::object()); },
           [&] { return !r.CallTool("silent", "probe", Json::object(), 20s); },
       }) {
    auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(call());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, opts.connect_limit + 5s);
  }
}

TEST_F(MCPServiceTest, ToolCallsUseDecodedRowsUntilTheStoredRowsChange) {
  RequireNode();
  auto& r = Registry();
  ASSERT_TRUE(r.SaveMCPConfig({{"p", Stdio({ProbeScript()}, {{"TOKEN", "t"}})}}));
  auto ctx = mcpclient::Context::Background().WithTimeout(10s);
  ASSERT_TRUE(r.CallTool(ctx, "p", "texts", Json::object()));
  // Not read again for each call: a change outside the store goes unseen...
  Exec("UPDATE mcp_servers SET enabled = 0 WHERE key = 'p'");
  EXPECT_TRUE(r.CallTool(ctx, "p", "texts", Json::object()));
  // ...while every write through the store is seen at once, also one that
  // doesn't come through the registry (a download from the cloud).
  db::MCPServer row = Row("p");
  row.enabled = false;
  ASSERT_TRUE(db::SaveMCPServer(row));
  auto disabled = r.CallTool(ctx, "p", "texts", Json::object());
  ASSERT_FALSE(disabled);
  EXPECT_NE(disabled.error().What().find("disabled"), std::string::npos) << disabled.error().What();
  ASSERT_TRUE(db::DeleteMCPServer("p"));
  auto gone = r.CallTool(ctx, "p", "texts", Json::object());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(utils::ErrorKind::kNotExist)) << gone.error().What();
}

TEST_F(MCPServiceTest, ConnectionLogStaysInTheConfigFolderWithoutSecrets) {
  auto& r = Registry();
  config::MCPConfig remote;
  remote.type = "sse";
  remote.url = "http://user:pw@127.0.0.1:1/sse?token=abc";
  remote.enabled = true;
  ASSERT_TRUE(r.SaveMCPConfig({{"remote", remote}}));
  EXPECT_FALSE(r.GetTools(mcpclient::Context::Background(), "remote"));

  auto log = home_.AppDir() / "mcp_debug.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("Starting MCP SSE client 'remote' with URL: http://127.0.0.1:1/sse\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("Failed to start MCP client 'remote'"), std::string::npos);
  EXPECT_EQ(text.str().find("pw"), std::string::npos);
  EXPECT_EQ(text.str().find("abc"), std::string::npos);

  // A link planted in its place is not followed.
  std::filesystem::remove(log);
  auto target = home_.path() / "elsewhere";
  std::filesystem::create_symlink(target, log);
  EXPECT_FALSE(r.GetTools(mcpclient::Context::Background(), "remote"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(MCPServiceTest, DefaultServersReplaceEntriesPointingAtTheBuiltInServer) {
  opts.registration_delay = 10ms;
  opts.retry_unit = 5ms;
  opts.connect_limit = 2s;
  auto& r = Registry();
  config::MCPConfig mine;
  mine.type = "sse";
  mine.url = "http://localhost:6869/sse/task";
  // The name earlier versions wrote counts as ours under any key; the
  // literal address under a key of the user's, or another port, stays theirs.
  config::MCPConfig literal = mine;
  literal.url = "http://127.0.0.1:6869/sse/task";
  config::MCPConfig other = mine;
  other.url = "http://127.0.0.1:7869/sse/task";
  ASSERT_TRUE(r.SaveMCPConfig({{"mine", mine}, {"literal", literal}, {"other", other}}));

  // Nothing listens on the port: every default ends up stored, disabled.
  const std::string port = std::to_string(agentstest::FreePort());
  r.EnsureDefaultMCPServers(port, "t0k");
  EXPECT_FALSE(r.GetMCPConfig().value().contains("mine"));
  EXPECT_TRUE(r.GetMCPConfig().value().contains("literal"));
  EXPECT_TRUE(r.GetMCPConfig().value().contains("other"));
  // Each entry is stored before each test, and again, disabled, after it,
  // so five disabled entries are the end only once they stay so for longer
  // than the waits between attempts (at most 20 ms here).
  auto failed = [&] {
    int n = 0;
    const auto stored = r.GetMCPConfig().value();
    for (const auto& [key, c] : stored) n += key.starts_with("velk_rpa_") && !c.enabled;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < deadline;) {
    if (failed() != 5) since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - since > 250ms) break;
    std::this_thread::sleep_for(10ms);
  }
  auto all = r.GetMCPConfig().value();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all["velk_rpa_task"].name, "VELK RPA Task");
  EXPECT_EQ(all["velk_rpa_task"].url, "http://127.0.0.1:" + port + "/sse/task");
  EXPECT_EQ(all["velk_rpa_workflow_debug"].url, "http://127.0.0.1:" + port + "/sse/workflow_debug");
  EXPECT_FALSE(all["velk_rpa_notification"].enabled);
  EXPECT_EQ(all["velk_rpa_notification"].tools, "[]");
  // Each shows the MCP token, kept sealed like every header value.
  for (const auto& [key, c] : all) {
    if (!key.starts_with("velk_rpa_")) continue;
    EXPECT_EQ(Row(key).env.find("t0k"), std::string::npos) << key;
    auto env = secrets::OpenSealedJson(Row(key).env);
    ASSERT_TRUE(env) << key;
    EXPECT_EQ(*env, (Json{{"Authorization", "Bearer t0k"}})) << key;
  }
}

enum class Kind { kStdio, kSSE, kHTTP };

class ReferenceServerRegistryTest : public MCPServiceTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(ReferenceServerRegistryTest, SavesListsAndCalls) {
  std::string why;
  auto entry = agentstest::ReferenceServer(&why);
  if (!entry) VELK_SKIP_OR_FAIL_IN_CI(why);
  std::unique_ptr<agentstest::ServerProcess> server;
  config::MCPConfig c;
  c.enabled = true;
  switch (GetParam()) {
    case Kind::kStdio:
      c = Stdio({*entry, "stdio"});
      break;
    case Kind::kSSE:
      server = std::make_unique<agentstest::ServerProcess>(*entry, "sse");
      ASSERT_TRUE(server->WaitReady(30));
      c.type = "sse";
      c.url = "http://localhost:" + std::to_string(server->port()) + "/sse";
      c.env = std::map<std::string, std::string>{{"X-Extra", "header value"}};
      break;
    case Kind::kHTTP:
      server = std::make_unique<agentstest::ServerProcess>(*entry, "streamableHttp");
      ASSERT_TRUE(server->WaitReady(30));
      c.type = "http";
      c.url = "http://localhost:" + std::to_string(server->port()) + "/mcp";
      break;
  }
  opts.connect_limit = 30s;
  auto& r = Registry();
  auto added = r.AddMCPServer("ref", c);
  ASSERT_TRUE(added) << added.error().What();
  Json stored = Json::parse(Row("ref").tools);
  bool echo = false;
  for (const auto& t : stored) {
    for (const auto& [k, v] : t["inputSchema"].items())
      EXPECT_TRUE(k == "type" || k == "properties" || k == "required" || k == "$defs") << t["name"] << ": " << k;
    echo = echo || t["name"] == "echo";
  }
  EXPECT_TRUE(echo) << stored.dump();

  auto ctx = mcpclient::Context::Background().WithTimeout(30s);
  auto tools = r.GetTools(ctx, "ref");
  ASSERT_TRUE(tools) << tools.error().What();
  EXPECT_EQ(tools->size(), stored.size());
  auto said = r.CallTool(ctx, "ref", "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(said) << said.error().What();
  EXPECT_EQ(*said, "Echo: hi");
}

INSTANTIATE_TEST_SUITE_P(Transports, ReferenceServerRegistryTest,
                         ::testing::Values(Kind::kStdio, Kind::kSSE, Kind::kHTTP), [](const auto& info) {
                           switch (info.param) {
                             case Kind::kStdio:
                               return std::string("Stdio");
                             case Kind::kSSE:
                               return std::string("SSE");
                             default:
                               return std::string("StreamableHTTP");
                           }
                         });

}  // namespace
