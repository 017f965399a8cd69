#include "desktop/shell/desktop_runtime.h"

#include <cstdlib>

#include "host/shell/headless_runtime.h"
#include "utils/log.h"

#ifdef VELK_HAVE_GTK
#include "desktop/gtk/gtk_shell.h"
#endif

namespace app {

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

bool HaveGtkShell() {
#ifdef VELK_HAVE_GTK
  return true;
#else
  return false;
#endif
}

DesktopPorts NewHeadlessRuntime(const DesktopRuntimeOptions& options) {
  auto rt = std::make_shared<HeadlessRuntime>();
  if (options.on_shutdown) rt->OnShutdown(options.on_shutdown);
  DesktopPorts p;
  p.events = rt;
  p.dialogs = rt;
  p.tray = std::shared_ptr<ports::TrayRuntime>(rt, rt.get());
  p.menu = rt;
  p.windows = rt;
  p.lifecycle = rt;
  p.headless = true;
  p.fire_frontend_ready = [rt] { rt->FireFrontendReady(); };
  return p;
}

DesktopPorts NewDesktopRuntime(const DesktopRuntimeOptions& options) {
#ifdef VELK_HAVE_GTK
  if (HaveDisplay()) {
    if (auto p = NewGtkShell(options)) {
      utils::Log("[Desktop] window shell: WebKitGTK");
      return *p;
    }
    utils::Log("[Desktop] the display cannot be opened; running headless");
  }
#endif
  utils::Log("[Desktop] window shell: headless");
  return NewHeadlessRuntime(options);
}

}  // namespace app
