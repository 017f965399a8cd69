// Plain records shared by the window ports: a screen area and the main
// window's declaration. Sizes and positions are logical pixels.
#pragma once

#include <cstdint>
#include <string>

namespace ports {

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct MainWindowOptions {
  std::string Title;
  std::string URL;
  bool Frameless = false;
  bool Hidden = false;           // start hidden
  bool DevToolsEnabled = false;  // ask for the web inspector at start
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace ports
