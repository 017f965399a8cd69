// The routes under /api/v1/requirement/: the requester's requirements,
// their detail, comments and review, the local task offered as an
// attachment, the unread count, and the developer's assigned list with the
// import of an attachment.
#pragma once

#include "host/http/controller.h"

namespace cloud {
class RequirementService;
}  // namespace cloud

namespace routes {

class RequirementController : public host::Controller {
 public:
  explicit RequirementController(cloud::RequirementService* requirement_service)
      : requirement_service_(requirement_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  cloud::RequirementService* const requirement_service_;
};

}  // namespace routes
