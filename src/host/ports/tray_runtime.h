// Creates the tray icon and its menu, and quits the program (the tray's
// Quit, signals and the app menu all end the event loop through it).
#pragma once

#include <memory>

#include "host/ports/system_tray.h"
#include "host/ports/tray_menu.h"

namespace ports {

class TrayRuntime {
 public:
  virtual ~TrayRuntime() = default;
  // None where the desktop has no tray.
  virtual std::shared_ptr<SystemTray> NewSystemTray() = 0;
  virtual std::shared_ptr<TrayMenu> NewTrayMenu() = 0;
  virtual void Quit() = 0;
};

}  // namespace ports
