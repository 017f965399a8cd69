// Every long-lived service of the running application, built once by
// InitServices and owned here until the process ends. Services refer to
// each other through plain pointers into this record; nothing is looked up
// anywhere else. Fields are declared so that each is destroyed before what
// it points into.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "ai/ai_service.h"
#include "browser/approval/local_resource_approval_service.h"
#include "browser/clipboard/local_executor.h"
#include "browser/dispatch/task_client_service.h"
#include "browser/dispatch/task_debug_service.h"
#include "browser/files/extension_files.h"
#include "browser/finisher/finisher.h"
#include "browser/profile/browser_service.h"
#include "browser/recorder/recorder_service.h"
#include "browser/router/recording_control_adapter.h"
#include "browser/router/router_hub.h"
#include "browser/router/run_end_listener.h"
#include "browser/router/ws_handlers.h"
#include "browser/task/task_service.h"
#include "browser/task/task_storage_service.h"
#include "browser/ws/ws_manager.h"
#include "cloud/article_service.h"
#include "cloud/auth_service.h"
#include "cloud/market_test_service.h"
#include "cloud/mcp_config_provider.h"
#include "cloud/requirement_service.h"
#include "cloud/router_cloud_api.h"
#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/eventbus/step_operation_service.h"
#include "core/i18n/i18n_service.h"
#include "core/logger/task_logger.h"
#include "core/store/category_service.h"
#include "core/store/db_service.h"
#include "core/store/saved_run_service.h"
#include "desktop/bridge/event_bridge.h"
#include "desktop/deeplink/deep_link_queue.h"
#include "desktop/shell/desktop_runtime.h"
#include "desktop/update/update_service.h"
#include "desktop/window/window_service.h"
#include "engine/workflow_engine.h"
#include "engine/workflow_provider.h"
#include "host/builtin/builtin_routes.h"
#include "host/builtin/testpage_service.h"
#include "host/http/http_server.h"
#include "host/process/crash_log_service.h"
#include "host/settings/system_service.h"
#include "mcp/debug/debug_coordinator.h"
#include "mcp/server/builtin_mcp_server.h"
#include "mcp/tools/market_tools.h"
#include "mcpclient/registry/market_mcp_config.h"
#include "mcpclient/registry/mcp_service.h"
#include "notify/action_service.h"
#include "routes/ai_controller.h"
#include "routes/article_controller.h"
#include "routes/auth_controller.h"
#include "routes/check_controller.h"
#include "routes/controllers.h"
#include "routes/flow_ai_controllers.h"
#include "routes/host_controllers.h"
#include "routes/market_test_controller.h"
#include "routes/mcp_controller.h"
#include "routes/requirement_controller.h"
#include "scheduler/cron_service.h"
#include "taskrun/task_run_starter.h"
#include "utils/worker_pool.h"
#include "workflow/debug_manager.h"
#include "workflow/workflow_debug_service.h"
#include "workflow/workflow_log_service.h"
#include "workflow/workflow_run_starter.h"
#include "workflow/workflow_service.h"

namespace app {

struct ServiceContainer {
  std::unique_ptr<store::DBService> DBService;
  // Outlive every user: the facade, the router, the finisher, the MCP tools.
  std::unique_ptr<mcpclient::MCPService> MCPService;
  std::unique_ptr<ai::CLIChat> CLIChat;  // before the chat service, which holds it
  std::unique_ptr<ai::AIService> AIService;
  std::unique_ptr<desktop::WindowService> WindowService;
  std::unique_ptr<desktop::UpdateService> UpdateService;
  std::unique_ptr<browser::WSManager> WSManager;
  std::unique_ptr<browser::WSManagerHub> HubAdapter;
  std::unique_ptr<logger::TaskLogger> TaskLogger;
  std::unique_ptr<notify::ActionService> ActionService;
  // Destroyed after the router (it wakes requesters still waiting).
  std::unique_ptr<browser::LocalResourceApprovalService> ApprovalService;
  std::unique_ptr<browser::LocalExecutor> Clipboard;
  std::unique_ptr<browser::RecorderService> RecorderService;
  std::unique_ptr<mcp::DebugCoordinator> DebugCoordinator;
  std::unique_ptr<browser::TaskStorageService> TaskStorageService;
  std::unique_ptr<browser::TaskClientService> TaskClientService;
  std::unique_ptr<browser::TaskDebugService> TaskDebugService;
  // The market client outlives the task service, which runs market tasks
  // through it.
  std::unique_ptr<cloud::MCPConfigProvider> MarketMCPConfig;
  std::unique_ptr<cloud::TaskRemoteService> TaskRemoteService;
  std::unique_ptr<browser::TaskService> TaskService;
  std::unique_ptr<browser::DispatchRecordingControl> Recording;
  std::unique_ptr<browser::ExtensionFileService> FileService;
  std::unique_ptr<i18n::I18nService> I18nService;
  std::unique_ptr<eventbus::StepOperationService> StepOperationService;
  std::unique_ptr<host::CrashLogService> CrashLogService;
  std::unique_ptr<store::CategoryService> CategoryService;
  std::unique_ptr<host::TestPageService> TestPageService;
  std::unique_ptr<host::SystemService> SystemService;
  // Destroyed before the hub: it ends its pending connection checks.
  std::unique_ptr<browser::BrowserService> BrowserService;
  std::unique_ptr<workflow::DebugManager> DebugManager;
  std::unique_ptr<workflow::WorkflowLogService> WorkflowLogService;
  std::unique_ptr<workflow::WorkflowService> WorkflowService;
  std::unique_ptr<workflow::WorkflowDebugService> WorkflowDebugService;
  std::unique_ptr<engine::DBWorkflowProvider> WorkflowProvider;
  std::unique_ptr<engine::WorkflowEngine> WorkflowEngine;
  std::unique_ptr<browser::EngineRunEnds> RunEnds;
  std::unique_ptr<taskrun::TaskRunStarter> TaskRunStarter;
  std::unique_ptr<workflow::WorkflowRunStarter> WorkflowRunStarter;
  std::unique_ptr<store::SavedRunService> TaskRunService;
  std::unique_ptr<store::SavedRunService> WorkflowRunService;
  std::unique_ptr<scheduler::UpdateChecker> UpdateChecker;
  std::unique_ptr<scheduler::CronService> CronService;
  std::unique_ptr<finisher::Finisher> Finisher;
  std::unique_ptr<flowai::FlowAIService> FlowAIService;
  std::unique_ptr<flowai::UniversalAIService> UniversalAIService;
  std::unique_ptr<routes::FlowAIController> FlowAIController;
  std::unique_ptr<routes::UniversalAIController> UniversalAIController;
  std::unique_ptr<routes::CheckController> CheckController;
  std::unique_ptr<cloud::WorkflowShareService> WorkflowShareService;
  std::unique_ptr<cloud::RouterCloudAPI> RouterCloud;
  routes::Controllers Routes;
  routes::HostControllers HostRoutes;
  std::unique_ptr<routes::AIController> AIController;
  std::unique_ptr<routes::MCPController> MCPController;
  std::unique_ptr<desktop::EventBridge> EventBridge;
  // The account service's events go out as the bridge's do.
  std::unique_ptr<ports::EventEmitter> AuthEvents;
  std::unique_ptr<cloud::AuthService> AuthService;
  std::unique_ptr<routes::AuthController> AuthController;
  // Cloud clients below hold the account service as their token provider.
  std::unique_ptr<cloud::APIClient> ArticleClient;
  std::unique_ptr<cloud::ArticleService> ArticleService;
  std::unique_ptr<routes::ArticleController> ArticleController;
  std::unique_ptr<cloud::APIClient> RequirementClient;
  std::unique_ptr<cloud::RequirementService> RequirementService;
  std::unique_ptr<routes::RequirementController> RequirementController;
  // The market test's own sharing client; its processor runs tasks and
  // workflows, so it goes before the task service and the engine.
  std::unique_ptr<cloud::WorkflowShareService> MarketShareService;
  std::unique_ptr<cloud::MarketTestService> MarketTestService;
  std::unique_ptr<routes::MarketTestController> MarketTestController;
  // Deep links are handled one at a time, off the request that brought
  // them: they wait in PendingLinks, which one job on DeepLinks drains.
  std::unique_ptr<desktop::DeepLinkQueue> PendingLinks;
  std::unique_ptr<utils::WorkerPool> DeepLinks;
  std::unique_ptr<host::BuiltinRoutes> BuiltinRoutes;
  std::unique_ptr<host::HTTPServer> HTTPServer;
  // Deletes the temporary workflows of market runs; outlives the MCP server.
  std::unique_ptr<mcp::MarketRunCleaner> MarketRuns;
  // Absent when it could not be built; then neither started nor stopped.
  std::unique_ptr<mcp::BuiltinMCPServer> MCPServer;
  // Installed by SetupWSHandlers once the window shell's emitter exists.
  std::unique_ptr<browser::WSHandlers> Handlers;

  // Set by the window shell once it exists: brings the main window up.
  std::function<void()> bring_to_front;

  // The window shell and its main window (none headless). The event bridge,
  // the update service, the socket handlers and the signal watcher point
  // into them, so they live as long as the container. Last, so they go
  // first: the window still saves its state through the window service.
  desktop::DesktopPorts Shell;
  std::shared_ptr<ports::ManagedWindow> MainWindow;

  // Stops, in order, what StartBackgroundTasks started.
  void Shutdown();
  // Takes a login token that a velkhub://token/ link carries (only while
  // a web sign-in is pending), then publishes the link to the UI; returns
  // at once.
  void AcceptDeepLink(const std::string& url);
};

// Builds and wires every service; never fails (a part that can't be built
// is logged and left out).
std::unique_ptr<ServiceContainer> InitServices(const std::filesystem::path& config_dir);

// Installs the extension message router and the run reconciler on the hub.
void InstallWSHandlers(ServiceContainer& c, ports::EventEmitter* emitter);

}  // namespace app
