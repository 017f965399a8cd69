// A built-in MCP server on a free loopback port, with a real database in a
// temporary configuration folder, a private event bus, a debug coordinator
// and fakes for the task runner and the notification sender.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/task/task_storage_service.h"
#include "core/db/database.h"
#include "core/eventbus/bus.h"
#include "core/store/db_service.h"
#include "engine/task_runner.h"
#include "mcp/debug/debug_coordinator.h"
#include "mcp/server/builtin_mcp_server.h"
#include "mcp/tools/tool_groups.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/http_client.h"

namespace mcptest {

using testsupport::Eventually;

// Records runs and answers with a fixed run id or error.
class FakeRunner : public engine::TaskRunner {
 public:
  struct Run {
    std::string task_id;
    utils::Json state;
    bool debug = false;
  };
  utils::Result<utils::Json> GetTaskConfig(std::string_view) override { return utils::Json(); }
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const utils::Json& state,
                                              const engine::TaskRunOptions& options) override {
    std::lock_guard lock(mu);
    runs.push_back({std::string(task_id), state, options.debug});
    if (!fail.empty()) return utils::Fail(fail);
    return run_id;
  }
  utils::Result<void> StopTask(std::string_view, std::string_view) override { return {}; }

  std::mutex mu;
  std::vector<Run> runs;
  std::string run_id = "run-1";
  std::string fail;
};

class MCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetKeyFileForTesting();
    utils::InitKeyFile(home.AppDir());
    ASSERT_TRUE(utils::GetKey());
    ASSERT_TRUE(db::InitDB(home.AppDir() / "rpa.db"));
    mcp::DebugCoordinatorOptions co;
    co.config_dir = home.AppDir();
    coordinator = std::make_unique<mcp::DebugCoordinator>(co);
    storage = std::make_unique<browser::TaskStorageService>(dbService, &bus);
  }
  void TearDown() override {
    server.reset();
    coordinator.reset();
    utils::ResetKeyFileForTesting();
  }

  mcp::ToolGroupServices Services() {
    mcp::ToolGroupServices s;
    s.notification_sender = [this](const std::string& message, const std::string& subject) -> utils::Result<void> {
      std::lock_guard lock(mu);
      notifications.emplace_back(message, subject);
      if (!notifyFail.empty()) return utils::Fail(notifyFail);
      return {};
    };
    s.db_service = &dbService;
    s.debug_coordinator = coordinator.get();
    s.task_service = &runner;
    s.task_storage_service = storage.get();
    s.bus = &bus;
    return s;
  }
  // The program's groups made from `services`.
  mcp::BuiltinMCPServerDeps Deps(const mcp::ToolGroupServices& services) {
    mcp::BuiltinMCPServerDeps d;
    d.config_dir = home.AppDir();
    d.debug_coordinator = coordinator.get();
    d.groups = mcp::BuiltinToolGroups(services);
    d.log_to_stdout = false;
    return d;
  }
  // The task side's tools only: the workflow groups, whose listener would
  // see every event on the bus, get tools where a test gives them some.
  mcp::BuiltinMCPServerDeps Deps() { return WithoutWorkflowTools(Deps(Services())); }
  static mcp::BuiltinMCPServerDeps WithoutWorkflowTools(mcp::BuiltinMCPServerDeps deps) {
    for (auto& g : deps.groups)
      if (g.key.starts_with("workflow")) g.rows = nullptr;
    return deps;
  }
  static mcp::ToolGroup& Group(mcp::BuiltinMCPServerDeps& deps, const std::string& key) {
    auto it = std::find_if(deps.groups.begin(), deps.groups.end(), [&](const auto& g) { return g.key == key; });
    EXPECT_NE(it, deps.groups.end()) << key;
    return *it;
  }
  // A test's own tools ahead of the group's.
  static void PutAhead(mcp::ToolGroup& group, std::vector<mcp::ToolRow> ahead) {
    group.rows = [rows = group.rows, ahead = std::move(ahead)](const std::shared_ptr<mcp::MCPLog>& log) {
      auto all = ahead;
      if (rows) {
        auto own = rows(log);
        all.insert(all.end(), own.begin(), own.end());
      }
      return all;
    };
  }
  // Rows that ignore the log, for a test's own tools.
  static auto Rows(std::vector<mcp::ToolRow> rows) {
    return [rows = std::move(rows)](const std::shared_ptr<mcp::MCPLog>&) { return rows; };
  }

  void StartServer(mcp::BuiltinMCPServerDeps deps, mcp::BuiltinMCPServerOptions options = {}) {
    auto s = mcp::BuiltinMCPServer::New(std::move(deps), options);
    ASSERT_TRUE(s.has_value()) << s.error().What();
    server = std::move(*s);
    auto r = server->Start("127.0.0.1:0");
    ASSERT_TRUE(r.has_value()) << r.error().What();
  }
  void StartServer() { StartServer(Deps()); }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->Port()) + path; }

  // The MCP token's header, as every caller of the server sends it.
  std::pair<std::string, std::string> Auth() const { return {"Authorization", "Bearer " + server->Token()}; }

  // A request that shows the token (unless `headers` carry an Authorization
  // of their own).
  utils::HttpResponse Http(const std::string& method, const std::string& path, const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    bool has_auth = false;
    for (const auto& [k, v] : headers) has_auth = has_auth || k == "Authorization";
    if (!has_auth) headers.push_back(Auth());
    return RawHttp(method, path, body, std::move(headers));
  }
  // Exactly the headers given.
  utils::HttpResponse RawHttp(const std::string& method, const std::string& path, const std::string& body = "",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    utils::HttpRequest req;
    req.method = method;
    req.url = Url(path);
    req.body = body;
    req.headers = std::move(headers);
    req.use_env_proxy = false;
    req.timeout = std::chrono::seconds(40);
    auto r = utils::HttpDo(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().What());
    return r ? *r : utils::HttpResponse{};
  }

  // A JSON-RPC request to a registry path; the parsed answer.
  utils::Json Rpc(const std::string& path, const std::string& method, const utils::Json& params = nullptr) {
    utils::Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    auto res = Http("POST", path, utils::DumpJson(req), {{"Content-Type", "application/json"}});
    auto parsed = utils::ParseJson(res.body);
    EXPECT_TRUE(parsed.has_value()) << res.body;
    return parsed ? *parsed : utils::Json();
  }

  // tools/call through /http/<group>: the result object.
  utils::Json Call(const std::string& group, const std::string& tool, const utils::Json& args) {
    auto answer = Rpc("/http/" + group, "tools/call", {{"name", tool}, {"arguments", args}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.contains("result") ? answer["result"] : utils::Json();
  }
  static std::string Text(const utils::Json& result) {
    if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
    return result["content"][0].value("text", "");
  }
  static bool IsError(const utils::Json& result) { return result.is_object() && result.value("isError", false); }

  testsupport::ConfigHome home;
  eventbus::EventBus bus;
  store::DBService dbService;
  FakeRunner runner;
  std::unique_ptr<browser::TaskStorageService> storage;
  std::unique_ptr<mcp::DebugCoordinator> coordinator;
  std::unique_ptr<mcp::BuiltinMCPServer> server;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::string notifyFail;
};

}  // namespace mcptest
