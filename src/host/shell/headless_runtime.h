// The window shell for machines without a display: no window, no tray, no
// dialogs. The event loop just waits for a quit; UI events go nowhere (the
// UI's WebSocket clients still get them through the event bridge). Since
// no page exists to report "frontend-ready", the start-up fires that hook
// itself once the servers are up.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/ports/app_menu_runtime.h"
#include "host/ports/dialog_notifier.h"
#include "host/ports/event_emitter.h"
#include "host/ports/lifecycle_runtime.h"
#include "host/ports/tray_runtime.h"
#include "host/ports/window_factory.h"

namespace host {

class HeadlessRuntime : public ports::LifecycleRuntime,
                        public ports::TrayRuntime,
                        public ports::EventEmitter,
                        public ports::DialogNotifier,
                        public ports::AppMenuRuntime,
                        public ports::WindowFactory {
 public:
  // LifecycleRuntime
  void OnFrontendReady(std::function<void()> callback) override;
  void OnLaunchedWithURL(std::function<void(const std::string& url)> callback) override;
  utils::Result<void> Run() override;

  // TrayRuntime: no tray here; Quit ends Run (or makes the next Run return
  // at once when it comes before the loop).
  std::shared_ptr<ports::SystemTray> NewSystemTray() override { return nullptr; }
  std::shared_ptr<ports::TrayMenu> NewTrayMenu() override { return nullptr; }
  void Quit() override;

  // EventEmitter: nothing to emit to.
  void Emit(const std::string&, const utils::Json&) override {}

  // DialogNotifier: the text goes to the log.
  void Error(const std::string& title, const std::string& message) override;
  void Info(const std::string& title, const std::string& message) override;

  // AppMenuRuntime
  void SetupAppMenu(std::function<void()> on_quit) override;

  // WindowFactory: no window can be made.
  std::shared_ptr<ports::ManagedWindow> NewMainWindow(const ports::MainWindowOptions&) override { return nullptr; }
  std::optional<ports::Rect> PrimaryScreenBounds() override { return std::nullopt; }

  // Runs the frontend-ready callbacks, as a page would on load.
  void FireFrontendReady();
  // Runs once when the loop ends, before Run returns.
  void OnShutdown(std::function<void()> hook);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::function<void()>> ready_;
  std::function<void()> shutdown_;
};

}  // namespace host
