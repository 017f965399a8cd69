// The routes under /api/v1/ai/ of the OpenAI-compatible chat service: one
// chat turn, the model table, the providers' settings and the recorder's
// provider.
#pragma once

#include "ai/ai_service.h"
#include "host/http/controller.h"

namespace routes {

class AIController : public host::Controller {
 public:
  explicit AIController(ai::AIService* ai_service) : ai_service_(ai_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  ai::AIService* const ai_service_;
};

}  // namespace routes
