/*
 * Serves sign-in, registration, passwords, user data and the browser plugin's helpers over HTTP.
 * RegisterRoutes ties each path to a request type, where there is one, and a handler that calls
 * AuthService. Calls that give a value mostly answer through AnswerWith, which picks between the
 * error text and the converted value; those that only succeed or fail go through base::Reply. The
 * sign-in token is held by the service, and the handlers themselves keep no state.
 */
#include "routes/auth_controller.h"

#include "cloud/auth_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

struct LoginRequest {
  static constexpr const char* kName = "LoginRequest";
  std::string email, password, captcha_id, captcha_value;
  // The quoted names are the JSON keys the callers send. The captcha's id goes with its value, so
  // that the service can tell which captcha was answered.
  void Read(utils::JsonReader& r) {
    r.Field("email", email)
        .Field("password", password)
        .Field("captchaId", captcha_id)
        .Field("captchaValue", captcha_value);
  }
};

struct RegisterRequest {
  static constexpr const char* kName = "RegisterRequest";
  // Has the login fields and the verification code besides, which a caller asks for beforehand
  // through SendVerificationCode.
  std::string email, password, captcha_id, captcha_value, verification_code;
  void Read(utils::JsonReader& r) {
    r.Field("email", email)
        .Field("password", password)
        .Field("captchaId", captcha_id)
        .Field("captchaValue", captcha_value)
        .Field("verificationCode", verification_code);
  }
};

// SendVerificationCodeRequest and RequestPasswordResetRequest.
struct EmailRequest {
  // Both routes that use this type share the one name, so it doesn't tell which of them was
  // called.
  static constexpr const char* kName = "EmailRequest";
  std::string email;
  void Read(utils::JsonReader& r) { r.Field("email", email); }
};

struct LogFrontendRequest {
  static constexpr const char* kName = "LogFrontendRequest";
  std::string message;
  void Read(utils::JsonReader& r) { r.Field("message", message); }
};

struct ChangePasswordRequest {
  static constexpr const char* kName = "ChangePasswordRequest";
  std::string old_password, new_password;
  void Read(utils::JsonReader& r) { r.Field("oldPassword", old_password).Field("newPassword", new_password); }
};

struct ResetPasswordRequest {
  static constexpr const char* kName = "ResetPasswordRequest";
  // The two passwords go to the service as they came; whether they agree isn't checked at this
  // level.
  std::string email, verification_code, new_password, confirm_password;
  void Read(utils::JsonReader& r) {
    r.Field("email", email)
        .Field("verificationCode", verification_code)
        .Field("newPassword", new_password)
        .Field("confirmPassword", confirm_password);
  }
};

struct OpenOAuthLoginPageRequest {
  static constexpr const char* kName = "OpenOAuthLoginPageRequest";
  std::string provider;
  void Read(utils::JsonReader& r) { r.Field("provider", provider); }
};

// Answers a result that is either a value or the service's error text.
template <class T, class ToData>
base::Response AnswerWith(const utils::Result<T>& result, ToData to_data) {
  // `to_data` runs only on success, so a converter never has to deal with a missing value.
  if (!result) return base::Error(result.error().What());
  return base::Ok(to_data(*result));
}

// Gives the plain string results a converter of the form AnswerWith expects.
Json Text(const std::string& s) { return Json(s); }

// A sign-in answers the account it opened, never its token: that stays
// with the program, which makes every cloud call.
Json Account(const std::string& token) { return ToJson(cloud::ReadAccount(token)); }

// The service's result holds the token, and Account turns it into the account's data before
// anything is answered. Passing Text here would compile just as well and hand the token out.
base::Response Login(const LoginRequest& req, cloud::AuthService& auth) {
  return AnswerWith(auth.Login(req.email, req.password, req.captcha_id, req.captcha_value), Account);
}

// ToJson exists for several types, so its bare name would leave AnswerWith's ToData undetermined;
// the lambda settles which one is meant.
base::Response GetCaptcha(cloud::AuthService& auth) {
  return AnswerWith(auth.GetCaptcha(), [](const cloud::CaptchaResponse& c) { return ToJson(c); });
}

// All five arguments are strings, so a changed order would still compile; it must follow
// AuthService::Register. A successful registration answers like a login, with the account.
base::Response Register(const RegisterRequest& req, cloud::AuthService& auth) {
  return AnswerWith(auth.Register(req.email, req.password, req.captcha_id, req.captcha_value, req.verification_code),
                    Account);
}

base::Response SendVerificationCode(const EmailRequest& req, cloud::AuthService& auth) {
  return base::Reply(auth.SendVerificationCode(req.email));
}

// The list is converted one by one in the service's order, and an empty list answers [] and not
// null.
base::Response GetNotifications(cloud::AuthService& auth) {
  return AnswerWith(auth.GetNotifications(), [](const std::vector<cloud::UserNotification>& list) {
    Json out = Json::array();
    for (const auto& n : list) out.push_back(ToJson(n));
    return out;
  });
}

base::Response GetUserAgreement(cloud::AuthService& auth) { return AnswerWith(auth.GetUserAgreement(), Text); }

// The outcome of logging isn't looked at, so the page gets a success even if the message could not
// be written.
base::Response LogFrontend(const LogFrontendRequest& req, cloud::AuthService& auth) {
  auth.LogFrontend(req.message);
  return base::Ok();
}

base::Response ChangePassword(const ChangePasswordRequest& req, cloud::AuthService& auth) {
  return base::Reply(auth.ChangePassword(req.old_password, req.new_password));
}

// The first half of a reset: it takes the address alone, and ResetPassword follows with the
// verification code and the new password.
base::Response RequestPasswordReset(const EmailRequest& req, cloud::AuthService& auth) {
  return base::Reply(auth.RequestPasswordReset(req.email));
}

// Works from the address and the code, unlike ChangePassword, which asks for the old password.
base::Response ResetPassword(const ResetPasswordRequest& req, cloud::AuthService& auth) {
  return base::Reply(auth.ResetPassword(req.email, req.verification_code, req.new_password, req.confirm_password));
}

// The getter returns a plain value and no result, so there is no error to answer and AnswerWith
// isn't needed.
base::Response GetChromePluginToken(cloud::AuthService& auth) { return base::Ok(Json(auth.GetChromePluginToken())); }

base::Response GetBrowserPluginPath(cloud::AuthService& auth) { return AnswerWith(auth.GetBrowserPluginPath(), Text); }

// Acts on the machine this program runs on, not in the caller's browser, and answers only whether
// it worked.
base::Response OpenBrowserPluginFolder(cloud::AuthService& auth) { return base::Reply(auth.OpenBrowserPluginFolder()); }

base::Response OpenChromeExtensions(cloud::AuthService& auth) { return base::Reply(auth.OpenChromeExtensions()); }

// Asks the service for the user's data, while GetAccount below reads what it answers from the
// token held at that moment.
base::Response GetUserInfo(cloud::AuthService& auth) {
  return AnswerWith(auth.GetUserInfo(), [](const cloud::UserInfo& u) { return ToJson(u); });
}

// Goes through Account like a sign-in does, so the page can ask again who is signed in without
// ever seeing the token.
base::Response GetAccount(cloud::AuthService& auth) { return base::Ok(Account(auth.GetToken())); }

// Replaces the token held by the service, so calls made after this no longer find the old one.
// SetToken's outcome isn't looked at, and the answer is a success each time.
base::Response Logout(cloud::AuthService& auth) {
  auth.SetToken("");
  return base::Ok();
}

// Answers once the service has tried to open the page; the sign-in itself isn't part of this
// answer.
base::Response OpenOAuthLoginPage(const OpenOAuthLoginPageRequest& req, cloud::AuthService& auth) {
  return base::Reply(auth.OpenOAuthLoginPage(req.provider));
}

}  // namespace

// Routes that only read are open to GET and POST, while those that change something or open a
// window name no method and get Route's default. A new route that acts should not be given
// kGetOrPost, since a GET may be repeated or sent ahead by a browser.
void AuthController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table auth(auth_service_, "authService");
  base::Mount(mux, "/api/v1/auth/",
              {
                  auth.Route<LoginRequest>("Login").Call(Login),
                  // Serves every method that reaches it.
                  auth.Route("GetCaptcha", base::kAnyMethod).Call(GetCaptcha),
                  auth.Route<RegisterRequest>("Register").Call(Register),
                  auth.Route<EmailRequest>("SendVerificationCode").Call(SendVerificationCode),
                  auth.Route("GetNotifications", base::kGetOrPost).Call(GetNotifications),
                  auth.Route("GetUserAgreement", base::kGetOrPost).Call(GetUserAgreement),
                  auth.Route<LogFrontendRequest>("LogFrontend").Call(LogFrontend),
                  auth.Route<ChangePasswordRequest>("ChangePassword").Call(ChangePassword),
                  auth.Route<EmailRequest>("RequestPasswordReset").Call(RequestPasswordReset),
                  auth.Route<ResetPasswordRequest>("ResetPassword").Call(ResetPassword),
                  auth.Route("GetChromePluginToken", base::kGetOrPost).Call(GetChromePluginToken),
                  auth.Route("GetBrowserPluginPath", base::kGetOrPost).Call(GetBrowserPluginPath),
                  auth.Route("OpenBrowserPluginFolder").Call(OpenBrowserPluginFolder),
                  auth.Route("OpenChromeExtensions").Call(OpenChromeExtensions),
                  auth.Route("GetUserInfo", base::kGetOrPost).Call(GetUserInfo),
                  auth.Route<OpenOAuthLoginPageRequest>("OpenOAuthLoginPage").Call(OpenOAuthLoginPage),
                  auth.Route("GetAccount", base::kGetOrPost).Call(GetAccount),
                  auth.Route("Logout").Call(Logout),
              });
}

}  // namespace routes
