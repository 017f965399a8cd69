/*
 * Builds the tray icon and its menu through the tray ports. Without a tray runtime or an icon it
 * does nothing; without a menu the icon keeps its click alone. The services are held as bare
 * pointers and must outlive the tray.
 */
#include "desktop/shell/tray.h"

#include "desktop/update/update_service.h"
#include "desktop/window/window_service.h"

namespace desktop {

void SetupSystemTray(ports::TrayRuntime* tray_runtime, std::string_view icon, desktop::WindowService* window_service,
                     desktop::UpdateService* update_service, std::function<void()> mark_quitting) {
  if (!tray_runtime) return;
  auto tray = tray_runtime->NewSystemTray();
  if (!tray) return;
  auto show = [window_service] {
    if (window_service) window_service->ShowWindow();
  };
  tray->SetIcon(icon);
  tray->SetTooltip("VELK Agent");
  tray->OnClick(show);

  auto menu = tray_runtime->NewTrayMenu();
  if (!menu) return;
  menu->AddItem("Show", show);
  menu->AddItem("Check for Updates", [update_service] {
    if (update_service) update_service->CheckForUpdatesAction();
  });
  menu->AddSeparator();
  menu->AddItem("Quit", [tray_runtime, mark_quitting] {
    // Marked first, so that a close during the quit is not turned into a hide.
    if (mark_quitting) mark_quitting();
    tray_runtime->Quit();
  });
  tray->SetMenu(menu);
}

}  // namespace desktop
