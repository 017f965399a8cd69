// The flow-AI routes under /api/v1/flowai/ and the universal chat's
// /api/v1/ai/chat and /api/v1/ai/stop, for the editors' AI panels.
#pragma once

#include "agents/flowai/flow_ai_service.h"
#include "agents/flowai/universal_ai_service.h"
#include "host/http/controller.h"

namespace routes {

class FlowAIController : public host::Controller {
 public:
  explicit FlowAIController(flowai::FlowAIService* service) : flow_ai_service_(service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  flowai::FlowAIService* flow_ai_service_;
};

class UniversalAIController : public host::Controller {
 public:
  explicit UniversalAIController(flowai::UniversalAIService* service) : ai_service_(service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  flowai::UniversalAIService* ai_service_;
};

}  // namespace routes
