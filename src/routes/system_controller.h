// The routes under /api/v1/system/, /api/v1/window/ and the language route:
// opening a file or folder on the desktop, any settings row (secret rows
// through their sealing saves), the main window and its saved geometry, and
// the language of the program's own messages.
#pragma once

#include "host/http/controller.h"

namespace service {
class I18nService;
class SystemService;
class WindowService;
}  // namespace service

namespace controller {

class SystemController : public service::Controller {
 public:
  explicit SystemController(service::SystemService* system_service) : systemService(system_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::SystemService* const systemService;
};

// Without a window (headless) hiding and showing do nothing and succeed,
// and the screen height reads 0.
class WindowController : public service::Controller {
 public:
  explicit WindowController(service::WindowService* window_service) : windowService(window_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::WindowService* const windowService;
};

// Its one route needs no token, so the UI can set the language before
// login.
class I18nController : public service::Controller {
 public:
  explicit I18nController(service::I18nService* i18n_service) : i18nService(i18n_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::I18nService* const i18nService;
};

}  // namespace controller
