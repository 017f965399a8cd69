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

 private:
  service::LocalResourceApprovalService* const approvalService;
};

}  // namespace controller
