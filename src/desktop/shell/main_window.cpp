/*
 * Creates the main window and keeps its stored state up to date. The window's own events and the
 * window service's callback all end in one `save` closure, which reads size and position from the
 * window and writes them with the hidden flag through the window service. The closures share one
 * WindowFlags object with a short-lived thread that allows saving once the grace period is over.
 * `window_service` is captured by reference and so must outlive the window.
 */
#include "desktop/shell/main_window.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config/config.h"
#include "desktop/update/update_service.h"
#include "desktop/window/window_geometry.h"
#include "desktop/window/window_service.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace desktop {

namespace {

// Shared by the window's closures and the grace thread, hence the atomics.
struct WindowFlags {
  std::atomic<int32_t> hidden{0};
  std::atomic<int32_t> ready{0};  // nothing is saved during the first moments
};

}  // namespace

utils::Result<std::shared_ptr<ports::ManagedWindow>> CreateWindow(ports::WindowFactory* factory,
                                                                  desktop::WindowService& window_service,
                                                                  desktop::UpdateService* update_service,
                                                                  std::function<bool()> is_quitting,
                                                                  std::chrono::milliseconds save_grace) {
  if (!factory) return utils::Fail("window factory is nil");
  const bool start_hidden = window_service.GetWindowState().hidden;
  // No screen is known before the shell runs: 1024 x 768 at (0, 0) lets the
  // shell centre the window itself.
  ports::Rect screen = factory->PrimaryScreenBounds().value_or(ports::Rect{});
  WindowGeometry g = desktop::DefaultCenteredGeometry({screen.x, screen.y, screen.width, screen.height});
  utils::Logf("[Window] startup geometry: %dx%d@(%d,%d) (default, centered)", g.width, g.height, g.x, g.y);

  ports::MainWindowOptions options;
  options.title = "VELK Agent";
  // The window opens signed in with the local token.
  options.url = "/#/token/" + config::GetPluginToken();
  options.frameless = true;
  options.hidden = start_hidden;
  options.dev_tools_enabled = true;
  options.x = g.x;
  options.y = g.y;
  options.width = g.width;
  options.height = g.height;
  std::shared_ptr<ports::ManagedWindow> window = factory->NewMainWindow(options);
  if (!window) return utils::Fail("Could not create window");
  // The update service gets a bare pointer, which does not keep the window alive.
  if (update_service) update_service->SetWindow(window.get());

  auto flags = std::make_shared<WindowFlags>();
  flags->hidden = start_hidden ? 1 : 0;
  auto grace = utils::StartDetached("window-grace", [flags, save_grace] {
    std::this_thread::sleep_for(save_grace);
    flags->ready = 1;
  });
  if (!grace) flags->ready = 1;  // saves from the start rather than never

  // The window is held weakly: the closures live inside it.
  std::weak_ptr<ports::ManagedWindow> weak = window;
  auto save = [flags, weak, &window_service](bool hidden) {
    // With the default grace of one second, a resize at 400 ms is dropped and one at 1200 ms is
    // saved.
    if (flags->ready.load() == 0) return;
    auto w = weak.lock();
    if (!w) return;
    auto [width, height] = w->Size();
    auto [x, y] = w->Position();
    if (auto r = window_service.SaveWindowState(width, height, x, y, hidden); !r)
      utils::Logf("Failed to save window state: %v", r.error());
  };
  window->OnResized([flags, save] { save(flags->hidden.load() == 1); });
  window->OnMoved([flags, save] { save(flags->hidden.load() == 1); });
  window->OnCloseAttempt([flags, save, is_quitting, &window_service] {
    // False lets the close go through; true keeps the window, only hidden.
    if (is_quitting && is_quitting()) return false;
    // Set before the window is hidden, so that a move or resize event during the hiding is saved
    // as hidden too.
    flags->hidden = 1;
    save(true);
    window_service.HideWindow();
    return true;
  });
  window_service.SetWindow(window, [flags, save](bool hidden) {
    flags->hidden = hidden ? 1 : 0;
    save(hidden);
  });
  // Comes last, so that the handlers are in place for the events that showing causes.
  window->Show();
  return window;
}

}  // namespace desktop
