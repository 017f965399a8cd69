// Every long-lived service of the running application, built once by
// InitServices and owned here until the process ends. Services refer to
// each other through plain pointers into this record; nothing is looked up
// anywhere else.
#pragma once

#include <filesystem>
#include <memory>

#include "core/service/category_service.h"
#include "core/service/db_service.h"
#include "host/builtin/builtin_routes.h"
#include "host/http/http_server.h"
#include "host/process/crash_log_service.h"
#include "host/system/i18n_service.h"
#include "host/system/step_operation_service.h"
#include "host/system/system_service.h"
#include "host/system/testpage_service.h"

namespace app {

struct ServiceContainer {
  std::unique_ptr<service::DBService> DBService;
  std::unique_ptr<service::I18nService> I18nService;
  std::unique_ptr<service::StepOperationService> StepOperationService;
  std::unique_ptr<service::CrashLogService> CrashLogService;
  std::unique_ptr<service::CategoryService> CategoryService;
  std::unique_ptr<service::TestPageService> TestPageService;
  std::unique_ptr<service::SystemService> SystemService;
  std::unique_ptr<service::BuiltinRoutes> BuiltinRoutes;
  std::unique_ptr<service::HTTPServer> HTTPServer;

  // Set by the window shell once it exists: brings the main window up.
  std::function<void()> bring_to_front;

  // Stops, in order, what StartBackgroundTasks started.
  void Shutdown();
};

// Builds and wires every service; never fails (a part that can't be built
// is logged and left out).
std::unique_ptr<ServiceContainer> InitServices(const std::filesystem::path& config_dir);

}  // namespace app
