// The main window: declared once before the window shell runs, wired to
// the window and update services, and made to outlive its close button:
// closing hides it to the tray, only a quit ends the program. Moves,
// resizes, hides and shows keep window_state.json current.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "host/ports/window_factory.h"
#include "utils/error.h"

namespace desktop {
class UpdateService;
class WindowService;
}  // namespace desktop

namespace desktop {

// Fails with "window factory is nil" or "Could not create window" (the
// headless shell has no window); the caller then ends the process with
// exit code 1 unless it runs headless on purpose. `is_quitting` tells
// whether a quit was requested; then a close really closes.
utils::Result<std::shared_ptr<ports::ManagedWindow>> CreateWindow(
    ports::WindowFactory* factory, desktop::WindowService& window_service, desktop::UpdateService* update_service,
    std::function<bool()> is_quitting, std::chrono::milliseconds save_grace = std::chrono::seconds(1));

}  // namespace desktop
