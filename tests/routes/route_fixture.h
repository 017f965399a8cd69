// The task and workflow routes behind a real HTTP server on a free loopback
// port, over real services on a fresh database in a temporary configuration
// folder, with the WebSocket hub an extension test client can dial. The
// extension's reports reach the task logger and the workflow engine as the
// message router would pass them on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "browser/dispatch/task_client_service.h"
#include "browser/dispatch/task_debug_service.h"
#include "browser/profile/browser_service.h"
#include "browser/task/task_service.h"
#include "browser/task/task_storage_service.h"
#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "core/db/db_test_env.h"
#include "core/eventbus/bus.h"
#include "core/eventbus/step_operation_service.h"
#include "core/logger/task_logger.h"
#include "core/store/category_service.h"
#include "core/store/saved_run_service.h"
#include "engine/workflow_engine.h"
#include "host/http/http_server.h"
#include "routes/controllers.h"
#include "support/eventually.h"
#include "support/ws_test_client.h"
#include "taskrun/task_run_starter.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "workflow/debug_manager.h"
#include "workflow/workflow_debug_service.h"
#include "workflow/workflow_log_service.h"
#include "workflow/workflow_run_starter.h"
#include "workflow/workflow_service.h"

namespace routetest {

inline const std::string kPluginToken = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kTask = "/api/v1/task/";
inline constexpr const char* kWf = "/api/v1/workflow/";

using testsupport::Eventually;

struct Reply {
  long status = 0;
  std::string body;
  utils::HttpResponse raw;
  std::string Header(std::string_view name) const { return raw.Header(name); }
  // The body as JSON; null when it is not JSON.
  utils::Json Json() const {
    auto j = utils::ParseJson(body);
    return j ? *j : utils::Json();
  }
};

// Makes kPluginToken the configuration's plugin token for its lifetime.
class ScopedPluginToken {
 public:
  ScopedPluginToken() {
    std::unique_lock lock(config::ConfigMutex());
    saved_ = config::GlobalConfig().plugin_token;
    config::GlobalConfig().plugin_token = kPluginToken;
  }
  ~ScopedPluginToken() {
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = saved_;
  }
  ScopedPluginToken(const ScopedPluginToken&) = delete;
  ScopedPluginToken& operator=(const ScopedPluginToken&) = delete;

 private:
  std::string saved_;
};

// The local HTTP server on a free loopback port with these controllers;
// null when it could not start.
inline std::unique_ptr<host::HTTPServer> StartRouteServer(std::vector<host::Controller*> controllers,
                                                          host::WebSocketHub* hub = nullptr) {
  host::HTTPServerOptions so;
  so.port = 0;
  host::HTTPServerDeps sd;
  sd.ws_manager = hub;
  sd.controllers = std::move(controllers);
  sd.log = [](const std::string&) {};
  auto server = std::make_unique<host::HTTPServer>(so, sd);
  auto started = server->Start();
  EXPECT_TRUE(started) << started.error().What();
  return started ? std::move(server) : nullptr;
}

// One request to the server on `port`; with `token`, the plugin token as
// bearer token.
inline Reply CallAPI(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}, bool token = true) {
  utils::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.use_env_proxy = false;
  req.headers = std::move(headers);
  if (token) req.headers.emplace_back("Authorization", "Bearer " + kPluginToken);
  auto got = utils::HttpDo(req);
  EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error().What());
  Reply r;
  if (!got) return r;
  r.status = got->status;
  r.body = got->body;
  r.raw = *got;
  return r;
}

// A POST with a JSON body; the envelope it answered, checking status 200
// and the trailing line break.
inline utils::Json PostAPI(uint16_t port, const std::string& path, const utils::Json& body) {
  Reply r = CallAPI(port, "POST", path, utils::DumpJson(body));
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << path;
  return r.Json();
}

class RouteTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    token_ = std::make_unique<ScopedPluginToken>();
    browser::WSManagerOptions wo;
    wo.launch_wait = std::chrono::milliseconds(50);
    hub = std::make_unique<browser::WSManager>(wo, &bus);
    task_logger = std::make_unique<logger::TaskLogger>(db::Handle(), &bus);
    storage = std::make_unique<browser::TaskStorageService>(db_service, &bus);
    client = std::make_unique<browser::TaskClientService>(hub.get(), task_logger.get(), storage.get());
    task_debug = std::make_unique<browser::TaskDebugService>(hub.get());
    tasks = std::make_unique<browser::TaskService>(hub.get(), db_service, task_logger.get(), nullptr, *client);
    task_run_starter = std::make_unique<taskrun::TaskRunStarter>(
        tasks.get(), hub.get(),
        taskrun::TaskRunStarterOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
    task_runs = std::make_unique<store::SavedRunService>(store::kTaskRuns, *task_run_starter);
    categories = std::make_unique<store::CategoryService>(db_service);
    browser::BrowserServiceOptions bo;
    bo.chrome_search_path = (home_.path() / "no-browsers").string();  // nothing is ever launched
    browsers = std::make_unique<browser::BrowserService>(home_.AppDir(), bo);

    // Debug pauses reach the UI's sockets, as the program sends them.
    debug_manager = std::make_unique<workflow::DebugManager>(workflow::MakeDebugEventPusher(
        [ui = hub.get()](const utils::Json& message) { ui->BroadcastToFrontend(message); },
        [this](std::string_view topic, utils::Json payload) { bus.Publish(topic, std::move(payload)); }));
    engine::EngineOptions eo;
    eo.dispatch_spacing = std::chrono::milliseconds(1);
    eo.finish_pause = std::chrono::milliseconds(1);
    eo.publish = [this](std::string_view topic, utils::Json payload) { bus.Publish(topic, std::move(payload)); };
    eo.trace_dir = home_.path() / "traces";
    workflow_engine = std::make_unique<engine::WorkflowEngine>(*tasks, provider, engine::ConditionEvaluator{},
                                                               debug_manager.get(), &workflow_logs, eo);
    workflows = std::make_unique<workflow::WorkflowService>(
        db_service, [this](std::string_view topic, utils::Json payload) { bus.Publish(topic, std::move(payload)); });
    workflow_debug = std::make_unique<workflow::WorkflowDebugService>(debug_manager.get(), tasks.get());
    workflow_debug->SetEngine(workflow_engine.get());
    workflow_run_starter.SetWorkflowEngine(workflow_engine.get());
    workflow_run_starter.SetClientCheck(
        [this](const std::string& name) { return !hub->GetClientsByName(name).empty(); });

    // What the message router does with an extension's reports, as far as
    // these routes rely on it.
    hub->SetOnMessage([this](const std::string& client_id, std::string_view message) {
      task_logger->ProcessLog(client_id, message);
      auto msg = utils::ParseJson(message);
      if (!msg || !msg->is_object()) return;
      const std::string type = msg->value("type", "");
      if (type != "task_finish") return;
      utils::Json state = msg->contains("state") ? (*msg)["state"] : utils::Json::object();
      // A report may say the task failed.
      workflow_engine->OnTaskFinished(msg->value("taskId", ""), msg->value("runId", ""), state,
                                      msg->value("error", ""));
    });

    routes::RouteDeps deps;
    deps.task_service = tasks.get();
    deps.task_debug_service = task_debug.get();
    deps.task_storage_service = storage.get();
    deps.task_run_service = task_runs.get();
    deps.category_service = categories.get();
    deps.browser_service = browsers.get();
    deps.step_operation_service = &steps;
    deps.db_service = &db_service;
    deps.workflow_engine = workflow_engine.get();
    deps.workflow_service = workflows.get();
    deps.workflow_debug_service = workflow_debug.get();
    deps.workflow_log_service = &workflow_logs;
    deps.workflow_run_service = &workflow_runs;
    AddDeps(deps);
    controllers = routes::NewControllers(deps);

    server = StartRouteServer(controllers.InOrder(), hub.get());
    ASSERT_TRUE(server);
  }

  void TearDown() override {
    // Release runs a test left paused so the engine can end, while the hub
    // their pauses are told on still stands.
    for (const auto& id : session_ids) workflow_debug->StopDebugSession(id);
    workflow_engine->WaitIdle();
    server.reset();
    hub.reset();
    workflow_engine.reset();
    token_.reset();
    DbTest::TearDown();
  }

  // Lets a fixture give the controllers services of its own.
  virtual void AddDeps(routes::RouteDeps&) {}

  // One request with the plugin token as bearer token.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return CallAPI(server->Port(), method, path, body, std::move(headers));
  }

  // A POST with a JSON body; the envelope it answered, checking status 200.
  utils::Json Post(const std::string& path, const utils::Json& body) { return PostAPI(server->Port(), path, body); }

  // Dials the hub as the extension of a browser profile.
  std::unique_ptr<testsupport::WSTestClient> DialExtension(const std::string& name) {
    testsupport::WSDialOptions o;
    o.name = name;
    return Dial(o, [this] { return hub->GetClients().size(); });
  }
  // Dials the hub as the UI's page does.
  std::unique_ptr<testsupport::WSTestClient> DialUI() {
    testsupport::WSDialOptions o;
    o.name = "BrowserFrontend";
    o.origin = "http://127.0.0.1:9345";
    return Dial(o, [this] { return hub->GetFrontendClients().size(); });
  }
  // Connects with the plugin token, and waits until `listed` counts one
  // more client.
  std::unique_ptr<testsupport::WSTestClient> Dial(testsupport::WSDialOptions o, const std::function<size_t()>& listed) {
    const size_t before = listed();
    auto c = std::make_unique<testsupport::WSTestClient>();
    o.token = kPluginToken;
    auto r = c->Connect(server->Port(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    EXPECT_TRUE(Eventually([&] { return listed() > before; }));
    return c;
  }

  // The next message the extension got that starts a run.
  utils::Json ReceiveRun(testsupport::WSTestClient& ext) {
    while (auto text = ext.Receive()) {
      auto msg = utils::ParseJson(*text);
      if (msg && msg->is_object() && msg->contains("runId") && msg->contains("steps")) return *msg;
    }
    ADD_FAILURE() << "no task reached the extension";
    return utils::Json::object();
  }

  void SaveTask(const std::string& id, const std::string& title = "A task") {
    utils::Json doc = {{"taskId", id},
                       {"title", title},
                       {"steps", utils::Json::array({{{"action", "openTab"}, {"url", "https://example.com"}}})}};
    ASSERT_TRUE(db_service.SaveTask(utils::DumpJson(doc)));
  }

  eventbus::EventBus bus;
  store::DBService db_service;
  eventbus::StepOperationService steps;
  engine::DBWorkflowProvider provider;
  workflow::WorkflowLogService workflow_logs;
  workflow::WorkflowRunStarter workflow_run_starter;
  store::SavedRunService workflow_runs{store::kWorkflowRuns, workflow_run_starter};
  std::unique_ptr<browser::WSManager> hub;
  std::unique_ptr<logger::TaskLogger> task_logger;
  std::unique_ptr<browser::TaskStorageService> storage;
  std::unique_ptr<browser::TaskClientService> client;
  std::unique_ptr<browser::TaskDebugService> task_debug;
  std::unique_ptr<browser::TaskService> tasks;
  std::unique_ptr<taskrun::TaskRunStarter> task_run_starter;
  std::unique_ptr<store::SavedRunService> task_runs;
  std::unique_ptr<store::CategoryService> categories;
  std::unique_ptr<browser::BrowserService> browsers;
  std::unique_ptr<workflow::DebugManager> debug_manager;
  std::unique_ptr<engine::WorkflowEngine> workflow_engine;
  std::unique_ptr<workflow::WorkflowService> workflows;
  std::unique_ptr<workflow::WorkflowDebugService> workflow_debug;
  routes::Controllers controllers;
  std::unique_ptr<host::HTTPServer> server;
  std::vector<std::string> session_ids;

 private:
  std::unique_ptr<ScopedPluginToken> token_;
};

}  // namespace routetest
