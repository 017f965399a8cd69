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

class FixedToken : public cloud::AuthProvider {
 public:
  void EmitAuthRequired() override {}
  std::string GetToken() override { return token; }
  std::string token;
};

// The four cloud tools of the workflow group as agents see them.
inline std::vector<ToolRow> WorkflowMarketTools(const TaskMarketHandlers& h) {
  return {{{"workflow_market_search",
            "Search for workflows in the market.",
            {{"keyword", "string", "Keyword.", false},
             {"category_id", "number", "Category.", false},
             {"page", "number", "Page.", false},
             {"page_size", "number", "Page size.", false}}},
           h.search},
          {{"workflow_market_get",
            "Download a workflow from the market.",
            {{"workflow_id", "string", "Market id.", true}, {"share_key", "string", "Share key.", false}}},
           h.get},
          {{"workflow_market_run",
            "Run a market workflow.",
            {{"workflow_id", "string", "Market id.", true},
             {"share_key", "string", "Share key.", false},
             {"inputs", "string", "Inputs.", false}}},
           h.run},
          {{"workflow_share",
            "Share a local workflow.",
            {{"workflow_id", "string", "Local id.", true}, {"status", "string", "public or private.", true}}},
           h.share}};
}

class MarketToolsTest : public MCPServerTest {
 protected:
  void SetUp() override {
    MCPServerTest::SetUp();
    i18n::SetLanguage("en");
    auth.token = cloud.IssueToken("agent@test");
    cloud::APIClientOptions o;
    o.base_url = [url = cloud.BaseURL()] { return url; };
    remote = std::make_unique<cloud::TaskRemoteService>(&auth, dbService, nullptr, o);

    debugManager = std::make_unique<workflow::DebugManager>();
    engine::EngineOptions eo;
    eo.dispatch_spacing = std::chrono::milliseconds(1);
    eo.finish_pause = std::chrono::milliseconds(1);
    eo.publish = [this](std::string_view topic, utils::Json payload) { bus.Publish(topic, std::move(payload)); };
    eo.trace_dir = home.path() / "traces";
    engine = std::make_unique<engine::WorkflowEngine>(runner, provider, engine::ConditionEvaluator{},
                                                      debugManager.get(), &workflowLogs, eo);
    workflowDebug = std::make_unique<workflow::WorkflowDebugService>(debugManager.get(), &runner);
    workflowDebug->SetEngine(engine.get());
    cleaner = std::make_unique<MarketRunCleaner>(
        &dbService, MarketRunCleaner::Options{std::chrono::milliseconds(50), std::chrono::seconds(30)});

    MarketToolDeps market;
    market.RemoteService = remote.get();
    market.TaskService = &runner;
    market.DBService = &dbService;
    market.WorkflowDebugService = workflowDebug.get();
    market.Cleaner = cleaner.get();
    market.Share.base_url = o.base_url;
    market.Share.token = [this]() -> utils::Result<std::string> { return auth.token; };
    auto deps = Deps();
    deps.market_handlers = [market](const std::shared_ptr<MCPLog>& log) { return NewTaskMarketHandlers(market, log); };
    deps.workflow_tools = [market](ToolRegistrar& r, const std::shared_ptr<MCPLog>& log) {
      AddTools(r, WorkflowMarketTools(NewWorkflowMarketHandlers(market, log)));
    };
    StartServer(deps);
  }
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
  utils::Json Graph(const std::string& task_id) {
    return {{"nodes", utils::Json::array({{{"id", "start"}, {"type", "start"}, {"data", utils::Json::object()}},
                                          {{"id", "n1"}, {"type", "task"}, {"data", {{"taskId", task_id}}}},
                                          {{"id", "end"}, {"type", "finish"}, {"data", utils::Json::object()}}})},
            {"edges", utils::Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                                          {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
  }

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
