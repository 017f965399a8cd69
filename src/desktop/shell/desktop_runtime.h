// Builds the window shell the program runs in: the WebKitGTK window with
// its tray when the program was built with them and a display exists,
// otherwise the headless shell. Either way the services get the same
// ports; nothing shows until the lifecycle's Run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/ports/app_menu_runtime.h"
#include "host/ports/dialog_notifier.h"
#include "host/ports/event_emitter.h"
#include "host/ports/lifecycle_runtime.h"
#include "host/ports/tray_runtime.h"
#include "host/ports/window_factory.h"

namespace desktop {

struct DesktopRuntimeOptions {
  // The UI the window loads (the asset server); the window's URL option is
  // resolved against it.
  std::string ui_url = "http://127.0.0.1:9345/";
  // <config>/data: the web view's own data lives in its "webview" folder.
  std::filesystem::path data_dir;
  // Runs once when the event loop ends, before Run returns (the
  // container's shut-down).
  std::function<void()> on_shutdown;
  // Sets the process-wide quitting flag; the tray runtime's Quit calls it.
  std::function<void()> mark_quitting;
};

struct DesktopPorts {
  std::shared_ptr<ports::EventEmitter> events;
  std::shared_ptr<ports::DialogNotifier> dialogs;
  std::shared_ptr<ports::TrayRuntime> tray;
  std::shared_ptr<ports::AppMenuRuntime> menu;
  std::shared_ptr<ports::WindowFactory> windows;
  std::shared_ptr<ports::LifecycleRuntime> lifecycle;
  bool headless = true;
  // Headless only: runs the frontend-ready callbacks, since no page can;
  // call it once the HTTP and MCP servers are up. Empty otherwise.
  std::function<void()> fire_frontend_ready;
};

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool HaveDisplay();
// True when this build carries the WebKitGTK shell.
bool HaveGtkShell();

// Call on the main thread, once.
DesktopPorts NewDesktopRuntime(const DesktopRuntimeOptions& options);
// The headless shell whatever the machine offers.
DesktopPorts NewHeadlessRuntime(const DesktopRuntimeOptions& options);

}  // namespace desktop
