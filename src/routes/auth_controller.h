// The routes under /api/v1/auth/: sign-in and sign-up, passwords, the
// user's profile, notifications and agreement, the extension's token and
// folder, the browser's extensions page, the UI's log lines and the
// cloud's web sign-in page. Eight of them need no bearer token; the local
// server's check lets those through.
#pragma once

#include "host/http/controller.h"

namespace cloud {
class AuthService;
}  // namespace cloud

namespace routes {

class AuthController : public host::Controller {
 public:
  explicit AuthController(cloud::AuthService* auth_service) : auth_service_(auth_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  cloud::AuthService* const auth_service_;
};

}  // namespace routes
