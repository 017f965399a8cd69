// The routes under /api/v1/browser/: the browser profiles tasks run in, and
// launching a profile's browser.
#pragma once

#include "host/http/controller.h"

namespace service {
class BrowserService;
}

namespace controller {

class BrowserController : public service::Controller {
 public:
  explicit BrowserController(service::BrowserService* browser_service) : browserService(browser_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::BrowserService* const browserService;
};

}  // namespace controller
