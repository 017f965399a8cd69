// Acts on the main window: visibility, geometry and screen. Before the
// window shell runs, operations do nothing and queries answer the declared
// or zero values.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "host/ports/geometry.h"
#include "host/ports/window_controller.h"

namespace ports {

class WindowRuntime : public WindowController {
 public:
  // Height of the screen that holds the window; 0 when none is known.
  virtual int64_t GetScreenHeight() = 0;
  virtual void Hide() = 0;
  virtual bool IsMinimised() = 0;
  virtual std::pair<int64_t, int64_t> Position() = 0;  // x, y
  // The screen to place the window on; none when the shell reports none.
  virtual std::optional<Rect> PreferredScreenBounds() = 0;
  virtual void Restore() = 0;  // un-minimise
  virtual void SetAlwaysOnTop(bool on_top) = 0;
  virtual void SetPosition(int64_t x, int64_t y) = 0;
  virtual void SetSize(int64_t width, int64_t height) = 0;
  virtual std::pair<int64_t, int64_t> Size() = 0;  // width, height
  virtual void UnMaximise() = 0;
};

}  // namespace ports
