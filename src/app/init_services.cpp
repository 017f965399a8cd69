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
  c.DBService = std::make_unique<store::DBService>();
  c.AuthService = std::make_unique<cloud::AuthService>();
  cloud::AuthService* auth = c.AuthService.get();
  auto login_token = [auth] { return auth->GetToken(); };
  mcpclient::MCPServiceOptions mcp_options;
  mcp_options.config_dir = cfg;
  c.MCPService = std::make_unique<mcpclient::MCPService>(mcp_options);
  auto cli_chat = std::make_unique<FlowAICLIChat>();
  FlowAICLIChat& cli = *cli_chat;
  c.CLIChat = std::move(cli_chat);
  c.AIService = std::make_unique<ai::AIService>(c.DBService.get(), c.CLIChat.get());
  c.WindowService = std::make_unique<desktop::WindowService>(cfg / "window_state.json");
  c.bring_to_front = [windows = c.WindowService.get()] { windows->BringToFront(); };

  browser::initWSLogger();
  c.WSManager = std::make_unique<browser::WSManager>();
  c.WSManager->SetAuthService(login_token);
  c.HubAdapter = std::make_unique<browser::WSManagerHub>(*c.WSManager);

  c.TaskLogger = logger::NewTaskLogger(db::Handle(), cfg / "held_run_ends");
  // Runs an earlier process left open, judged once extensions had time to
  // reconnect and report.
  c.TaskLogger->ReconcileInterrupted(std::chrono::seconds(45));
  // Until the router is installed, reports still land in the run records.
  logger::TaskLogger* task_logger = c.TaskLogger.get();
  c.WSManager->SetOnMessage([task_logger](const std::string& client_id, std::string_view message) {
    task_logger->ProcessLog(client_id, message);
  });

  return cli;
}

// Task storage, dispatch and running, local-file approvals and the
// services the extension's messages reach.
void InitTaskServices(ServiceContainer& c, const std::filesystem::path& cfg) {
  const std::filesystem::path work = cfg / "work";
  cloud::AuthService* auth = c.AuthService.get();
  logger::TaskLogger* task_logger = c.TaskLogger.get();
  ServiceContainer* raw = &c;
  browser::WSManager* ui = c.WSManager.get();
  c.ActionService = std::make_unique<notify::ActionService>(c.DBService.get());
  browser::LocalResourceApprovalOptions approval_options;
  approval_options.broadcast = [ui](const utils::Json& m) { ui->BroadcastToFrontend(m); };
  approval_options.bring_to_front = [raw] {
    if (raw->bring_to_front) raw->bring_to_front();
  };
  c.ApprovalService = std::make_unique<browser::LocalResourceApprovalService>(work, std::move(approval_options));
  c.Clipboard = std::make_unique<browser::LocalExecutor>();
  c.DebugCoordinator = std::make_unique<mcp::DebugCoordinator>();
  c.TaskStorageService = std::make_unique<browser::TaskStorageService>(*c.DBService);
  c.TaskClientService =
      std::make_unique<browser::TaskClientService>(c.WSManager.get(), task_logger, c.TaskStorageService.get());
  c.TaskDebugService = std::make_unique<browser::TaskDebugService>(c.WSManager.get());
  c.MarketMCPConfig = std::make_unique<mcpclient::MarketMCPConfig>(*c.MCPService);
  c.TaskRemoteService = std::make_unique<cloud::TaskRemoteService>(auth, *c.DBService, c.MarketMCPConfig.get());
  c.TaskRemoteService->SetTaskBackup(
      [storage = c.TaskStorageService.get()](const std::string& task_id) { return storage->BackupTask(task_id, ""); });
  c.TaskService = std::make_unique<browser::TaskService>(c.WSManager.get(), *c.DBService, task_logger,
                                                         c.TaskRemoteService.get(), *c.TaskClientService);
  mcp::DebugCoordinator* coordinator = c.DebugCoordinator.get();
  c.TaskService->SetOnStopTask([coordinator](const std::string& task_id) {
    utils::Logf("[TaskService] OnStopTask triggered for %s, notifying DebugCoordinator", task_id);
    coordinator->Notify(task_id,
                        model::NewTaskFinishedSignal(task_id, model::RunStatus::kTerminated, "Stopped by user"));
    coordinator->UnregisterTaskSession(task_id);
  });
  // The editor's own save is told like an agent's, so that other tabs of the
  // task learn of it; "origin" keeps them from being moved to it.
  c.TaskService->SetOnSaved([](const std::string& task_id, std::string_view text) {
    auto doc = utils::ParseJson(text);
    eventbus::GetInstance().Publish("mcp:task_updated", utils::Json{{"taskId", task_id},
                                                                    {"taskData", doc ? *doc : utils::Json()},
                                                                    {"rawTaskJson", text},
                                                                    {"origin", "editor"}});
  });
  c.Recording = std::make_unique<browser::DispatchRecordingControl>(*c.TaskClientService);
  c.FileService = std::make_unique<browser::ExtensionFileService>();
}

// Updates, the scheduler, translations, browser profiles and settings.
void InitSchedulerAndSettings(ServiceContainer& c, const std::filesystem::path& cfg) {
  desktop::UpdateServiceOptions update_options;
  update_options.server_base_url = config::GetServerBaseURL;
  update_options.is_chrome_running = [] { return browser::IsChromeRunning(); };
  update_options.create_restart_marker = [cfg] { return browser::CreateRestartMarker(cfg); };
  update_options.restart_chrome = [] { return browser::RestartChrome(); };
  c.UpdateService = std::make_unique<desktop::UpdateService>(std::move(update_options));
  c.UpdateService->SetWindowState(c.WindowService.get());
  c.UpdateService->SetAppConfigDir(cfg);
  c.UpdateChecker = std::make_unique<SilentUpdateCheck>(*c.UpdateService);

  c.CronService = std::make_unique<scheduler::CronService>(c.TaskService.get());
  c.CronService->SetUpdateChecker(c.UpdateChecker.get());
  c.DBService->SetCronService(c.CronService.get());
  c.DBService->SetMCPService(c.MCPService.get());

  c.I18nService = std::make_unique<i18n::I18nService>();
  c.StepOperationService = std::make_unique<eventbus::StepOperationService>();
  c.BrowserService = std::make_unique<browser::BrowserService>(cfg);
  c.BrowserService->SetWSManager(c.WSManager.get());
  c.WSManager->SetBrowserService(c.BrowserService.get());
  // Made once the ports listen (LayOutFiles); a launch waits for them.
  c.BrowserService->ExpectInitPlugins();
  c.SystemService = std::make_unique<host::SystemService>(c.DBService.get());
  notify::ActionService* action_settings = c.ActionService.get();
  c.SystemService->SetSealedSetting(
      notify::kActionConfigKey,
      {[action_settings] { return action_settings->GetActionConfig(); },
       [action_settings](const utils::Json& value) { return action_settings->SaveActionConfig(value); }});
}

// The engine with its debugger and logs, saved runs and the finisher.
void InitWorkflowServices(ServiceContainer& c, const std::filesystem::path& cfg) {
  const std::filesystem::path work = cfg / "work";
  cloud::AuthService* auth = c.AuthService.get();
  logger::TaskLogger* task_logger = c.TaskLogger.get();
  browser::WSManager* ui = c.WSManager.get();
  c.DebugManager = std::make_unique<workflow::DebugManager>(
      workflow::MakeDebugEventPusher([ui](const utils::Json& message) { ui->BroadcastToFrontend(message); }));
  c.WorkflowDebugService = std::make_unique<workflow::WorkflowDebugService>(c.DebugManager.get(), c.TaskService.get());
  c.WorkflowLogService = std::make_unique<workflow::WorkflowLogService>();
  c.WorkflowProvider = std::make_unique<engine::DBWorkflowProvider>();
  c.WorkflowEngine =
      std::make_unique<engine::WorkflowEngine>(*c.TaskService, *c.WorkflowProvider, engine::ConditionEvaluator{},
                                               c.DebugManager.get(), c.WorkflowLogService.get());
  c.WorkflowDebugService->SetEngine(c.WorkflowEngine.get());
  c.RunEnds = std::make_unique<browser::EngineRunEnds>(*c.WorkflowEngine);
  c.WorkflowService = std::make_unique<workflow::WorkflowService>(*c.DBService);

  c.CrashLogService = host::NewCrashLogService(cfg, std::make_shared<cloud::CloudCrashPoster>(auth));
  c.TaskRunStarter = std::make_unique<taskrun::TaskRunStarter>(c.TaskService.get(), c.WSManager.get());
  c.TaskRunStarter->SetBrowserService(c.BrowserService.get());
  c.TaskRunService = std::make_unique<store::SavedRunService>(store::kTaskRuns, *c.TaskRunStarter);
  c.TaskRunService->SetCronService(c.CronService.get());
  c.CategoryService = std::make_unique<store::CategoryService>(*c.DBService);
  c.TestPageService = std::make_unique<host::TestPageService>(work);

  c.RecorderService = std::make_unique<browser::RecorderService>();
  c.Finisher = std::make_unique<finisher::Finisher>(c.AIService.get(), c.MCPService.get());
  c.Finisher->SetTaskLogger(task_logger);
  c.WorkflowRunStarter = std::make_unique<workflow::WorkflowRunStarter>();
  c.WorkflowRunStarter->SetWorkflowEngine(c.WorkflowEngine.get());
  c.WorkflowRunStarter->SetClientCheck(
      [hub = c.WSManager.get()](const std::string& name) { return !hub->GetClientsByName(name).empty(); });
  c.WorkflowRunService = std::make_unique<store::SavedRunService>(store::kWorkflowRuns, *c.WorkflowRunStarter);
  c.WorkflowRunService->SetCronService(c.CronService.get());
  c.CronService->SetSavedRunRunner(store::SavedRunType::kTask, c.TaskRunService.get());
  c.CronService->SetSavedRunRunner(store::SavedRunType::kWorkflow, c.WorkflowRunService.get());
}

// The event bridge and the cloud: account events, articles, requirements,
// market tests and deep links.
void InitCloudServices(ServiceContainer& c) {
  cloud::AuthService* auth = c.AuthService.get();
  browser::WSManager* ui = c.WSManager.get();
  c.EventBridge = std::make_unique<desktop::EventBridge>(
      [ui](const utils::Json& message) { ui->BroadcastToFrontend(message); }, nullptr,
      [ui](const utils::Json& message) { return ui->SendToOneFrontend(message).has_value(); });
  c.EventBridge->SubscribeToBus();
  c.AuthEvents = std::make_unique<BridgeEmitter>(*c.EventBridge);
  auth->SetEventEmitter(c.AuthEvents.get());
  c.AuthController = std::make_unique<routes::AuthController>(auth);
  c.ArticleClient = std::make_unique<cloud::APIClient>(auth);
  c.ArticleService = std::make_unique<cloud::ArticleService>(c.ArticleClient.get());
  c.CronService->SetArticleSyncer(c.ArticleService.get());
  c.ArticleController = std::make_unique<routes::ArticleController>(c.ArticleService.get());
  c.RequirementClient = std::make_unique<cloud::APIClient>(auth);
  c.RequirementService =
      std::make_unique<cloud::RequirementService>(auth, c.RequirementClient.get(), c.DBService.get());
  c.RequirementController = std::make_unique<routes::RequirementController>(c.RequirementService.get());
  c.MarketShareService = std::make_unique<cloud::WorkflowShareService>();
  c.MarketTestService =
      std::make_unique<cloud::MarketTestService>(c.TaskRemoteService.get(), c.TaskService.get(),
                                                 c.MarketShareService.get(), c.WorkflowEngine.get(), c.DBService.get());
  c.MarketTestController = std::make_unique<routes::MarketTestController>(c.MarketTestService.get());
  c.PendingLinks = std::make_unique<desktop::DeepLinkQueue>(16);
  utils::WorkerPool::Limits deep_link_limits;
  deep_link_limits.max_active = 1;
  deep_link_limits.max_threads = 1;
  deep_link_limits.max_queued = 16;
  utils::WorkerPool::Options deep_link_options;
  deep_link_options.thread_name = "deeplink";
  c.DeepLinks = std::make_unique<utils::WorkerPool>(deep_link_limits, deep_link_options);
}

// The host's own routes: sending stored tasks, notifications, file grants,
// test pages and deep links.
void InitBuiltinRoutes(ServiceContainer& c, const std::filesystem::path& cfg) {
  const std::filesystem::path work = cfg / "work";
  ServiceContainer* raw = &c;
  host::BuiltinRouteDeps routes;
  browser::TaskService* tasks = c.TaskService.get();
  browser::WSManager* hub = c.WSManager.get();
  routes.run_task = [tasks](const std::string& task_id, bool debug) {
    return RunStoredTask(*tasks, task_id, debug, "");
  };
  routes.run_task_on_client = [tasks, hub](const std::string& task_id, const std::string& client_id,
                                           bool debug) -> utils::Result<std::string> {
    for (const auto& client : hub->GetClients())
      if (client.ID == client_id) return RunStoredTask(*tasks, task_id, debug, client.Name);
    return utils::Fail(utils::Format("client %s not found", client_id), utils::ErrorKind::NotExist);
  };
  notify::ActionService* actions = c.ActionService.get();
  routes.send_notification = [actions](const std::string& message, const std::string& subject) {
    return actions->SendNotification(message, subject);
  };
  browser::LocalResourceApprovalService* approvals = c.ApprovalService.get();
  routes.validate_grant = [approvals](const std::string& token, const std::string& op, const std::string& path) {
    return approvals->ValidateGrant(token, op, path);
  };
  routes.is_work_dir_path = [approvals](const std::string& path) { return approvals->IsWorkDirPath(path); };
  routes.test_pages = c.TestPageService.get();
  routes.work_dir = work;
  routes.server_base_url = config::GetServerBaseURL;
  routes.publish_deeplink = [raw](const std::string& url) { raw->AcceptDeepLink(url); };
  routes.bring_to_front = [raw] {
    if (raw->bring_to_front) raw->bring_to_front();
  };
  c.BuiltinRoutes = std::make_unique<host::BuiltinRoutes>(std::move(routes));
}

void InitControllers(ServiceContainer& c, FlowAICLIChat& cli) {
  cloud::AuthService* auth = c.AuthService.get();
  routes::RouteDeps rd;
  rd.task_service = c.TaskService.get();
  rd.task_debug_service = c.TaskDebugService.get();
  rd.task_storage_service = c.TaskStorageService.get();
  rd.task_run_service = c.TaskRunService.get();
  rd.category_service = c.CategoryService.get();
  rd.browser_service = c.BrowserService.get();
  rd.step_operation_service = c.StepOperationService.get();
  rd.db_service = c.DBService.get();
  rd.workflow_engine = c.WorkflowEngine.get();
  rd.workflow_service = c.WorkflowService.get();
  rd.workflow_debug_service = c.WorkflowDebugService.get();
  rd.workflow_log_service = c.WorkflowLogService.get();
  rd.workflow_run_service = c.WorkflowRunService.get();
  rd.task_remote_service = c.TaskRemoteService.get();
  c.WorkflowShareService = std::make_unique<cloud::WorkflowShareService>();
  rd.workflow_share_service = c.WorkflowShareService.get();
  c.RouterCloud = std::make_unique<cloud::RouterCloudAPI>(auth);
  c.Routes = routes::NewControllers(rd);
  routes::HostRouteDeps hd;
  hd.action_service = c.ActionService.get();
  hd.approval_service = c.ApprovalService.get();
  hd.system_service = c.SystemService.get();
  hd.window_service = c.WindowService.get();
  hd.i18n_service = c.I18nService.get();
  hd.update_service = c.UpdateService.get();
  hd.crash_log_service = c.CrashLogService.get();
  c.HostRoutes = routes::NewHostControllers(hd);
  flowai::FlowAIDeps ai_deps;
  ai_deps.taskStorageService = c.TaskStorageService.get();
  ai_deps.mcp_entry = [mcp = c.MCPService.get()](const std::string& key) { return mcp->StoredMCPConfig(key); };
  c.FlowAIService = std::make_unique<flowai::FlowAIService>(ai_deps);
  cli.flow_ = c.FlowAIService.get();
  c.UniversalAIService = std::make_unique<flowai::UniversalAIService>(ai_deps);
  c.FlowAIController = std::make_unique<routes::FlowAIController>(c.FlowAIService.get());
  c.UniversalAIController = std::make_unique<routes::UniversalAIController>(c.UniversalAIService.get());
  c.CheckController = std::make_unique<routes::CheckController>();
  c.AIController = std::make_unique<routes::AIController>(c.AIService.get());
  c.MCPController = std::make_unique<routes::MCPController>(c.MCPService.get());
}

void InitHTTPServer(ServiceContainer& c) {
  cloud::AuthService* auth = c.AuthService.get();
  auto login_token = [auth] { return auth->GetToken(); };
  host::HTTPServerDeps deps;
  deps.ws_manager = c.WSManager.get();
  deps.login_token = login_token;
  deps.routes = {c.BuiltinRoutes.get()};
  // The server's registration order.
  const auto& r = c.Routes;
  const auto& h = c.HostRoutes;
  deps.controllers = {r.task.get(),
                      c.AuthController.get(),
                      r.workflow_debug.get(),
                      r.workflow.get(),
                      r.workflow_log.get(),
                      h.i18n.get(),
                      h.action.get(),
                      c.AIController.get(),
                      c.FlowAIController.get(),
                      c.UniversalAIController.get(),
                      c.MCPController.get(),
                      c.ArticleController.get(),
                      c.RequirementController.get(),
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
                      c.MarketTestController.get(),
                      c.CheckController.get()};
  host::HTTPServerOptions opts;
  c.HTTPServer = std::make_unique<host::HTTPServer>(opts, std::move(deps));
}

// The built-in MCP server with its tool groups.
void InitMCPServer(ServiceContainer& c, const std::filesystem::path& cfg) {
  c.MarketRuns = std::make_unique<mcp::MarketRunCleaner>(c.DBService.get());
  mcp::ToolGroupServices tools;
  tools.notification_sender = [actions = c.ActionService.get()](const std::string& message,
                                                                const std::string& subject) {
    return actions->SendNotification(message, subject);
  };
  tools.mcp_service = c.MCPService.get();
  tools.db_service = c.DBService.get();
  tools.debug_coordinator = c.DebugCoordinator.get();
  tools.task_service = c.TaskService.get();
  tools.storage_service = c.TaskStorageService.get();
  tools.remote_service = c.TaskRemoteService.get();
  tools.workflow_debug_service = c.WorkflowDebugService.get();
  tools.workflow_service = c.WorkflowService.get();
  tools.market_runs = c.MarketRuns.get();
  mcp::BuiltinMCPServerDeps mcp_deps;
  mcp_deps.config_dir = cfg;
  mcp_deps.debug_coordinator = c.DebugCoordinator.get();
  mcp_deps.groups = mcp::BuiltinToolGroups(tools);
  if (auto server = mcp::NewBuiltinMCPServer(std::move(mcp_deps)); server)
    c.MCPServer = std::move(*server);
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
  s.hub = c.HubAdapter.get();
  s.taskLogger = c.TaskLogger.get();
  s.finisher = c.Finisher.get();
  s.run_ends = c.RunEnds.get();
  s.recording = c.Recording.get();
  s.files = c.FileService.get();
  s.recorder = c.RecorderService.get();
  s.debug_coordinator = c.DebugCoordinator.get();
  s.approvals = c.ApprovalService.get();
  s.clipboard = c.Clipboard.get();
  s.aiService = c.AIService.get();
  s.mcpService = c.MCPService.get();
  s.cloud = c.RouterCloud.get();
  logger::TaskLogger* task_logger = c.TaskLogger.get();
  browser::WSHandlerOptions options;
  // The clients' work in flight counts against the hub's one byte cap.
  options.budget.shared = &c.WSManager->Memory();
  c.Handlers = SetupWSHandlers(
      emitter, s, [task_logger] { return task_logger->ListNonTerminalTaskExecutions(); }, std::move(options));
}

void ServiceContainer::AcceptDeepLink(const std::string& url) {
  // Read nowhere, so it holds up no link behind it.
  if (url.size() > utils::kMaxDeepLinkBytes) {
    utils::Logf("[DeepLink] dropped a link of %d bytes, the limit is %d: %s", url.size(), utils::kMaxDeepLinkBytes,
                utils::LoggedDeepLink(url));
    return;
  }
  if (!PendingLinks || !DeepLinks) return;
  auto pushed = PendingLinks->Push(url, utils::IsTokenDeepLink(url));
  if (pushed.dropped)
    utils::Logf("[DeepLink] dropped, too many links at once: %s", utils::LoggedDeepLink(*pushed.dropped));
  if (!pushed.start_drain) return;
  cloud::AuthService* auth = AuthService.get();
  desktop::DeepLinkQueue* pending = PendingLinks.get();
  // One drain at a time; it ends when the queue is empty.
  const bool started = DeepLinks->Submit([auth, pending] {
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
  step("stopping the terminal server and the scheduler", kIntakeStopBudget, [cron = CronService.get()] {
    terminal::StopTerminalServer();
    if (cron) cron->Stop();
  });
  // What the extensions reported is stored before anything else stops: the
  // servers may take their time, and the supervisor's patience is short.
  if (Handlers) {
    Handlers->StopRouting();
    browser::MessageRouter* router = &Handlers->router();
    if (!WithinTime(kReportDrainLimit, [router] { router->WaitIdle(); }))
      utils::Logf("[Shutdown] Reports still in progress after %v; storing what has arrived",
                  utils::DurationText(kReportDrainLimit));
  }
  auto stored = StartExitStep([logger = TaskLogger.get(), debug = DebugCoordinator.get()] {
    if (logger) logger->Flush();
    if (debug) debug->Flush();
  });
  if (stored && stored->wait_for(kStoreFlushBudget) != std::future_status::ready)
    utils::Logf("[Shutdown] storing task and debug rows still in progress after %v; going on",
                utils::DurationText(kStoreFlushBudget));
  // Each server's own wait for requests in flight is its budget less the
  // joins that follow it.
  if (HTTPServer) {
    step("stopping the HTTP server", kHTTPDrainBudget, [http = HTTPServer.get()] {
      if (auto r = http->Stop(kHTTPDrainBudget - std::chrono::milliseconds(100)); !r)
        utils::Logf("[Shutdown] Failed to stop HTTP server: %v", r.error());
    });
  }
  if (MCPServer) {
    step("stopping the MCP server", kMCPDrainBudget, [mcp = MCPServer.get()] {
      if (auto r = mcp->Stop(kMCPDrainBudget - std::chrono::milliseconds(100)); !r)
        utils::Logf("[Shutdown] Failed to stop builtin MCP server: %v", r.error());
    });
  }
  step("stopping market and debug runs", kRunsStopBudget, [market = MarketRuns.get(), debug = DebugManager.get()] {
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
