/*
 * Chooses the window shell at start-up and hands it back as one set of ports. With GTK built in
 * and a display named in the environment, the embedded module is copied to a memory file, loaded,
 * and asked to fill the ports. If that yields nothing, or GTK is not built in, a single headless
 * object fills them instead. A loaded module is not unloaded again.
 */
#include "desktop/shell/desktop_runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/shell/headless_runtime.h"
#include "utils/log.h"

#ifdef VELK_HAVE_GTK
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "desktop/gtk/gtk_shell.h"
#include "host/process/default_opener.h"

// The WebKitGTK shell module, carried inside the executable under the
// symbols src/desktop/CMakeLists.txt gives it.
extern "C" const char kGtkShellModule[] __asm__("velk_gtk_shell_module");
extern "C" const char kGtkShellModuleEnd[] __asm__("velk_gtk_shell_module_end");
#endif

namespace desktop {

#ifdef VELK_HAVE_GTK
namespace {

void HostLog(const std::string& line) { utils::Log(line); }

void HostOpenURL(const std::string& url) {
  if (!host::IsWebAddress(url)) return;
  if (auto r = host::OpenURL(url); !r) utils::Logf("[Desktop] open %s: %v", url, r.error());
}

// Loads the module from memory (no file to go stale beside the program)
// and builds the shell; none when that fails or no display can be opened.
std::optional<DesktopPorts> LoadGtkShell(const DesktopRuntimeOptions& options) {
  // The static initializer runs once, so the module is loaded at most once, and a failed load is
  // remembered as null rather than tried again.
  static void* handle = []() -> void* {
    int fd = ::memfd_create("velk-gtk-shell", MFD_CLOEXEC);
    if (fd < 0) {
      utils::Logf("[Desktop] memfd_create: %s", std::string(std::strerror(errno)));
      return nullptr;
    }
    const char* p = kGtkShellModule;
    size_t left = static_cast<size_t>(kGtkShellModuleEnd - kGtkShellModule);
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        ::close(fd);
        return nullptr;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW resolves the module's functions here, so a missing one fails the load instead of a
    // later call. The mapping outlives the descriptor, which can be closed right after.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!h) utils::Logf("[Desktop] cannot load the window shell: %s", std::string(::dlerror()));
    return h;
  }();
  if (!handle) return std::nullopt;
  auto create = reinterpret_cast<NewGtkShellFn>(::dlsym(handle, kNewGtkShellSymbol));
  if (!create) return std::nullopt;
  // Static because the module is given its address, which has to stay valid after this function
  // returns.
  static const GtkShellHost host{HostLog, HostOpenURL};
  DesktopPorts ports;
  if (!create(&host, &options, &ports)) return std::nullopt;
  return ports;
}

}  // namespace
#endif

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty counts as no display.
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
  auto rt = std::make_shared<host::HeadlessRuntime>();
  if (options.on_shutdown) rt->OnShutdown(options.on_shutdown);
  DesktopPorts p;
  p.events = rt;
  p.dialogs = rt;
  // This pointer shares its count with `rt`, so holding any one of the ports keeps the whole
  // headless object alive.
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
    if (auto p = LoadGtkShell(options)) {
      utils::Log("[Desktop] window shell: WebKitGTK");
      return *p;
    }
    utils::Log("[Desktop] the display cannot be opened; running headless");
  }
#endif
  utils::Log("[Desktop] window shell: headless");
  return NewHeadlessRuntime(options);
}

}  // namespace desktop
