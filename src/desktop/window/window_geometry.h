// Sizing and placing the main window relative to a screen: keeping a
// geometry inside the screen, and the default size centred on it.
#pragma once

#include <cstdint>

namespace desktop {

inline constexpr int64_t kDefaultWindowWidth = 1024;
inline constexpr int64_t kDefaultWindowHeight = 768;
inline constexpr int64_t kMinWindowWidth = 400;
inline constexpr int64_t kMinWindowHeight = 300;

struct WindowGeometry {
  int64_t width = 0, height = 0, x = 0, y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

struct NormalizedGeometry {
  WindowGeometry geometry;
  bool changed = false;
};

struct ScreenArea {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// Bounds the size by 90 % x 80 % of the screen (and the 400 x 300 minimum
// unless the screen is smaller), and moves the window inside the screen
// when the screen is known (width and height above 0).
NormalizedGeometry NormalizeWindowGeometry(const WindowGeometry& g, const ScreenArea& screen);

// 1024 x 768 bounded by the screen, centred on it; at (0, 0) without a
// usable screen.
WindowGeometry DefaultCenteredGeometry(const ScreenArea& screen);

}  // namespace desktop
