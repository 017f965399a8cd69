// The routes under /api/v1/localResourceApproval/: the stored rules that
// let the extension use local files outside the work folder, the open
// requests the user answers in the approval dialog, and the setting that
// allows such files without asking.
#pragma once

#include "host/http/controller.h"

namespace service {
class LocalResourceApprovalService;
}

namespace controller {

class LocalResourceApprovalController : public service::Controller {
 public:
  explicit LocalResourceApprovalController(service::LocalResourceApprovalService* approval_service)
      : approvalService(approval_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

  void handleListRules(service::ResponseWriter& w, const service::Request& r);
  void handleCreateRule(service::ResponseWriter& w, const service::Request& r);
  void handleUpdateRule(service::ResponseWriter& w, const service::Request& r);
  void handleDeleteRule(service::ResponseWriter& w, const service::Request& r);
  void handleListPendingRequests(service::ResponseWriter& w, const service::Request& r);
  void handleResolveRequest(service::ResponseWriter& w, const service::Request& r);
  void handleGetSecurityConfig(service::ResponseWriter& w, const service::Request& r);
  void handleSetSecurityConfig(service::ResponseWriter& w, const service::Request& r);

 private:
  service::LocalResourceApprovalService* const approvalService;
};

}  // namespace controller
