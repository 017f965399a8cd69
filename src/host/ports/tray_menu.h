// The tray icon's menu, built entry by entry.
#pragma once

#include <functional>
#include <string>

namespace ports {

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void AddItem(const std::string& label, std::function<void()> callback) = 0;
  virtual void AddSeparator() = 0;
};

}  // namespace ports
