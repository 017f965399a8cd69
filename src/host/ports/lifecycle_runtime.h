// The window shell's life: callbacks for the UI's "frontend-ready" and for
// launch URLs handed over by a later start, and the event loop itself.
#pragma once

#include <functional>
#include <string>

#include "utils/error.h"

namespace ports {

class LifecycleRuntime {
 public:
  virtual ~LifecycleRuntime() = default;
  // Runs every time the UI reports ready, not only the first.
  virtual void OnFrontendReady(std::function<void()> callback) = 0;
  virtual void OnLaunchedWithURL(std::function<void(const std::string& url)> callback) = 0;
  // Blocks the calling (main) thread until the program quits.
  virtual utils::Result<void> Run() = 0;
};

}  // namespace ports
