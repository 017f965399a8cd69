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

  void handleStart(service::ResponseWriter& w, const service::Request& r);
  void handleResume(service::ResponseWriter& w, const service::Request& r);
  void handleGetUnfinished(service::ResponseWriter& w, const service::Request& r);
  void handleProgress(service::ResponseWriter& w, const service::Request& r);
  void handleStop(service::ResponseWriter& w, const service::Request& r);
  void handleHistory(service::ResponseWriter& w, const service::Request& r);
  void handleStatus(service::ResponseWriter& w, const service::Request& r);
  void handleBatchDetails(service::ResponseWriter& w, const service::Request& r);
  void handleRetryItem(service::ResponseWriter& w, const service::Request& r);

 private:
  service::MarketTestService* const marketTestService;
};

}  // namespace controller
