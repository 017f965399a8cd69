// Declares the main window before the window shell runs.
#pragma once

#include <memory>
#include <optional>

#include "host/ports/geometry.h"
#include "host/ports/managed_window.h"

namespace ports {

class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  // None when the shell can't provide a window.
  virtual std::shared_ptr<ManagedWindow> NewMainWindow(const MainWindowOptions& options) = 0;
  virtual std::optional<Rect> PrimaryScreenBounds() = 0;
};

}  // namespace ports
