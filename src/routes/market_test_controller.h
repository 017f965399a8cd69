// The routes under /api/v1/markettest/: start, resume, stop and retry the
// market test, and the progress the UI's market test page polls.
#pragma once

#include "host/http/controller.h"

namespace cloud {
class MarketTestService;
}  // namespace cloud

namespace routes {

class MarketTestController : public host::Controller {
 public:
  explicit MarketTestController(cloud::MarketTestService* market_test_service)
      : market_test_service_(market_test_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  cloud::MarketTestService* const market_test_service_;
};

}  // namespace routes
