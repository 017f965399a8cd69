#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/bootstrap.h"
#include "app/service_container.h"
#include "browser/profile/chrome_process.h"
#include "browser/ws/ws_log.h"
#include "cloud/crash_poster.h"
#include "core/db/database.h"
#include "core/eventbus/bus.h"
#include "core/i18n/i18n.h"
#include "core/model/run_status.h"
#include "desktop/deeplink/deep_link.h"
#include "mcp/tools/tool_groups.h"
#include "terminal/hosting/terminal_server.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace app {

namespace {

// The built-in send routes start a stored task like the UI does: no state,
// no video, the task's own profile unless a client was named.
utils::Result<std::string> RunStoredTask(browser::TaskService& tasks, const std::string& task_id, bool debug,
                                         const std::string& plugin_name) {
  browser::RunRequest req;
  req.task_id = task_id;
  req.mode = debug ? browser::RunMode::kDebug : browser::RunMode::kNormal;
  req.plugin_name = plugin_name;
  auto res = tasks.RunWithState(req);
  if (!res.status) return utils::Fail(res.status.error());
  return res.run_id;
}

// The scheduler's hourly update check, on the desktop's update service.
class SilentUpdateCheck : public scheduler::UpdateChecker {
 public:
  explicit SilentUpdateCheck(desktop::UpdateService& updates) : updates_(updates) {}
  void SilentCheckForUpdates() override { updates_.SilentCheckForUpdates(); }

 private:
  desktop::UpdateService& updates_;
};

// Sends an event as the bridge sends the bus's: to the window and to the
// UI's sockets, so a UI in a browser tab hears it too.
class BridgeEmitter : public ports::EventEmitter {
 public:
  explicit BridgeEmitter(const desktop::EventBridge& bridge) : bridge_(bridge) {}
  void Emit(const std::string& name, const utils::Json& payload) override { bridge_.Forward(name, payload); }

 private:
  const desktop::EventBridge& bridge_;
};

// "_cli" providers of the chat service go to the flow editor's agent
// sessions, which are made after the chat service.
class FlowAICLIChat final : public ai::CLIChat {
 public:
  flowai::FlowAIService* flow_ = nullptr;
  utils::Result<std::string> ChatCLI(const std::string& provider, const std::string& message,
                                     std::chrono::milliseconds timeout) override {
    if (!flow_) return utils::Fail("flow AI service not initialized");
    return flow_->ChatCLI(provider, message, timeout);
  }
};

// The store, the account, the chat services, the window and the hub, with
// run reports landing in the run records until the router is installed.
FlowAICLIChat& InitFoundation(ServiceContainer& c, const std::filesystem::path& cfg) {
  c.db_service = std::make_unique<store::DBService>();
  c.auth_service = std::make_unique<cloud::AuthService>();
  cloud::AuthService* auth = c.auth_service.get();
  auto login_token = [auth] { return auth->GetToken(); };
  mcpclient::MCPServiceOptions mcp_options;
  mcp_options.config_dir = cfg;
  c.mcp_service = std::make_unique<mcpclient::MCPService>(mcp_options);
  auto cli_chat = std::make_unique<FlowAICLIChat>();
  FlowAICLIChat& cli = *cli_chat;
  c.cli_chat = std::move(cli_chat);
  c.ai_service = std::make_unique<ai::AIService>(c.db_service.get(), c.cli_chat.get());
  c.window_service = std::make_unique<desktop::WindowService>(cfg / "window_state.json");
  c.bring_to_front = [windows = c.window_service.get()] { windows->BringToFront(); };

  browser::InitWSLogger();
  c.page_sessions = std::make_unique<host::PageSessions>();
  c.ws_manager = std::make_unique<browser::WSManager>();
  c.ws_manager->SetAuthService(login_token);
  c.ws_manager->SetPageSessions(c.page_sessions.get());
  c.hub_adapter = std::make_unique<browser::WSManagerHub>(*c.ws_manager);

  // Ends a full disk held across the last quit are stored here, before
  // anything judges the runs that quit left open.
  c.held_run_ends = std::make_shared<logger::HeldRunEnds>(db::Handle(), cfg / "held_run_ends");
  c.task_logger = logger::NewTaskLogger(db::Handle(), c.held_run_ends);
  // Runs an earlier process left open, judged once extensions had time to
  // reconnect and report.
  c.task_logger->ReconcileInterrupted(std::chrono::seconds(45));
  // Until the router is installed, reports still land in the run records.
  logger::TaskLogger* task_logger = c.task_logger.get();
  c.ws_manager->SetOnMessage([task_logger](const std::string& client_id, std::string_view message) {
    task_logger->ProcessLog(client_id, message);
  });

  return cli;
}

// Task storage, dispatch and running, local-file approvals and the
// services the extension's messages reach.
void InitTaskServices(ServiceContainer& c, const std::filesystem::path& cfg) {
  const std::filesystem::path work = cfg / "work";
  cloud::AuthService* auth = c.auth_service.get();
  logger::TaskLogger* task_logger = c.task_logger.get();
  ServiceContainer* raw = &c;
  browser::WSManager* ui = c.ws_manager.get();
  c.action_service = std::make_unique<notify::ActionService>(c.db_service.get());
  browser::LocalResourceApprovalOptions approval_options;
  approval_options.broadcast = [ui](const utils::Json& m) { ui->BroadcastToFrontend(m); };
  approval_options.bring_to_front = [raw] {
    if (raw->bring_to_front) raw->bring_to_front();
  };
  c.approval_service = std::make_unique<browser::LocalResourceApprovalService>(work, std::move(approval_options));
  c.clipboard = std::make_unique<browser::LocalExecutor>();
  c.debug_coordinator = std::make_unique<mcp::DebugCoordinator>();
  c.task_storage_service = std::make_unique<browser::TaskStorageService>(*c.db_service);
  c.task_client_service =
      std::make_unique<browser::TaskClientService>(c.ws_manager.get(), task_logger, c.task_storage_service.get());
  c.task_debug_service = std::make_unique<browser::TaskDebugService>(c.ws_manager.get());
  c.market_mcp_config = std::make_unique<mcpclient::MarketMCPConfig>(*c.mcp_service);
  c.task_remote_service = std::make_unique<cloud::TaskRemoteService>(auth, *c.db_service, c.market_mcp_config.get());
  c.task_remote_service->SetTaskBackup([storage = c.task_storage_service.get()](const std::string& task_id) {
    return storage->BackupTask(task_id, "");
  });
  c.task_service = std::make_unique<browser::TaskService>(c.ws_manager.get(), *c.db_service, task_logger,
                                                          c.task_remote_service.get(), *c.task_client_service);
  mcp::DebugCoordinator* coordinator = c.debug_coordinator.get();
  c.task_service->SetOnStopTask([coordinator](const std::string& task_id) {
    utils::Logf("[TaskService] OnStopTask triggered for %s, notifying DebugCoordinator", task_id);
    coordinator->Notify(task_id,
                        model::NewTaskFinishedSignal(task_id, model::RunStatus::kTerminated, "Stopped by user"));
    coordinator->UnregisterTaskSession(task_id);
  });
  // The editor's own save is told like an agent's, so that other tabs of the
  // task learn of it; "origin" keeps them from being moved to it.
  c.task_service->SetOnSaved([](const std::string& task_id, std::string_view text) {
    auto doc = utils::ParseJson(text);
    eventbus::GetInstance().Publish("mcp:task_updated", utils::Json{{"taskId", task_id},
                                                                    {"taskData", doc ? *doc : utils::Json()},
                                                                    {"rawTaskJson", text},
                                                                    {"origin", "editor"}});
  });
  c.recording = std::make_unique<browser::DispatchRecordingControl>(*c.task_client_service);
  c.file_service = std::make_unique<browser::ExtensionFileService>();
}

// Updates, the scheduler, translations, browser profiles and settings.
void InitSchedulerAndSettings(ServiceContainer& c, const std::filesystem::path& cfg) {
  desktop::UpdateServiceOptions update_options;
  update_options.server_base_url = config::GetServerBaseURL;
  update_options.is_chrome_running = [] { return browser::IsChromeRunning(); };
  update_options.create_restart_marker = [cfg] { return browser::CreateRestartMarker(cfg); };
  update_options.restart_chrome = [] { return browser::RestartChrome(); };
  c.update_service = std::make_unique<desktop::UpdateService>(std::move(update_options));
  c.update_service->SetWindowState(c.window_service.get());
  c.update_service->SetAppConfigDir(cfg);
  c.update_checker = std::make_unique<SilentUpdateCheck>(*c.update_service);

  c.cron_service = std::make_unique<scheduler::CronService>(c.task_service.get());
  c.cron_service->SetUpdateChecker(c.update_checker.get());
  c.db_service->SetCronService(c.cron_service.get());
  c.db_service->SetMCPService(c.mcp_service.get());

  c.i18n_service = std::make_unique<i18n::I18nService>();
  c.step_operation_service = std::make_unique<eventbus::StepOperationService>();
  c.browser_service = std::make_unique<browser::BrowserService>(cfg);
  c.browser_service->SetWSManager(c.ws_manager.get());
  c.ws_manager->SetBrowserService(c.browser_service.get());
  // Made once the ports listen (LayOutFiles); a launch waits for them.
  c.browser_service->ExpectInitPlugins();
  c.system_service = std::make_unique<host::SystemService>(c.db_service.get());
  c.system_service->SetHeldRunEnds(c.held_run_ends.get());
  notify::ActionService* action_settings = c.action_service.get();
  c.system_service->SetSealedSetting(
      notify::kActionConfigKey,
      {[action_settings] { return action_settings->GetActionConfig(); },
       [action_settings](const utils::Json& value) { return action_settings->SaveActionConfig(value); }});
}

// The engine with its debugger and logs, saved runs and the finisher.
void InitWorkflowServices(ServiceContainer& c, const std::filesystem::path& cfg) {
  const std::filesystem::path work = cfg / "work";
  cloud::AuthService* auth = c.auth_service.get();
  logger::TaskLogger* task_logger = c.task_logger.get();
  browser::WSManager* ui = c.ws_manager.get();
  c.debug_manager = std::make_unique<workflow::DebugManager>(
      workflow::MakeDebugEventPusher([ui](const utils::Json& message) { ui->BroadcastToFrontend(message); }));
  c.workflow_debug_service =
      std::make_unique<workflow::WorkflowDebugService>(c.debug_manager.get(), c.task_service.get());
  c.workflow_log_service = std::make_unique<workflow::WorkflowLogService>(c.held_run_ends.get());
  c.workflow_provider = std::make_unique<engine::DBWorkflowProvider>();
  c.workflow_engine =
      std::make_unique<engine::WorkflowEngine>(*c.task_service, *c.workflow_provider, engine::ConditionEvaluator{},
                                               c.debug_manager.get(), c.workflow_log_service.get());
  c.workflow_debug_service->SetEngine(c.workflow_engine.get());
  c.run_ends = std::make_unique<browser::EngineRunEnds>(*c.workflow_engine);
  c.workflow_service = std::make_unique<workflow::WorkflowService>(*c.db_service);

  c.crash_log_service = host::NewCrashLogService(cfg, std::make_shared<cloud::CloudCrashPoster>(auth));
  c.task_run_starter = std::make_unique<taskrun::TaskRunStarter>(c.task_service.get(), c.ws_manager.get());
  c.task_run_starter->SetBrowserService(c.browser_service.get());
  c.task_run_starter->SetHeldRunEnds(c.held_run_ends.get());
  c.task_run_service = std::make_unique<store::SavedRunService>(store::kTaskRuns, *c.task_run_starter);
  c.task_run_service->SetCronService(c.cron_service.get());
  c.category_service = std::make_unique<store::CategoryService>(*c.db_service);
  c.test_page_service = std::make_unique<host::TestPageService>(work);

  c.recorder_service = std::make_unique<browser::RecorderService>();
  c.finisher = std::make_unique<finisher::Finisher>(c.ai_service.get(), c.mcp_service.get());
  c.finisher->SetTaskLogger(task_logger);
  c.workflow_run_starter = std::make_unique<workflow::WorkflowRunStarter>();
  c.workflow_run_starter->SetWorkflowEngine(c.workflow_engine.get());
  c.workflow_run_starter->SetHeldRunEnds(c.held_run_ends.get());
  c.workflow_run_starter->SetClientCheck(
      [hub = c.ws_manager.get()](const std::string& name) { return !hub->GetClientsByName(name).empty(); });
  c.workflow_run_service = std::make_unique<store::SavedRunService>(store::kWorkflowRuns, *c.workflow_run_starter);
  c.workflow_run_service->SetCronService(c.cron_service.get());
  c.cron_service->SetSavedRunRunner(store::SavedRunType::kTask, c.task_run_service.get());
  c.cron_service->SetSavedRunRunner(store::SavedRunType::kWorkflow, c.workflow_run_service.get());
}

// The event bridge and the cloud: account events, articles, requirements,
// market tests and deep links.
void InitCloudServices(ServiceContainer& c) {
  cloud::AuthService* auth = c.auth_service.get();
  browser::WSManager* ui = c.ws_manager.get();
  c.event_bridge = std::make_unique<desktop::EventBridge>(
      [ui](const utils::Json& message) { ui->BroadcastToFrontend(message); }, nullptr,
      [ui](const utils::Json& message) { return ui->SendToOneFrontend(message).has_value(); });
  c.event_bridge->SubscribeToBus();
  c.auth_events = std::make_unique<BridgeEmitter>(*c.event_bridge);
  auth->SetEventEmitter(c.auth_events.get());
  c.auth_controller = std::make_unique<routes::AuthController>(auth);
  c.article_client = std::make_unique<cloud::APIClient>(auth);
  c.article_service = std::make_unique<cloud::ArticleService>(c.article_client.get());
  c.cron_service->SetArticleSyncer(c.article_service.get());
  c.article_controller = std::make_unique<routes::ArticleController>(c.article_service.get());
  c.requirement_client = std::make_unique<cloud::APIClient>(auth);
  c.requirement_service =
      std::make_unique<cloud::RequirementService>(auth, c.requirement_client.get(), c.db_service.get());
  c.requirement_controller = std::make_unique<routes::RequirementController>(c.requirement_service.get());
  c.market_share_service = std::make_unique<cloud::WorkflowShareService>();
  c.market_test_service = std::make_unique<cloud::MarketTestService>(c.task_remote_service.get(), c.task_service.get(),
                                                                     c.market_share_service.get(),
                                                                     c.workflow_engine.get(), c.db_service.get());
  c.market_test_service->SetHeldRunEnds(c.held_run_ends.get());
  c.market_test_controller = std::make_unique<routes::MarketTestController>(c.market_test_service.get());
  c.pending_links = std::make_unique<desktop::DeepLinkQueue>(16);
  utils::WorkerPool::Limits deep_link_limits;
  deep_link_limits.max_active = 1;
  deep_link_limits.max_threads = 1;
  deep_link_limits.max_queued = 16;
  utils::WorkerPool::Options deep_link_options;
  deep_link_options.thread_name = "deeplink";
  c.deep_links = std::make_unique<utils::WorkerPool>(deep_link_limits, deep_link_options);
}

// The host's own routes: sending stored tasks, notifications, file grants,
// test pages and deep links.
void InitBuiltinRoutes(ServiceContainer& c, const std::filesystem::path& cfg) {
  const std::filesystem::path work = cfg / "work";
  ServiceContainer* raw = &c;
  host::BuiltinRouteDeps routes;
  browser::TaskService* tasks = c.task_service.get();
  browser::WSManager* hub = c.ws_manager.get();
  routes.run_task = [tasks](const std::string& task_id, bool debug) {
    return RunStoredTask(*tasks, task_id, debug, "");
  };
  routes.run_task_on_client = [tasks, hub](const std::string& task_id, const std::string& client_id,
                                           bool debug) -> utils::Result<std::string> {
    for (const auto& client : hub->GetClients())
      if (client.id == client_id) return RunStoredTask(*tasks, task_id, debug, client.name);
    return utils::Fail(utils::Format("client %s not found", client_id), utils::ErrorKind::kNotExist);
  };
  notify::ActionService* actions = c.action_service.get();
  routes.send_notification = [actions](const std::string& message, const std::string& subject) {
    return actions->SendNotification(message, subject);
  };
  browser::LocalResourceApprovalService* approvals = c.approval_service.get();
  routes.validate_grant = [approvals](const std::string& token, const std::string& op, const std::string& path) {
    return approvals->ValidateGrant(token, op, path);
  };
  routes.is_work_dir_path = [approvals](const std::string& path) { return approvals->IsWorkDirPath(path); };
  routes.test_pages = c.test_page_service.get();
  routes.work_dir = work;
  routes.server_base_url = config::GetServerBaseURL;
  routes.publish_deeplink = [raw](const std::string& url) { raw->AcceptDeepLink(url); };
  routes.bring_to_front = [raw] {
    if (raw->bring_to_front) raw->bring_to_front();
  };
  c.builtin_routes = std::make_unique<host::BuiltinRoutes>(std::move(routes));
  c.proof_routes = std::make_unique<host::ProofRoutes>(*c.page_sessions);
}

void InitControllers(ServiceContainer& c, FlowAICLIChat& cli) {
  cloud::AuthService* auth = c.auth_service.get();
  routes::RouteDeps rd;
  rd.task_service = c.task_service.get();
  rd.task_debug_service = c.task_debug_service.get();
  rd.task_storage_service = c.task_storage_service.get();
  rd.task_run_service = c.task_run_service.get();
  rd.category_service = c.category_service.get();
  rd.browser_service = c.browser_service.get();
  rd.step_operation_service = c.step_operation_service.get();
  rd.db_service = c.db_service.get();
  rd.workflow_engine = c.workflow_engine.get();
  rd.workflow_service = c.workflow_service.get();
  rd.workflow_debug_service = c.workflow_debug_service.get();
  rd.workflow_log_service = c.workflow_log_service.get();
  rd.workflow_run_service = c.workflow_run_service.get();
  rd.task_remote_service = c.task_remote_service.get();
  c.workflow_share_service = std::make_unique<cloud::WorkflowShareService>();
  rd.workflow_share_service = c.workflow_share_service.get();
  c.router_cloud = std::make_unique<cloud::RouterCloudAPI>(auth);
  c.routes = routes::NewControllers(rd);
  routes::HostRouteDeps hd;
  hd.action_service = c.action_service.get();
  hd.approval_service = c.approval_service.get();
  hd.system_service = c.system_service.get();
  hd.window_service = c.window_service.get();
  hd.i18n_service = c.i18n_service.get();
  hd.update_service = c.update_service.get();
  hd.crash_log_service = c.crash_log_service.get();
  c.host_routes = routes::NewHostControllers(hd);
  flowai::FlowAIDeps ai_deps;
  ai_deps.task_storage_service = c.task_storage_service.get();
  ai_deps.mcp_entry = [mcp = c.mcp_service.get()](const std::string& key) { return mcp->StoredMCPConfig(key); };
  c.flow_ai_service = std::make_unique<flowai::FlowAIService>(ai_deps);
  cli.flow_ = c.flow_ai_service.get();
  c.universal_ai_service = std::make_unique<flowai::UniversalAIService>(ai_deps);
  c.flow_ai_controller = std::make_unique<routes::FlowAIController>(c.flow_ai_service.get());
  c.universal_ai_controller = std::make_unique<routes::UniversalAIController>(c.universal_ai_service.get());
  c.check_controller = std::make_unique<routes::CheckController>();
  c.ai_controller = std::make_unique<routes::AIController>(c.ai_service.get());
  c.mcp_controller = std::make_unique<routes::MCPController>(c.mcp_service.get());
}

void InitHTTPServer(ServiceContainer& c) {
  cloud::AuthService* auth = c.auth_service.get();
  auto login_token = [auth] { return auth->GetToken(); };
  host::HTTPServerDeps deps;
  deps.ws_manager = c.ws_manager.get();
  deps.login_token = login_token;
  deps.sessions = c.page_sessions.get();
  deps.routes = {c.builtin_routes.get(), c.proof_routes.get()};
  // The server's registration order.
  const auto& r = c.routes;
  const auto& h = c.host_routes;
  deps.controllers = {r.task.get(),
                      c.auth_controller.get(),
                      r.workflow_debug.get(),
                      r.workflow.get(),
                      r.workflow_log.get(),
                      h.i18n.get(),
                      h.action.get(),
                      c.ai_controller.get(),
                      c.flow_ai_controller.get(),
                      c.universal_ai_controller.get(),
                      c.mcp_controller.get(),
                      c.article_controller.get(),
                      c.requirement_controller.get(),
                      r.step_operation.get(),
                      h.window.get(),
                      h.approval.get(),
                      h.update.get(),
                      h.crash_log.get(),
                      r.browser.get(),
                      h.system.get(),
                      r.task_run.get(),
                      r.workflow_run.get(),
                      r.video.get(),
                      r.category.get(),
                      c.market_test_controller.get(),
                      c.check_controller.get()};
  host::HTTPServerOptions opts;
  c.http_server = std::make_unique<host::HTTPServer>(opts, std::move(deps));
}

// The built-in MCP server with its tool groups.
void InitMCPServer(ServiceContainer& c, const std::filesystem::path& cfg) {
  c.market_runs = std::make_unique<mcp::MarketRunCleaner>(c.db_service.get(), c.held_run_ends.get());
  mcp::ToolGroupServices tools;
  tools.notification_sender = [actions = c.action_service.get()](const std::string& message,
                                                                 const std::string& subject) {
    return actions->SendNotification(message, subject);
  };
  tools.mcp_service = c.mcp_service.get();
  tools.db_service = c.db_service.get();
  tools.debug_coordinator = c.debug_coordinator.get();
  tools.task_service = c.task_service.get();
  tools.task_storage_service = c.task_storage_service.get();
  tools.remote_service = c.task_remote_service.get();
  tools.workflow_debug_service = c.workflow_debug_service.get();
  tools.workflow_service = c.workflow_service.get();
  tools.market_runs = c.market_runs.get();
  tools.held_ends = c.held_run_ends.get();
  mcp::BuiltinMCPServerDeps mcp_deps;
  mcp_deps.config_dir = cfg;
  mcp_deps.debug_coordinator = c.debug_coordinator.get();
  mcp_deps.groups = mcp::BuiltinToolGroups(tools);
  if (auto server = mcp::NewBuiltinMCPServer(std::move(mcp_deps)); server)
    c.mcp_server = std::move(*server);
  else
    utils::Logf("Failed to create builtin MCP server: %v", server.error());
}

// The supervisor ends a child still running 5 s after its quit signal. The
// exit's steps share 4 s of that, each within its own budget, so every step
// runs and the process leaves with a second to spare (the UI asset server's
// stop follows in main, within kAssetStopBudget). Closing the database gets
// what is left, and at least kDatabaseCloseFloor when the others used it up.
constexpr std::chrono::milliseconds kIntakeStopBudget{250};   // terminal server, scheduler
constexpr std::chrono::milliseconds kReportDrainLimit{1500};  // reports the router took in
constexpr std::chrono::milliseconds kStoreFlushBudget{500};   // task logger and debug rows
constexpr std::chrono::milliseconds kHTTPDrainBudget{700};    // requests in flight on 6868
constexpr std::chrono::milliseconds kMCPDrainBudget{400};     // requests in flight on 6869
constexpr std::chrono::milliseconds kRunsStopBudget{400};     // market runs' clean-up, debug runs
static_assert(kIntakeStopBudget + kReportDrainLimit + kStoreFlushBudget + kHTTPDrainBudget + kMCPDrainBudget +
                      kRunsStopBudget + kAssetStopBudget <=
                  std::chrono::milliseconds(4000),
              "the exit must fit well inside the supervisor's 5 s grace");
static_assert(kDatabaseCloseFloor <= std::chrono::milliseconds(500), "even a late close leaves half a second");
// What the steps before the asset server's stop may take in all.
constexpr std::chrono::milliseconds kExitBudget = std::chrono::milliseconds(4000) - kAssetStopBudget;

// Runs `job` on a thread of its own, whose end can be waited for; nothing
// when it could not be started.
std::optional<std::shared_future<void>> StartExitStep(std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  auto started = utils::StartDetached("shutdown-wait", [done, job = std::move(job)] {
    job();
    done->set_value();
  });
  if (!started) {
    utils::Logf("[Shutdown] %v", started.error());
    return std::nullopt;
  }
  return ended;
}

// Runs `job` and waits for it up to `limit`; false when it still runs then
// (it goes on, and ends with the process) or could not be started.
bool WithinTime(std::chrono::milliseconds limit, std::function<void()> job) {
  auto ended = StartExitStep(std::move(job));
  return ended && ended->wait_for(limit) == std::future_status::ready;
}

}  // namespace

std::unique_ptr<ServiceContainer> InitServices(const std::filesystem::path& cfg) {
  auto c = std::make_unique<ServiceContainer>();
  FlowAICLIChat& cli = InitFoundation(*c, cfg);
  InitTaskServices(*c, cfg);
  InitSchedulerAndSettings(*c, cfg);
  InitWorkflowServices(*c, cfg);
  InitCloudServices(*c);
  InitBuiltinRoutes(*c, cfg);
  InitControllers(*c, cli);
  InitHTTPServer(*c);
  InitMCPServer(*c, cfg);
  return c;
}

void InstallWSHandlers(ServiceContainer& c, ports::EventEmitter* emitter) {
  browser::RouterServices s;
  s.hub = c.hub_adapter.get();
  s.task_logger = c.task_logger.get();
  s.finisher = c.finisher.get();
  s.run_ends = c.run_ends.get();
  s.recording = c.recording.get();
  s.files = c.file_service.get();
  s.recorder = c.recorder_service.get();
  s.debug_coordinator = c.debug_coordinator.get();
  s.approvals = c.approval_service.get();
  s.clipboard = c.clipboard.get();
  s.ai_service = c.ai_service.get();
  s.mcp_service = c.mcp_service.get();
  s.cloud = c.router_cloud.get();
  logger::TaskLogger* task_logger = c.task_logger.get();
  browser::WSHandlerOptions options;
  // The clients' work in flight counts against the hub's one byte cap.
  options.budget.shared = &c.ws_manager->Memory();
  c.handlers = SetupWSHandlers(
      emitter, s, [task_logger] { return task_logger->ListNonTerminalTaskExecutions(); }, std::move(options));
}

void ServiceContainer::AcceptDeepLink(const std::string& url) {
  // Read nowhere, so it holds up no link behind it.
  if (url.size() > utils::kMaxDeepLinkBytes) {
    utils::Logf("[DeepLink] dropped a link of %d bytes, the limit is %d: %s", url.size(), utils::kMaxDeepLinkBytes,
                utils::LoggedDeepLink(url));
    return;
  }
  if (!pending_links || !deep_links) return;
  auto pushed = pending_links->Push(url, utils::IsTokenDeepLink(url));
  if (pushed.dropped)
    utils::Logf("[DeepLink] dropped, too many links at once: %s", utils::LoggedDeepLink(*pushed.dropped));
  if (!pushed.start_drain) return;
  cloud::AuthService* auth = auth_service.get();
  desktop::DeepLinkQueue* pending = pending_links.get();
  // One drain at a time; it ends when the queue is empty.
  const bool started = deep_links->Submit([auth, pending] {
    while (auto next = pending->Next()) {
      auto [link, accepted] = desktop::HandleDeepLinkToken(
          *next, [auth](const std::string& token) { return auth->VerifyAndSaveToken(token); });
      eventbus::Publish("app:deeplink", link);
    }
  });
  if (!started) utils::Logf("[DeepLink] dropped, the handler has stopped: %s", utils::LoggedDeepLink(url));
}

void ServiceContainer::Shutdown() {
  const auto started = std::chrono::steady_clock::now();
  // A step that overstays its budget goes on beside the next ones and ends
  // with the process.
  auto step = [](const char* what, std::chrono::milliseconds budget, std::function<void()> job) {
    if (!WithinTime(budget, std::move(job)))
      utils::Logf("[Shutdown] %s still in progress after %v; going on", what, utils::DurationText(budget));
  };
  step("stopping the terminal server and the scheduler", kIntakeStopBudget, [cron = cron_service.get()] {
    terminal::StopTerminalServer();
    if (cron) cron->Stop();
  });
  // What the extensions reported is stored before anything else stops: the
  // servers may take their time, and the supervisor's patience is short.
  if (handlers) {
    handlers->StopRouting();
    browser::MessageRouter* router = &handlers->router();
    if (!WithinTime(kReportDrainLimit, [router] { router->WaitIdle(); }))
      utils::Logf("[Shutdown] Reports still in progress after %v; storing what has arrived",
                  utils::DurationText(kReportDrainLimit));
  }
  auto stored = StartExitStep([logger = task_logger.get(), debug = debug_coordinator.get()] {
    if (logger) logger->Flush();
    if (debug) debug->Flush();
  });
  if (stored && stored->wait_for(kStoreFlushBudget) != std::future_status::ready)
    utils::Logf("[Shutdown] storing task and debug rows still in progress after %v; going on",
                utils::DurationText(kStoreFlushBudget));
  // Each server's own wait for requests in flight is its budget less the
  // joins that follow it.
  if (http_server) {
    step("stopping the HTTP server", kHTTPDrainBudget, [http = http_server.get()] {
      if (auto r = http->Stop(kHTTPDrainBudget - std::chrono::milliseconds(100)); !r)
        utils::Logf("[Shutdown] Failed to stop HTTP server: %v", r.error());
    });
  }
  if (mcp_server) {
    step("stopping the MCP server", kMCPDrainBudget, [mcp = mcp_server.get()] {
      if (auto r = mcp->Stop(kMCPDrainBudget - std::chrono::milliseconds(100)); !r)
        utils::Logf("[Shutdown] Failed to stop builtin MCP server: %v", r.error());
    });
  }
  step("stopping market and debug runs", kRunsStopBudget, [market = market_runs.get(), debug = debug_manager.get()] {
    if (market) market->Stop();
    // Runs paused at a breakpoint would otherwise hold engine workers.
    if (debug) debug->StopAll();
  });
  // Rows not yet stored (the database held by another program, say) get
  // what is left of the exit: a late exit is better than lost reports.
  if (stored && stored->wait_until(started + kExitBudget) != std::future_status::ready)
    utils::Log("[Shutdown] task and debug rows still not stored when the exit's time ran out; they are lost");
  // Every row into the file itself: a copy of rpa.db alone is then a backup.
  const auto now = std::chrono::steady_clock::now();
  const auto close_by = std::max(started + kExitBudget, now + kDatabaseCloseFloor);
  const auto close_limit = std::chrono::duration_cast<std::chrono::milliseconds>(close_by - now);
  step("closing the database", close_limit, [close_limit] {
    if (auto r = db::CloseDB(close_limit); !r) utils::Logf("[Shutdown] %v", r.error());
  });
  utils::Log("[Shutdown] Every exit step has run");
}

}  // namespace app
