// The tray icon and its menu: a click or "Show" brings the window back,
// "Check for Updates" runs the user's update check, "Quit" ends the
// program. Built once during start-up through the tray ports.
#pragma once

#include <functional>
#include <string_view>

#include "host/ports/tray_runtime.h"

namespace desktop {
class UpdateService;
class WindowService;
}  // namespace desktop

namespace desktop {

// `mark_quitting` sets the process-wide quitting flag before the quit.
void SetupSystemTray(ports::TrayRuntime* tray_runtime, std::string_view icon, desktop::WindowService* window_service,
                     desktop::UpdateService* update_service, std::function<void()> mark_quitting);

}  // namespace desktop
