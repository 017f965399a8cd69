// The window shell on WebKitGTK 4.1 with an Ayatana tray icon: one
// top-level window whose whole area is a web view of the UI, message boxes,
// named events between the program and the page, and the tray. Built only
// when the packages exist; chosen at run time when a display can be opened.
#pragma once

#include <optional>

#include "desktop/shell/desktop_runtime.h"

namespace app {

// Opens the display (gtk_init_check) on the calling thread, which becomes
// the shell's main thread; none when the display cannot be opened.
std::optional<DesktopPorts> NewGtkShell(const DesktopRuntimeOptions& options);

// The script the page gets before its own: window.velk.emit(name, payload)
// sends an event to the program, window.velk.on(name, callback) receives
// the program's events; an element with the attribute data-velk-drag moves
// the frameless window when dragged.
extern const char* const kPageBridgeScript;

}  // namespace app
