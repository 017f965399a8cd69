// The main window as its owner sees it: every window operation plus the
// change and close callbacks.
#pragma once

#include <functional>

#include "host/ports/window_runtime.h"

namespace ports {

class ManagedWindow : public WindowRuntime {
 public:
  // The callback answers true to keep the window open.
  virtual void OnCloseAttempt(std::function<bool()> callback) = 0;
  virtual void OnMoved(std::function<void()> callback) = 0;
  virtual void OnResized(std::function<void()> callback) = 0;
};

}  // namespace ports
