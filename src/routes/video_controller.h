// POST /api/v1/video/ListVideos: the recordings of one task, or of the task
// nodes of one workflow.
#pragma once

#include "host/http/controller.h"

namespace store {
class DBService;
}  // namespace store

namespace routes {

class VideoController : public host::Controller {
 public:
  explicit VideoController(store::DBService* db_service) : db_service_(db_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  store::DBService* const db_service_;
};

}  // namespace routes
