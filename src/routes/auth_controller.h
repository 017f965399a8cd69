// The routes under /api/v1/auth/: sign-in and sign-up, passwords, the
// user's profile, notifications and agreement, the extension's token and
// folder, the browser's extensions page, the UI's log lines and the
// cloud's web sign-in page. Eight of them need no bearer token; the local
// server's check lets those through.
#pragma once

#include "host/http/controller.h"

namespace service {
class AuthService;
}

namespace controller {

class AuthController : public service::Controller {
 public:
  explicit AuthController(service::AuthService* auth_service) : authService(auth_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

  void handleLogin(service::ResponseWriter& w, const service::Request& r);
  void handleGetCaptcha(service::ResponseWriter& w, const service::Request& r);
  void handleRegister(service::ResponseWriter& w, const service::Request& r);
  void handleSendVerificationCode(service::ResponseWriter& w, const service::Request& r);
  void handleGetNotifications(service::ResponseWriter& w, const service::Request& r);
  void handleGetUserAgreement(service::ResponseWriter& w, const service::Request& r);
  void handleLogFrontend(service::ResponseWriter& w, const service::Request& r);
  void handleChangePassword(service::ResponseWriter& w, const service::Request& r);
  void handleRequestPasswordReset(service::ResponseWriter& w, const service::Request& r);
  void handleResetPassword(service::ResponseWriter& w, const service::Request& r);
  void handleGetChromePluginToken(service::ResponseWriter& w, const service::Request& r);
  void handleGetBrowserPluginPath(service::ResponseWriter& w, const service::Request& r);
  void handleOpenBrowserPluginFolder(service::ResponseWriter& w, const service::Request& r);
  void handleOpenChromeExtensions(service::ResponseWriter& w, const service::Request& r);
  void handleGetUserInfo(service::ResponseWriter& w, const service::Request& r);
  void handleOpenOAuthLoginPage(service::ResponseWriter& w, const service::Request& r);

 private:
  service::AuthService* const authService;
};

}  // namespace controller
