/*
 * Wraps each service pointer in the controller that serves it and hands the set to the caller, who
 * owns the controllers; the services stay owned elsewhere, and a null pointer is passed on as it
 * is.
 */
#include "routes/host_controllers.h"

namespace routes {

HostControllers NewHostControllers(const HostRouteDeps& d) {
  HostControllers c;
  c.i18n = std::make_unique<routes::I18nController>(d.i18n_service);
  c.action = std::make_unique<routes::ActionController>(d.action_service);
  c.window = std::make_unique<routes::WindowController>(d.window_service);
  c.approval = std::make_unique<routes::LocalResourceApprovalController>(d.approval_service);
  c.update = std::make_unique<routes::UpdateController>(d.update_service);
  c.crash_log = std::make_unique<routes::CrashLogController>(d.crash_log_service);
  c.system = std::make_unique<routes::SystemController>(d.system_service);
  return c;
}

}  // namespace routes
