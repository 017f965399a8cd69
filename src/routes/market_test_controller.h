// The routes under /api/v1/markettest/: start, resume, stop and retry the
// market test, and the progress the UI's market test page polls.
#pragma once

#include "host/http/controller.h"

namespace service {
class MarketTestService;
}

namespace controller {

class MarketTestController : public service::Controller {
 public:
  explicit MarketTestController(service::MarketTestService* market_test_service)
      : marketTestService(market_test_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::MarketTestService* const marketTestService;
};

}  // namespace controller
