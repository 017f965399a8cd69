#include "routes/auth_controller.h"

#include "cloud/auth_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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
base::Response AnswerWith(const utils::Result<T>& result, ToData to_data) {
  if (!result) return base::Error(result.error().What());
  return base::Ok(to_data(*result));
}

Json Text(const std::string& s) { return Json(s); }

}  // namespace

void AuthController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/auth/", {
      base::Route<LoginRequest>("Login").Need(authService, "authService").Call([this](LoginRequest& req, auto& s) {
        return AnswerWith(s.Login(req.Email, req.Password, req.CaptchaId, req.CaptchaValue), Text);
      }),
      // Serves every method that reaches it.
      base::Route("GetCaptcha", base::kAnyMethod).Need(authService, "authService").Call([this](auto& s) {
        return AnswerWith(s.GetCaptcha(), [](const cloud::CaptchaResponse& c) { return ToJson(c); });
      }),
      base::Route<RegisterRequest>("Register").Need(authService, "authService").Call([this](RegisterRequest& req, auto& s) {
        return AnswerWith(s.Register(req.Email, req.Password, req.CaptchaId, req.CaptchaValue, req.VerificationCode),
                   Text);
      }),
      base::Route<EmailRequest>("SendVerificationCode").Need(authService, "authService").Call([this](EmailRequest& req, auto& s) {
        return base::Reply(s.SendVerificationCode(req.Email));
      }),
      base::Route("GetNotifications", base::kGetOrPost).Need(authService, "authService").Call([this](auto& s) {
        return AnswerWith(s.GetNotifications(), [](const std::vector<cloud::UserNotification>& list) {
          Json out = Json::array();
          for (const auto& n : list) out.push_back(ToJson(n));
          return out;
        });
      }),
      base::Route("GetUserAgreement", base::kGetOrPost).Need(authService, "authService").Call([this](auto& s) {
        return AnswerWith(s.GetUserAgreement(), Text);
      }),
      base::Route<LogFrontendRequest>("LogFrontend").Need(authService, "authService").Call([this](LogFrontendRequest& req, auto& s) {
        s.LogFrontend(req.Message);
        return base::Ok();
      }),
      base::Route<ChangePasswordRequest>("ChangePassword").Need(authService, "authService").Call([this](ChangePasswordRequest& req, auto& s) {
        return base::Reply(s.ChangePassword(req.OldPassword, req.NewPassword));
      }),
      base::Route<EmailRequest>("RequestPasswordReset").Need(authService, "authService").Call([this](EmailRequest& req, auto& s) {
        return base::Reply(s.RequestPasswordReset(req.Email));
      }),
      base::Route<ResetPasswordRequest>("ResetPassword").Need(authService, "authService").Call([this](ResetPasswordRequest& req, auto& s) {
        return base::Reply(s.ResetPassword(req.Email, req.VerificationCode, req.NewPassword, req.ConfirmPassword));
      }),
      base::Route("GetChromePluginToken", base::kGetOrPost).Need(authService, "authService").Call([this](auto& s) {
        return base::Ok(Json(s.GetChromePluginToken()));
      }),
      base::Route("GetBrowserPluginPath", base::kGetOrPost).Need(authService, "authService").Call([this](auto& s) {
        return AnswerWith(s.GetBrowserPluginPath(), Text);
      }),
      base::Route("OpenBrowserPluginFolder").Need(authService, "authService").Call([this](auto& s) {
        return base::Reply(s.OpenBrowserPluginFolder());
      }),
      base::Route("OpenChromeExtensions").Need(authService, "authService").Call([this](auto& s) {
        return base::Reply(s.OpenChromeExtensions());
      }),
      base::Route("GetUserInfo", base::kGetOrPost).Need(authService, "authService").Call([this](auto& s) {
        return AnswerWith(s.GetUserInfo(), [](const cloud::UserInfo& u) { return ToJson(u); });
      }),
      base::Route<OpenOAuthLoginPageRequest>("OpenOAuthLoginPage").Need(authService, "authService").Call([this](OpenOAuthLoginPageRequest& req, auto& s) {
        return base::Reply(s.OpenOAuthLoginPage(req.Provider));
      }),
  });
}

}  // namespace routes
