// The routes under /api/v1/browser/: the browser profiles tasks run in, and
// launching a profile's browser.
#pragma once

#include "host/http/controller.h"

namespace browser {
class BrowserService;
}  // namespace browser

namespace routes {

class BrowserController : public host::Controller {
 public:
  explicit BrowserController(browser::BrowserService* browser_service) : browser_service_(browser_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  browser::BrowserService* const browser_service_;
};

}  // namespace routes
