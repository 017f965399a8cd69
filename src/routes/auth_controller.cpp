#include "routes/auth_controller.h"

#include "cloud/auth_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;

struct LoginRequest {
  static constexpr const char* kName = "LoginRequest";
  std::string Email, Password, CaptchaId, CaptchaValue;
  void Read(utils::JsonReader& r) {
    r.Field("email", Email).Field("password", Password).Field("captchaId", CaptchaId).Field("captchaValue", CaptchaValue);
  }
};

struct RegisterRequest {
  static constexpr const char* kName = "RegisterRequest";
  std::string Email, Password, CaptchaId, CaptchaValue, VerificationCode;
  void Read(utils::JsonReader& r) {
    r.Field("email", Email)
        .Field("password", Password)
        .Field("captchaId", CaptchaId)
        .Field("captchaValue", CaptchaValue)
        .Field("verificationCode", VerificationCode);
  }
};

// SendVerificationCodeRequest and RequestPasswordResetRequest.
struct EmailRequest {
  static constexpr const char* kName = "EmailRequest";
  std::string Email;
  void Read(utils::JsonReader& r) { r.Field("email", Email); }
};

struct LogFrontendRequest {
  static constexpr const char* kName = "LogFrontendRequest";
  std::string Message;
  void Read(utils::JsonReader& r) { r.Field("message", Message); }
};

struct ChangePasswordRequest {
  static constexpr const char* kName = "ChangePasswordRequest";
  std::string OldPassword, NewPassword;
  void Read(utils::JsonReader& r) { r.Field("oldPassword", OldPassword).Field("newPassword", NewPassword); }
};

struct ResetPasswordRequest {
  static constexpr const char* kName = "ResetPasswordRequest";
  std::string Email, VerificationCode, NewPassword, ConfirmPassword;
  void Read(utils::JsonReader& r) {
    r.Field("email", Email)
        .Field("verificationCode", VerificationCode)
        .Field("newPassword", NewPassword)
        .Field("confirmPassword", ConfirmPassword);
  }
};

struct OpenOAuthLoginPageRequest {
  static constexpr const char* kName = "OpenOAuthLoginPageRequest";
  std::string Provider;
  void Read(utils::JsonReader& r) { r.Field("provider", Provider); }
};

// Answers a result that is either a value or the service's error text.
template <class T, class ToData>
void AnswerWith(ResponseWriter& w, const utils::Result<T>& result, ToData to_data) {
  if (!result) return SendError(w, result.error().What());
  SendResponse(w, to_data(*result));
}

Json Text(const std::string& s) { return Json(s); }

}  // namespace

void AuthController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/auth/", this, {
      {"Login", &AuthController::handleLogin},
      {"GetCaptcha", &AuthController::handleGetCaptcha},
      {"Register", &AuthController::handleRegister},
      {"SendVerificationCode", &AuthController::handleSendVerificationCode},
      {"GetNotifications", &AuthController::handleGetNotifications},
      {"GetUserAgreement", &AuthController::handleGetUserAgreement},
      {"LogFrontend", &AuthController::handleLogFrontend},
      {"ChangePassword", &AuthController::handleChangePassword},
      {"RequestPasswordReset", &AuthController::handleRequestPasswordReset},
      {"ResetPassword", &AuthController::handleResetPassword},
      {"GetChromePluginToken", &AuthController::handleGetChromePluginToken},
      {"GetBrowserPluginPath", &AuthController::handleGetBrowserPluginPath},
      {"OpenBrowserPluginFolder", &AuthController::handleOpenBrowserPluginFolder},
      {"OpenChromeExtensions", &AuthController::handleOpenChromeExtensions},
      {"GetUserInfo", &AuthController::handleGetUserInfo},
      {"OpenOAuthLoginPage", &AuthController::handleOpenOAuthLoginPage},
  });
}

void AuthController::handleLogin(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  LoginRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->Login(req.Email, req.Password, req.CaptchaId, req.CaptchaValue), Text);
}

// Serves every method that reaches it.
void AuthController::handleGetCaptcha(ResponseWriter& w, const Request&) {
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->GetCaptcha(), [](const service::CaptchaResponse& c) { return service::ToJson(c); });
}

void AuthController::handleRegister(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  RegisterRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->Register(req.Email, req.Password, req.CaptchaId, req.CaptchaValue, req.VerificationCode),
             Text);
}

void AuthController::handleSendVerificationCode(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  EmailRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->SendVerificationCode(req.Email));
}

void AuthController::handleGetNotifications(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->GetNotifications(), [](const std::vector<service::UserNotification>& list) {
    Json out = Json::array();
    for (const auto& n : list) out.push_back(service::ToJson(n));
    return out;
  });
}

void AuthController::handleGetUserAgreement(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->GetUserAgreement(), Text);
}

void AuthController::handleLogFrontend(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  LogFrontendRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  authService->LogFrontend(req.Message);
  SendResponse(w);
}

void AuthController::handleChangePassword(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ChangePasswordRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->ChangePassword(req.OldPassword, req.NewPassword));
}

void AuthController::handleRequestPasswordReset(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  EmailRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->RequestPasswordReset(req.Email));
}

void AuthController::handleResetPassword(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  ResetPasswordRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->ResetPassword(req.Email, req.VerificationCode, req.NewPassword, req.ConfirmPassword));
}

void AuthController::handleGetChromePluginToken(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  SendResponse(w, Json(authService->GetChromePluginToken()));
}

void AuthController::handleGetBrowserPluginPath(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->GetBrowserPluginPath(), Text);
}

void AuthController::handleOpenBrowserPluginFolder(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->OpenBrowserPluginFolder());
}

void AuthController::handleOpenChromeExtensions(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->OpenChromeExtensions());
}

void AuthController::handleGetUserInfo(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, authService, "authService")) return;
  AnswerWith(w, authService->GetUserInfo(), [](const service::UserInfo& u) { return service::ToJson(u); });
}

void AuthController::handleOpenOAuthLoginPage(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  OpenOAuthLoginPageRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, authService, "authService")) return;
  Answer(w, authService->OpenOAuthLoginPage(req.Provider));
}

}  // namespace controller
