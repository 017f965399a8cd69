// The least a service needs to bring the main window forward.
#pragma once

namespace ports {

class WindowController {
 public:
  virtual ~WindowController() = default;
  virtual void Focus() = 0;
  virtual void Show() = 0;
};

}  // namespace ports
