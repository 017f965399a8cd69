// Plain records shared by the window ports: a screen area and the main
// window's declaration. Sizes and positions are logical pixels.
#pragma once

#include <cstdint>
#include <string>

namespace ports {

struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

struct MainWindowOptions {
  std::string title;
  std::string url;
  bool frameless = false;
  bool hidden = false;             // start hidden
  bool dev_tools_enabled = false;  // ask for the web inspector at start
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

}  // namespace ports
