// The routes under /api/v1/localResourceApproval/: the stored rules that
// let the extension use local files outside the work folder, the open
// requests the user answers in the approval dialog, and the setting that
// allows such files without asking.
#pragma once

#include "host/http/controller.h"

namespace browser {
class LocalResourceApprovalService;
}  // namespace browser

namespace routes {

class LocalResourceApprovalController : public host::Controller {
 public:
  explicit LocalResourceApprovalController(browser::LocalResourceApprovalService* approval_service)
      : approval_service_(approval_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  browser::LocalResourceApprovalService* const approval_service_;
};

}  // namespace routes
