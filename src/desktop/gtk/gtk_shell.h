// The window shell on WebKitGTK 4.1 with an Ayatana tray icon: one
// top-level window whose whole area is a web view of the UI, message boxes,
// named events between the program and the page, and the tray.
//
// It is built as a module of its own that the program carries inside the
// executable and loads only when a display exists: WebKit starts threads
// as soon as it is loaded, and those must not exist before the program has
// set up its signal handling (nor at all in the supervisor or headless).
#pragma once

#include <string>

#include "desktop/shell/desktop_runtime.h"

namespace desktop {

// What the module needs of the program.
struct GtkShellHost {
  void (*log)(const std::string& line) = nullptr;
  // Opens an outside page in the user's browser (checked by the program).
  void (*open_url)(const std::string& url) = nullptr;
};

// The module's one entry point: opens the display (gtk_init_check) on the
// calling thread, which becomes the shell's main thread, and fills `out`;
// false when the display cannot be opened.
using NewGtkShellFn = bool (*)(const GtkShellHost* host, const DesktopRuntimeOptions* options, DesktopPorts* out);
inline constexpr const char* kNewGtkShellSymbol = "velk_new_gtk_shell";

// The script the page gets before its own: window.velk.emit(name, payload)
// sends an event to the program, window.velk.on(name, callback) receives
// the program's events; an element with the attribute data-velk-drag moves
// the frameless window when dragged.
extern const char* const kPageBridgeScript;

}  // namespace desktop
