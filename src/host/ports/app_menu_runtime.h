// Declares the application menu; its only entry is the quit action.
#pragma once

#include <functional>

namespace ports {

class AppMenuRuntime {
 public:
  virtual ~AppMenuRuntime() = default;
  virtual void SetupAppMenu(std::function<void()> on_quit) = 0;
};

}  // namespace ports
