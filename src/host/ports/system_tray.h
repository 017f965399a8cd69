// One tray icon with its tooltip, click action and menu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/ports/tray_menu.h"

namespace ports {

class SystemTray {
 public:
  virtual ~SystemTray() = default;
  virtual void OnClick(std::function<void()> callback) = 0;
  virtual void SetIcon(std::string_view image_bytes) = 0;
  virtual void SetMenu(std::shared_ptr<TrayMenu> menu) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
};

}  // namespace ports
