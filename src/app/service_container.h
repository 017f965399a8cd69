// Every long-lived service of the running application, built once by
// InitServices and owned here until the process ends. Services refer to
// each other through plain pointers into this record; nothing is looked up
// anywhere else. Fields are declared so that each is destroyed before what
// it points into. They follow the naming rule, lower_case after the service
// each holds: the record is the program's own, never read or written as
// JSON, and it holds more than the services (the adapters, pools and
// controllers beside them), in the order their destruction needs.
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
#include "core/logger/held_run_ends.h"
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
#include "host/http/page_sessions.h"
#include "host/http/proof_routes.h"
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
  std::unique_ptr<store::DBService> db_service;
  // Outlive every user: the facade, the router, the finisher, the MCP tools.
  std::unique_ptr<mcpclient::MCPService> mcp_service;
  std::unique_ptr<ai::CLIChat> cli_chat;  // before the chat service, which holds it
  std::unique_ptr<ai::AIService> ai_service;
  std::unique_ptr<desktop::WindowService> window_service;
  std::unique_ptr<desktop::UpdateService> update_service;
  // The UI pages' sessions: outlive the hub and the server, which ask them.
  std::unique_ptr<host::PageSessions> page_sessions;
  std::unique_ptr<browser::WSManager> ws_manager;
  std::unique_ptr<browser::WSManagerHub> hub_adapter;
  // Shared by the task logger and the workflow log.
  std::shared_ptr<logger::HeldRunEnds> held_run_ends;
  std::unique_ptr<logger::TaskLogger> task_logger;
  std::unique_ptr<notify::ActionService> action_service;
  // Destroyed after the router (it wakes requesters still waiting).
  std::unique_ptr<browser::LocalResourceApprovalService> approval_service;
  std::unique_ptr<browser::LocalExecutor> clipboard;
  std::unique_ptr<browser::RecorderService> recorder_service;
  std::unique_ptr<mcp::DebugCoordinator> debug_coordinator;
  std::unique_ptr<browser::TaskStorageService> task_storage_service;
  std::unique_ptr<browser::TaskClientService> task_client_service;
  std::unique_ptr<browser::TaskDebugService> task_debug_service;
  // The market client outlives the task service, which runs market tasks
  // through it.
  std::unique_ptr<cloud::MCPConfigProvider> market_mcp_config;
  std::unique_ptr<cloud::TaskRemoteService> task_remote_service;
  std::unique_ptr<browser::TaskService> task_service;
  std::unique_ptr<browser::DispatchRecordingControl> recording;
  std::unique_ptr<browser::ExtensionFileService> file_service;
  std::unique_ptr<i18n::I18nService> i18n_service;
  std::unique_ptr<eventbus::StepOperationService> step_operation_service;
  std::unique_ptr<host::CrashLogService> crash_log_service;
  std::unique_ptr<store::CategoryService> category_service;
  std::unique_ptr<host::TestPageService> test_page_service;
  std::unique_ptr<host::SystemService> system_service;
  // Destroyed before the hub: it ends its pending connection checks.
  std::unique_ptr<browser::BrowserService> browser_service;
  std::unique_ptr<workflow::DebugManager> debug_manager;
  std::unique_ptr<workflow::WorkflowLogService> workflow_log_service;
  std::unique_ptr<workflow::WorkflowService> workflow_service;
  std::unique_ptr<workflow::WorkflowDebugService> workflow_debug_service;
  std::unique_ptr<engine::DBWorkflowProvider> workflow_provider;
  std::unique_ptr<engine::WorkflowEngine> workflow_engine;
  std::unique_ptr<browser::EngineRunEnds> run_ends;
  std::unique_ptr<taskrun::TaskRunStarter> task_run_starter;
  std::unique_ptr<workflow::WorkflowRunStarter> workflow_run_starter;
  std::unique_ptr<store::SavedRunService> task_run_service;
  std::unique_ptr<store::SavedRunService> workflow_run_service;
  std::unique_ptr<scheduler::UpdateChecker> update_checker;
  std::unique_ptr<scheduler::CronService> cron_service;
  std::unique_ptr<finisher::Finisher> finisher;
  std::unique_ptr<flowai::FlowAIService> flow_ai_service;
  std::unique_ptr<flowai::UniversalAIService> universal_ai_service;
  std::unique_ptr<routes::FlowAIController> flow_ai_controller;
  std::unique_ptr<routes::UniversalAIController> universal_ai_controller;
  std::unique_ptr<routes::CheckController> check_controller;
  std::unique_ptr<cloud::WorkflowShareService> workflow_share_service;
  std::unique_ptr<cloud::RouterCloudAPI> router_cloud;
  routes::Controllers routes;
  routes::HostControllers host_routes;
  std::unique_ptr<routes::AIController> ai_controller;
  std::unique_ptr<routes::MCPController> mcp_controller;
  std::unique_ptr<desktop::EventBridge> event_bridge;
  // The account service's events go out as the bridge's do.
  std::unique_ptr<ports::EventEmitter> auth_events;
  std::unique_ptr<cloud::AuthService> auth_service;
  std::unique_ptr<routes::AuthController> auth_controller;
  // Cloud clients below hold the account service as their token provider.
  std::unique_ptr<cloud::APIClient> article_client;
  std::unique_ptr<cloud::ArticleService> article_service;
  std::unique_ptr<routes::ArticleController> article_controller;
  std::unique_ptr<cloud::APIClient> requirement_client;
  std::unique_ptr<cloud::RequirementService> requirement_service;
  std::unique_ptr<routes::RequirementController> requirement_controller;
  // The market test's own sharing client; its processor runs tasks and
  // workflows, so it goes before the task service and the engine.
  std::unique_ptr<cloud::WorkflowShareService> market_share_service;
  std::unique_ptr<cloud::MarketTestService> market_test_service;
  std::unique_ptr<routes::MarketTestController> market_test_controller;
  // Deep links are handled one at a time, off the request that brought
  // them: they wait in PendingLinks, which one job on DeepLinks drains.
  std::unique_ptr<desktop::DeepLinkQueue> pending_links;
  std::unique_ptr<utils::WorkerPool> deep_links;
  std::unique_ptr<host::BuiltinRoutes> builtin_routes;
  std::unique_ptr<host::ProofRoutes> proof_routes;
  std::unique_ptr<host::HTTPServer> http_server;
  // Deletes the temporary workflows of market runs; outlives the MCP server.
  std::unique_ptr<mcp::MarketRunCleaner> market_runs;
  // Absent when it could not be built; then neither started nor stopped.
  std::unique_ptr<mcp::BuiltinMCPServer> mcp_server;
  // Installed by SetupWSHandlers once the window shell's emitter exists.
  std::unique_ptr<browser::WSHandlers> handlers;

  // Set by the window shell once it exists: brings the main window up.
  std::function<void()> bring_to_front;

  // The window shell and its main window (none headless). The event bridge,
  // the update service, the socket handlers and the signal watcher point
  // into them, so they live as long as the container. Last, so they go
  // first: the window still saves its state through the window service.
  desktop::DesktopPorts shell;
  std::shared_ptr<ports::ManagedWindow> main_window;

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
