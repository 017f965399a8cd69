// The routes under /api/v1/system/, /api/v1/window/ and the language route:
// opening a file or folder on the desktop, any settings row (secret rows
// through their sealing saves), the main window and its saved geometry, and
// the language of the program's own messages.
#pragma once

#include "host/http/controller.h"

namespace i18n {
class I18nService;
}  // namespace i18n
namespace host {
class SystemService;
}  // namespace host
namespace desktop {
class WindowService;
}  // namespace desktop

namespace routes {

class SystemController : public host::Controller {
 public:
  explicit SystemController(host::SystemService* system_service) : system_service_(system_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  host::SystemService* const system_service_;
};

// Without a window (headless) hiding and showing do nothing and succeed,
// and the screen height reads 0.
class WindowController : public host::Controller {
 public:
  explicit WindowController(desktop::WindowService* window_service) : window_service_(window_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  desktop::WindowService* const window_service_;
};

// Its one route needs no token, so the UI can set the language before
// login.
class I18nController : public host::Controller {
 public:
  explicit I18nController(i18n::I18nService* i18n_service) : i18n_service_(i18n_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  i18n::I18nService* const i18n_service_;
};

}  // namespace routes
