/*
 * Fits a window rectangle to a screen, settling the size before the position because the furthest
 * allowed corner depends on the final width and height. Centring takes its size from the same
 * rules, then works out its own corner.
 */
#include "desktop/window/window_geometry.h"

#include <algorithm>

namespace desktop {

namespace {

// A max of 0 or less means no cap. On a screen 400 wide max is 360, below the 400 minimum, so a
// request of 1024 ends at 360.
int64_t BoundSize(int64_t size, int64_t fallback, int64_t minimum, int64_t max) {
  if (size < minimum) size = fallback;
  if (max > 0 && max < size) size = max;
  // A screen smaller than the minimum wins over it.
  int64_t lower = (max >= 1 && max < minimum) ? max : minimum;
  return std::max(size, lower);
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) {
  if (v > hi) v = hi;
  if (v < lo) v = lo;  // when hi < lo, the lower end wins
  return v;
}

}  // namespace

NormalizedGeometry NormalizeWindowGeometry(const WindowGeometry& g, const ScreenArea& screen) {
  const auto max_w = static_cast<int64_t>(0.9 * static_cast<double>(screen.width));
  const auto max_h = static_cast<int64_t>(0.8 * static_cast<double>(screen.height));
  WindowGeometry out = g;
  out.width = BoundSize(g.width, kDefaultWindowWidth, kMinWindowWidth, max_w);
  out.height = BoundSize(g.height, kDefaultWindowHeight, kMinWindowHeight, max_h);
  if (screen.width > 0 && screen.height > 0) {
    out.x = Clamp(g.x, screen.x, screen.x + screen.width - out.width);
    out.y = Clamp(g.y, screen.y, screen.y + screen.height - out.height);
  }
  return {out, !(out == g)};
}

WindowGeometry DefaultCenteredGeometry(const ScreenArea& screen) {
  WindowGeometry g = NormalizeWindowGeometry({kDefaultWindowWidth, kDefaultWindowHeight, 0, 0}, screen).geometry;
  if (screen.width <= 0 || screen.height <= 0) return {g.width, g.height, 0, 0};
  // On a 1920 x 1080 screen at (0, 0) the size stays 1024 x 768, giving x = 448 and y = 156.
  g.x = screen.x + (screen.width - g.width) / 2;
  g.y = screen.y + (screen.height - g.height) / 2;
  return g;
}

}  // namespace desktop
