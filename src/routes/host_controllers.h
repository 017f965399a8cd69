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
  notify::ActionService* action_service = nullptr;
  browser::LocalResourceApprovalService* approval_service = nullptr;
  host::SystemService* system_service = nullptr;
  desktop::WindowService* window_service = nullptr;
  i18n::I18nService* i18n_service = nullptr;
  desktop::UpdateService* update_service = nullptr;
  host::CrashLogService* crash_log_service = nullptr;
};

struct HostControllers {
  std::unique_ptr<routes::I18nController> i18n;
  std::unique_ptr<routes::ActionController> action;
  std::unique_ptr<routes::WindowController> window;
  std::unique_ptr<routes::LocalResourceApprovalController> approval;
  std::unique_ptr<routes::UpdateController> update;
  std::unique_ptr<routes::CrashLogController> crash_log;
  std::unique_ptr<routes::SystemController> system;
};

// Building has no side effects.
HostControllers NewHostControllers(const HostRouteDeps& deps);

}  // namespace routes
