// The routes under /api/v1/requirement/: the requester's requirements,
// their detail, comments and review, the local task offered as an
// attachment, the unread count, and the developer's assigned list with the
// import of an attachment.
#pragma once

#include "host/http/controller.h"

namespace service {
class RequirementService;
}

namespace controller {

class RequirementController : public service::Controller {
 public:
  explicit RequirementController(service::RequirementService* requirement_service)
      : requirementService(requirement_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

 private:
  service::RequirementService* const requirementService;
};

}  // namespace controller
