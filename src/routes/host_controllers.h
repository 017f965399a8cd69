// The notification, local-file approval, system, window, language, update
// and crash-log routes for the composition root: the services they call
// and the controllers built from them, each a named field so the root can
// place it in the server's registration order.
#pragma once

#include <memory>

#include "routes/action_controller.h"
#include "routes/crash_log_controller.h"
#include "routes/local_resource_approval_controller.h"
#include "routes/system_controller.h"
#include "routes/update_controller.h"

namespace routes {

// Every pointer may be null: a route whose service is missing answers
// "<service> not initialized" (the crash route still answers success).
struct HostRouteDeps {
  service::ActionService* action_service = nullptr;
  service::LocalResourceApprovalService* approval_service = nullptr;
  service::SystemService* system_service = nullptr;
  service::WindowService* window_service = nullptr;
  service::I18nService* i18n_service = nullptr;
  service::UpdateService* update_service = nullptr;
  service::CrashLogService* crash_log_service = nullptr;
};

struct HostControllers {
  std::unique_ptr<controller::I18nController> i18n;
  std::unique_ptr<controller::ActionController> action;
  std::unique_ptr<controller::WindowController> window;
  std::unique_ptr<controller::LocalResourceApprovalController> approval;
  std::unique_ptr<controller::UpdateController> update;
  std::unique_ptr<controller::CrashLogController> crash_log;
  std::unique_ptr<controller::SystemController> system;
};

// Building has no side effects.
HostControllers NewHostControllers(const HostRouteDeps& deps);

}  // namespace routes
