// The built-in server with the market tools of the task and workflow
// groups, over the real cloud clients, a fake cloud and a real workflow
// engine whose task runs are recorded by the fake runner.
#pragma once

#include <gtest/gtest.h>

#include "core/i18n/i18n.h"
#include "engine/condition_evaluator.h"
#include "engine/workflow_engine.h"
#include "engine/workflow_provider.h"
#include "mcp/tools/market_tools.h"
#include "mcp_fixture.h"
#include "support/fake_cloud.h"
#include "workflow/debug_manager.h"
#include "workflow/workflow_log_service.h"

namespace mcptest {

using namespace mcp;

// Hands out whatever token was last set. The request to sign in does nothing, so a refused call
// simply fails back to its caller.
class FixedToken : public cloud::AuthProvider {
 public:
  void EmitAuthRequired() override {}
  std::string GetToken() override { return token; }
  std::string token;
};

class MarketToolsTest : public MCPServerTest {
 protected:
  // Builds from the inside out: cloud client, engine, debug service, cleaner, then the server,
  // which is started last because the tools get plain pointers to the others.
  void SetUp() override {
    MCPServerTest::SetUp();
    i18n::SetLanguage("en");
    auth.token = cloud.IssueToken("agent@test");
    cloud::APIClientOptions o;
    // The lambda keeps its own copy of the address, so the option can be copied and reused for the
    // share client below.
    o.base_url = [url = cloud.BaseURL()] { return url; };
    remote = std::make_unique<cloud::TaskRemoteService>(&auth, dbService, nullptr, o);

    debugManager = std::make_unique<workflow::DebugManager>();
    engine::EngineOptions eo;
    eo.dispatch_spacing = std::chrono::milliseconds(1);
    eo.finish_pause = std::chrono::milliseconds(1);
    // Engine events go out on the fixture's bus through this, so the engine has to be gone before
    // the base fixture is torn down.
    eo.publish = [this](std::string_view topic, utils::Json payload) { bus.Publish(topic, std::move(payload)); };
    eo.trace_dir = home.path() / "traces";
    engine = std::make_unique<engine::WorkflowEngine>(runner, provider, engine::ConditionEvaluator{},
                                                      debugManager.get(), &workflowLogs, eo);
    workflowDebug = std::make_unique<workflow::WorkflowDebugService>(debugManager.get(), &runner);
    workflowDebug->SetEngine(engine.get());
    cleaner = std::make_unique<MarketRunCleaner>(
        &dbService, nullptr, MarketRunCleaner::Options{std::chrono::milliseconds(50), std::chrono::seconds(30)});

    auto services = Services();
    services.remote_service = remote.get();
    services.workflow_debug_service = workflowDebug.get();
    services.market_runs = cleaner.get();
    services.share.base_url = o.base_url;
    // Reads the token at the time of the call, so a test that changes auth.token affects later
    // shares.
    services.share.token = [this]() -> utils::Result<std::string> { return auth.token; };
    auto deps = Deps(services);
    Group(deps, "workflow_debug").rows = nullptr;  // its listener would follow the market runs too
    StartServer(deps);
  }
  // The server goes first so that no tool call can begin new work, then the cleaner. The engine is
  // allowed to finish what is running before it is destroyed, while the debug manager and logs it
  // points to still exist.
  void TearDown() override {
    server.reset();
    cleaner.reset();
    engine->WaitIdle();
    engine.reset();
    MCPServerTest::TearDown();
  }

  // A tool's text, with the error flag checked.
  std::string Ok(const std::string& group, const std::string& tool, const utils::Json& args) {
    utils::Json r = Call(group, tool, args);
    EXPECT_FALSE(IsError(r)) << tool << ": " << Text(r);
    return Text(r);
  }
  std::string Refused(const std::string& group, const std::string& tool, const utils::Json& args) {
    utils::Json r = Call(group, tool, args);
    EXPECT_TRUE(IsError(r)) << tool << ": " << Text(r);
    return Text(r);
  }
  // The smallest graph that runs a task: start, one task node n1, finish, joined by two edges. The
  // run cannot pass n1 until that task is reported finished.
  utils::Json Graph(const std::string& task_id) {
    return {{"nodes", utils::Json::array({{{"id", "start"}, {"type", "start"}, {"data", utils::Json::object()}},
                                          {{"id", "n1"}, {"type", "task"}, {"data", {{"taskId", task_id}}}},
                                          {{"id", "end"}, {"type", "finish"}, {"data", utils::Json::object()}}})},
            {"edges", utils::Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                                          {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
  }

  // Members are destroyed in reverse order, so whatever is pointed to is declared before its user:
  // auth before remote, and the debug manager and logs before the engine.
  testsupport::FakeCloud cloud;
  FixedToken auth;
  std::unique_ptr<cloud::TaskRemoteService> remote;
  engine::DBWorkflowProvider provider;
  workflow::WorkflowLogService workflowLogs;
  std::unique_ptr<workflow::DebugManager> debugManager;
  std::unique_ptr<engine::WorkflowEngine> engine;
  std::unique_ptr<workflow::WorkflowDebugService> workflowDebug;
  std::unique_ptr<MarketRunCleaner> cleaner;
};

}  // namespace mcptest
