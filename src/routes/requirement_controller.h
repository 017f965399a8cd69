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

  void handleCreateRequirement(service::ResponseWriter& w, const service::Request& r);
  void handleGetMyRequirements(service::ResponseWriter& w, const service::Request& r);
  void handleGetRequirementDetail(service::ResponseWriter& w, const service::Request& r);
  void handleGetLocalTaskInfo(service::ResponseWriter& w, const service::Request& r);
  void handleCreateComment(service::ResponseWriter& w, const service::Request& r);
  void handleGetUnreadCount(service::ResponseWriter& w, const service::Request& r);
  void handleGetAssignedRequirements(service::ResponseWriter& w, const service::Request& r);
  void handleDownloadRequirementTask(service::ResponseWriter& w, const service::Request& r);
  void handleSubmitReview(service::ResponseWriter& w, const service::Request& r);

 private:
  service::RequirementService* const requirementService;
};

}  // namespace controller
