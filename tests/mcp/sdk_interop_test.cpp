// The official MCP TypeScript SDK (installed from npm) against the server
// wired with the real task road: the task logger, the task dispatch over a
// real WebSocket hub with a scripted extension, the message router feeding
// the debug coordinator, and a stand-in for the UI that starts debug runs
// and answers step edits through the step-answer route.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "browser/dispatch/task_client_service.h"
#include "browser/router/ws_handlers.h"
#include "browser/task/task_service.h"
#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "core/eventbus/step_operation_service.h"
#include "core/logger/task_logger.h"
#include "host/http/http_server.h"
#include "market_fixture.h"
#include "mcp_fixture.h"
#include "support/npm_install.h"
#include "support/required_tool.h"
#include "support/ws_test_client.h"
#include "utils/cmdutil/command.h"
#include "utils/fs.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;
using utils::Json;

// One token for the three sides that must agree: the global configuration set by SdkInteropTest,
// the extension's connection and the UI's requests.
const std::string kPluginToken = "0123456789abcdef0123456789abcdef";

// The step-answer route as the UI reaches it.
class StepRoute : public host::Controller {
 public:
  // Turns a posted answer into a StepOperationResponse and hands it to the step service, which
  // brings it to the tool call that waits for it.
  void RegisterRoutes(host::ServeMux& mux) override {
    mux.HandleFunc("/api/v1/step/SendResponse", [this](host::ResponseWriter& w, const host::Request& r) {
      eventbus::StepOperationResponse answer;
      auto body = utils::ParseJson(r.body);
      // A body that isn't JSON, or doesn't fit the answer's type, gets a 400 and nothing is sent
      // on.
      if (!body || !ReadJson(*body, answer)) return host::HTTPError(w, "bad request", 400);
      steps_.SendResponse(answer);
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"success":true,"data":null})");
    });
  }

 private:
  eventbus::StepOperationService steps_;
};

// A browser extension that runs every task it gets at once: one step s1,
// paused on it first when debugging, then completed.
class ScriptedExtension {
 public:
  // Connects before the thread starts, so Run never works on a client that is still connecting. A
  // failed connection is only recorded, and the thread starts anyway, so the destructor has
  // something to join.
  explicit ScriptedExtension(uint16_t port) {
    testsupport::WSDialOptions o;
    o.token = kPluginToken;
    o.name = "work";
    o.client_id = "ext-1";
    EXPECT_TRUE(client_.Connect(port, o));
    loop_ = std::thread([this] { Run(); });
  }
  // Run waits at most 100 ms for a message before it looks at `stop_` again, so the join is short.
  // It must happen before the client is destroyed, which the thread uses.
  ~ScriptedExtension() {
    stop_ = true;
    loop_.join();
  }

 private:
  void Send(Json m) { (void)client_.Send(utils::DumpJson(m)); }
  // Plays the browser's side of a run: for each task received it sends the status, step and
  // completion messages in the order the router expects to see a run unfold.
  void Run() {
    while (!stop_) {
      auto raw = client_.Receive(100ms);
      if (!raw) continue;
      auto msg = utils::ParseJson(*raw);
      // Only a message with both a run id and steps is a task to run. Others from the hub are
      // skipped.
      if (!msg || !msg->is_object() || !msg->contains("runId") || !msg->contains("steps")) continue;
      std::string task = (*msg)["taskId"], run = (*msg)["runId"];
      bool debug = msg->value("debug", false);
      Json base = {{"taskId", task}, {"runId", run}};
      // Adds the members of one message to the task and run ids that all of them carry.
      auto with = [&](Json extra) {
        Json m = base;
        for (auto& [k, v] : extra.items()) m[k] = v;
        return m;
      };
      Send(with({{"type", "task_status"}, {"status", "running"}}));
      Send(with({{"type", "task_step_start"}, {"stepId", "s1"}}));
      // The pause is reported, but the script doesn't wait to be resumed: the step's completion
      // follows at once.
      if (debug) Send(with({{"type", "task_debug_paused"}, {"pausedNodeId", "s1"}}));
      Send(with({{"type", "task_step_complete"},
                 {"stepId", "s1"},
                 {"status", "completed"},
                 {"outputVar", "price"},
                 {"outputValue", 3},
                 {"debugInfo", {{"currentUrl", "https://shop.test/"}}}}));
      Send(with({{"type", "task_status"}, {"status", "completed"}}));
    }
  }

  testsupport::WSTestClient client_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Returns the SDK's folder, or an empty string when the installer fails; `why` is handed to the
// installer for the reason, which the tests then give for skipping.
std::string SdkDir(std::string* why) {
  std::string dir = VELK_MCP_SDK_DIR;
  if (!testsupport::RunNpmInstaller(VELK_MCP_SDK_INSTALLER, {dir}, why)) return "";
  return dir + "/node_modules/@modelcontextprotocol/sdk";
}

struct NodeRun {
  bool ok = false;
  std::string output;  // what the script printed, then how it ended
};

// Runs a script of node/ against the server on `port`, with the SDK and
// `extra` ("NAME=value") in its environment.
NodeRun RunNodeScript(const std::string& script, const mcp::BuiltinMCPServer& server, const std::string& sdk,
                      const std::vector<std::string>& extra) {
  // Output goes to a file rather than a pipe, so the process can be waited for without reading
  // along. Both streams share one descriptor and so one file position, which keeps their lines in
  // the order written.
  NodeRun run;
  testsupport::TempDir out;
  int fd = ::open((out.path() / "node.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    run.output = "cannot open the output file";
    return run;
  }
  cmdutil::Command c;
  c.path = "node";
  c.args = {std::string(VELK_TEST_SOURCE_DIR) + "/node/" + script};
  std::vector<std::string> env;
  // The script inherits this process's environment; the server's address, the token, the SDK
  // folder and the caller's own values are added behind it.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("MCP_URL=http://127.0.0.1:" + std::to_string(server.Port()));
  env.push_back("MCP_TOKEN=" + server.Token());
  env.push_back("SDK_DIR=" + sdk);
  env.insert(env.end(), extra.begin(), extra.end());
  c.env = std::move(env);
  c.stdout_fd = fd;
  c.stderr_fd = fd;
  auto proc = cmdutil::Start(c);
  ::close(fd);
  if (!proc) {
    run.output = proc.error().What();
    return run;
  }
  auto status = proc->Wait();
  // Read after the wait, when the script has written everything, and before `out` removes the
  // folder on return.
  run.output = utils::ReadFile(out.path() / "node.out").value_or("");
  // Needs both a successful wait and a successful exit; a wait that failed has no status to ask.
  run.ok = status && status->Success();
  run.output += "\n" + (status ? status->Text() : status.error().What());
  return run;
}

// Puts the plugin token into the process-wide configuration for one test and restores the former
// one afterwards, so later tests in the process don't see it.
class SdkInteropTest : public MCPServerTest {
 protected:
  void SetUp() override {
    MCPServerTest::SetUp();
    std::unique_lock lock(config::ConfigMutex());
    saved_token_ = config::GlobalConfig().plugin_token;
    config::GlobalConfig().plugin_token = kPluginToken;
  }
  void TearDown() override {
    // The MCP server goes first, so it isn't running while the token changes back.
    MCPServerTest::TearDown();
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = saved_token_;
  }
  std::string saved_token_;
};

TEST_F(SdkInteropTest, TheOfficialSdkDrivesEveryGroupOverBothTransports) {
  std::string why;
  std::string sdk = SdkDir(&why);
  if (sdk.empty()) VELK_SKIP_OR_FAIL_IN_CI(why);

  // The task road.
  logger::TaskLogger taskLogger(db::Handle(), nullptr);
  // The parts are built from the hub outwards, each holding pointers to earlier ones. A tool call
  // goes through the task service and the hub to the extension; its messages come back through the
  // router to the task logger and the debug coordinator.
  browser::WSManagerOptions wo;
  wo.io_threads = 2;
  browser::WSManager hub(wo, nullptr);
  browser::TaskClientService client(&hub, &taskLogger, storage.get());
  browser::TaskService tasks(&hub, dbService, &taskLogger, nullptr, client);
  browser::WSManagerHub routerHub(hub);
  browser::RouterServices rs;
  rs.hub = &routerHub;
  rs.task_logger = &taskLogger;
  rs.debug_coordinator = coordinator.get();
  auto handlers = browser::SetupWSHandlers(nullptr, rs, nullptr);

  StepRoute stepRoute;
  host::HTTPServerOptions ho;
  // Port 0 lets the system pick a free port, which is read back once the server has started.
  ho.port = 0;
  host::HTTPServerDeps hd;
  hd.ws_manager = &hub;
  hd.controllers = {&stepRoute};
  hd.log = [](const std::string&) {};
  host::HTTPServer http(ho, hd);
  ASSERT_TRUE(http.Start());

  // The UI: starts debug runs through the task service and answers step
  // edits on the step-answer route, as its editor does.
  auto ui_port = http.Port();
  // Captures the port by value, because the bus handler that holds this function outlives the test
  // body. The request id is sent back unchanged, so the answer names the edit it belongs to.
  auto answer = [ui_port](const Json& request, const std::string& message) {
    utils::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(ui_port) + "/api/v1/step/SendResponse";
    req.headers = {{"Authorization", "Bearer " + kPluginToken}, {"Content-Type", "application/json"}};
    req.body = utils::DumpJson(Json{{"requestId", request["requestId"]}, {"success", true}, {"message", message}});
    req.use_env_proxy = false;
    (void)utils::HttpDo(req);
  };
  // The handlers below stay subscribed to the process-wide bus when the test ends. They share
  // ownership of this flag and look at it before they use the task service, which lives on this
  // test's stack.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  eventbus::Subscribe("mcp:update_task_step", [alive, answer](const Json& p) {
    if (*alive) answer(p, "Updated");
  });
  browser::TaskService* taskService = &tasks;
  eventbus::Subscribe("mcp:debug_start", [alive, taskService](const Json& p) {
    if (!*alive) return;
    // A start without input data runs with a null state.
    Json input = p.contains("inputData") ? p["inputData"] : Json();
    (void)taskService->RunTaskWithState(p["taskId"].get<std::string>(), input, {.debug = true});
  });

  auto services = Services();
  services.bus = nullptr;  // the step-answer route answers on the process-wide bus
  services.task_service = &tasks;
  StartServer(WithoutWorkflowTools(Deps(services)));
  // Declared after the hub and the HTTP server, so it is destroyed, and its thread joined, before
  // them.
  ScriptedExtension extension(http.Port());
  // The connection is counted by the hub a little after it is made. A task sent earlier would find
  // no browser to run it.
  ASSERT_TRUE(Eventually([&] { return hub.GetClientCount() == 1; }));

  const Json taskTools = {"task_run",          "task_run_result",    "task_get",          "task_save",
                          "task_local_search", "task_update_step",   "task_insert_steps", "task_delete_steps",
                          "task_create",       "task_market_search", "task_market_get",   "task_market_run",
                          "task_share"};
  Json all = Json::array({"send_notification"});
  for (const auto& t : taskTools) all.push_back(t);
  // The tools the script should find on each endpoint, handed over as JSON in TOOL_GROUPS. The
  // workflow endpoints exist but are empty, as their rows were removed above.
  const Json groups = {
      {"/sse", all},
      {"/sse/notification", {"send_notification"}},
      {"/sse/task", taskTools},
      {"/sse/task_debug",
       {"task_debug_run", "task_debug_run_resume", "task_debug_step", "task_debug_stop", "task_debug_get_events",
        "task_backup", "task_restore", "task_debug_run_from_step", "task_debug_get_status",
        "task_debug_get_step_detail"}},
      {"/sse/workflow", Json::array()},
      {"/sse/workflow_debug", Json::array()},
      {"/mcp", all},
      {"/http/task", taskTools},
  };

  NodeRun run = RunNodeScript("sdk_interop.mjs", *server, sdk, {"TOOL_GROUPS=" + utils::DumpJson(groups)});
  // Success of the process alone is not enough: the closing "ok all" line shows that the script
  // got to its end.
  EXPECT_TRUE(run.ok) << run.output;
  EXPECT_NE(run.output.find("ok all"), std::string::npos) << run.output;

  *alive = false;
  // The MCP server stops first, so no tool call is still using the task road when the router's
  // handlers and the HTTP server go.
  server->Stop();
  handlers.reset();
  (void)http.Stop();
}

TEST_F(MarketToolsTest, TheOfficialSdkDrivesTheMarketTools) {
  std::string why;
  std::string sdk = SdkDir(&why);
  if (sdk.empty()) VELK_SKIP_OR_FAIL_IN_CI(why);

  // The cloud gets a task and a workflow to fetch, the local store gets one of each to share.
  // Their ids go to the script through its environment.
  Json step = {{"action", "openTab"}, {"url", "https://example.com"}};
  cloud.PublishTask({{"task_id", "m1"}, {"title", "Watch"}, {"task_data", {{"steps", Json::array({step})}}}});
  ASSERT_TRUE(dbService.SaveTask(R"({"taskId":"own","title":"Own","steps":[]})"));
  Json graph = Graph("t-any");
  cloud.PublishWorkflow("cw1",
                        {{"workflow", {{"name", "Shared"}, {"nodes", graph["nodes"]}, {"edges", graph["edges"]}}}});
  auto own = dbService.CreateWorkflow("Own flow");
  ASSERT_TRUE(own);

  NodeRun run = RunNodeScript("market_interop.mjs", *server, sdk,
                              {"TASK_ID=m1", "OWN_TASK=own", "WORKFLOW_ID=cw1", "OWN_WORKFLOW=" + *own});
  const std::string& output = run.output;
  EXPECT_TRUE(run.ok) << output;
  EXPECT_NE(output.find("ok workflow market"), std::string::npos) << output;
  // The last request on each path is the script's own sharing, seen from the cloud's side.
  EXPECT_EQ(cloud.Requests("/tasks").back().JsonBody()["status"], "share");
  EXPECT_EQ(cloud.Requests("/workflow/share").back().JsonBody()["share_type"], "share");

  // The market workflow's copy goes once its task has finished.
  auto at = output.find("run ");
  // The script prints the local copy's id between "run " and the next blank: from "run abc done"
  // the text from 4 up to the blank at 7 gives "abc".
  ASSERT_NE(at, std::string::npos) << output;
  std::string local = output.substr(at + 4, output.find(' ', at + 4) - at - 4);
  // The copy must still exist here, because its task has been started but not finished.
  ASSERT_TRUE(dbService.GetWorkflow(local)) << local;
  std::string node_run;
  ASSERT_TRUE(Eventually([&] {
    // The runner adds to `runs` on other threads, so reading needs its mutex.
    std::lock_guard lock(runner.mu);
    for (const auto& r : runner.runs)
      if (r.task_id == "t-any") node_run = r.state.value("runId", "");
    return !node_run.empty();
  }));
  // FakeRunner only records a run and never ends it, so the test reports the end itself, with the
  // run id taken from the state the engine passed along.
  engine->OnTaskFinished("t-any", node_run, Json::object());
  // The copy is removed some time after the report, so its absence is polled for up to ten
  // seconds.
  EXPECT_TRUE(Eventually([&] { return !dbService.GetWorkflow(local); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace mcptest
