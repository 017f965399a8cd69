// The account service: it keeps the signed-in user's cloud token (in
// memory and in "token.txt" of the configuration folder), runs the account
// flows against the cloud (sign-in, registration, password change and
// reset, profile, notifications, agreement), forwards the UI's log lines,
// and offers the small helpers around the browser extension and the
// cloud's web sign-in page. It is the AuthProvider of every cloud client,
// and its token is the UI's bearer token for the local API and "/ws".
// The process has one; every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api_client.h"
#include "cloud/auth_provider.h"
#include "host/ports/event_emitter.h"
#include "utils/error.h"
#include "utils/line_budget.h"
#include "utils/json.h"
#include "utils/time.h"

namespace utils {
class WorkerPool;
}

namespace cloud {

// Cloud records of the account paths.
struct LoginRequest {
  std::string email, password, captcha_id, captcha_value;
};
struct RegisterRequest {
  std::string email, password, captcha_id, captcha_value, verification_code;
};
struct LoginResponse {
  std::string token;
};
struct CaptchaResponse {
  std::string captcha_id, image;
};
struct UserNotification {
  std::string id, title, content, type, link, created_at;
};
struct UserInfo {
  uint64_t id = 0;
  std::string email, role;
};

utils::Json ToJson(const LoginRequest& r);
utils::Json ToJson(const RegisterRequest& r);
utils::Json ToJson(const CaptchaResponse& r);
utils::Json ToJson(const UserNotification& n);
utils::Json ToJson(const UserInfo& u);
utils::Result<void> ReadJson(const utils::Json& v, LoginResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, CaptchaResponse& out);
utils::Result<void> ReadJson(const utils::Json& v, UserNotification& out);
utils::Result<void> ReadJson(const utils::Json& v, UserInfo& out);

// What the UI shows of the cloud sign-in, read from the token's claims
// where it is a JSON Web Token: the token itself stays with the program.
struct AccountView {
  bool signed_in = false;
  std::string email;
  std::string role;
  std::optional<int64_t> expires_at_ms;
};
AccountView ReadAccount(const std::string& token);
// {"signedIn", "email", "role", "expiresAt" (milliseconds, or null)}
utils::Json ToJson(const AccountView& a);

// The whole content of "token.txt" in the configuration folder, untrimmed;
// empty when the file is missing. For readers outside the account service.
utils::Result<std::string> GetUserTokenFromFile();

class AuthService : public AuthProvider {
 public:
  struct Options {
    // The configuration folder; unset uses the program's.
    std::function<utils::Result<std::filesystem::path>()> config_dir;
    APIClientOptions client;
    // Openers, unset: the desktop's default handler, and the first browser
    // found on `browser_search_path` (empty: $PATH).
    std::function<utils::Result<void>(const std::string& url)> open_url;
    std::function<utils::Result<void>(const std::string& path)> open_folder;
    std::function<utils::Result<void>(const std::string& program, const std::vector<std::string>& args)> start_browser;
    std::string browser_search_path;
    // The local plugin token; unset reads the configuration's.
    std::function<std::string()> plugin_token;
    // How long a sign-in on the cloud's web page may take to come back by
    // deep link.
    std::chrono::milliseconds sign_in_window{std::chrono::minutes(10)};
    // The clock of the log de-duplication and the pending sign-in.
    std::function<utils::Time()> now;
    // UI log lines sent to the cloud's crash-log address: a burst, then one
    // per interval, a few a minute whoever calls the token-free route.
    int upload_burst = 3;
    std::chrono::milliseconds upload_every{std::chrono::seconds(20)};
    // The clock of that rate; unset is the steady clock.
    std::function<utils::LineBudget::Clock::time_point()> upload_clock;
    // The other token-free calls that reach the cloud, each kind on its
    // own budget: those that make the cloud send mail (a verification
    // code, a password reset) a few a minute, a captcha or a reset with
    // its code a few more.
    int mail_burst = 3;
    std::chrono::milliseconds mail_every{std::chrono::seconds(20)};
    int account_burst = 6;
    std::chrono::milliseconds account_every{std::chrono::seconds(10)};
  };

  AuthService();
  explicit AuthService(Options options);
  ~AuthService() override;
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Installed once at start-up; null sends no events.
  void SetEventEmitter(ports::EventEmitter* events) { events_.store(events); }

  // AuthProvider. GetToken reads token.txt while the token in memory is
  // empty; EmitAuthRequired sends "auth-required" and keeps the token.
  std::string GetToken() override;
  void EmitAuthRequired() override;

  // Replaces the token and saves it; empty signs out.
  void SetToken(const std::string& token);
  utils::Result<std::string> LoadToken();
  // A token handed back by the cloud's web sign-in through a deep link. It
  // is taken only while a sign-in started by OpenOAuthLoginPage is
  // pending, only when it is one plain word, and only once the cloud
  // confirms it; then it is saved and "auth-token-updated" is sent, without
  // the token: the UI asks for the account it names.
  utils::Result<void> VerifyAndSaveToken(const std::string& token);

  utils::Result<std::string> Login(const std::string& email, const std::string& password, const std::string& captcha_id,
                                   const std::string& captcha_value);
  utils::Result<std::string> Register(const std::string& email, const std::string& password,
                                      const std::string& captcha_id, const std::string& captcha_value,
                                      const std::string& verification_code);
  utils::Result<CaptchaResponse> GetCaptcha();
  utils::Result<void> SendVerificationCode(const std::string& email);
  utils::Result<void> ChangePassword(const std::string& old_password, const std::string& new_password);
  utils::Result<void> RequestPasswordReset(const std::string& email);
  utils::Result<void> ResetPassword(const std::string& email, const std::string& verification_code,
                                    const std::string& new_password, const std::string& confirm_password);
  utils::Result<std::string> GetUserAgreement();
  utils::Result<std::vector<UserNotification>> GetNotifications();
  utils::Result<UserInfo> GetUserInfo();
  // Forwards a UI log line to the cloud in the background, at most once a
  // minute per distinct text; never waits for the network. A line is cut
  // at kMaxFrontendLogLine bytes; lines that find the queue full (in
  // lines or in bytes), or the uploads past their rate, are dropped, and
  // the next one forwarded is preceded by a summary of how many were.
  void LogFrontend(const std::string& line);
  static constexpr size_t kMaxFrontendLogLine = 64u << 10;
  static constexpr size_t kMaxFrontendLogQueueBytes = 1u << 20;

  std::string GetChromePluginToken();
  utils::Result<std::string> GetBrowserPluginPath();
  utils::Result<void> OpenBrowserPluginFolder();
  utils::Result<void> OpenChromeExtensions();
  utils::Result<void> OpenOAuthLoginPage(const std::string& provider);

  // Waits until every background forward has ended (tests).
  void WaitIdle();

 private:
  APIClient Client();
  utils::Result<std::filesystem::path> TokenFilePath() const;
  utils::Result<void> WriteSavedToken(const std::string& token);
  utils::Result<std::string> ReadSavedToken() const;
  // Replaces the token in memory, then saves it; a failed save is printed.
  void KeepToken(const std::string& token);
  utils::Time Now() const;
  void Emit(const std::string& name, const utils::Json& payload);

  Options options_;
  std::atomic<ports::EventEmitter*> events_{nullptr};

  std::mutex token_mu_;  // the token in memory; held while it is filled from the file
  std::string token_;
  std::mutex save_mu_;  // one write of token.txt at a time

  std::mutex sign_in_mu_;
  std::optional<utils::Time> sign_in_until_;  // a web sign-in is pending until then

  void ReleaseLogBytes(size_t n);

  // The token-free calls that reach the cloud, by kind.
  enum class CloudCall { kCaptcha, kVerificationCode, kPasswordReset, kResetPassword, kCount };
  // Whether a call of `kind` may go now; one held back fails with the
  // translated "TooManyRequests", and the log says once when a kind starts
  // being held back and how many were when the next one goes.
  utils::Result<void> TakeCloudTurn(CloudCall kind);
  struct CallBudget {
    utils::LineBudget budget;
    std::atomic<bool> holding{false};
    CallBudget(int burst, std::chrono::milliseconds every) : budget(burst, every) {}
  };
  std::vector<std::unique_ptr<CallBudget>> call_budgets_;  // by CloudCall

  std::mutex log_mu_;                             // over the three below
  std::map<std::string, utils::Time> log_cache_;  // line fingerprint -> last forward
  size_t log_queued_bytes_ = 0;                   // lines waiting for the forwarding pool
  bool uploads_dropping_ = false;                 // past the rate; said once
  utils::LineBudget uploads_;

  std::unique_ptr<utils::WorkerPool> background_;
};

// The wrapper the window binds for the UI script: the token only.
class SafeAuthService {
 public:
  explicit SafeAuthService(AuthService* auth) : auth_service_(auth) {}
  std::string GetToken() { return auth_service_->GetToken(); }
  void SetToken(const std::string& token) { auth_service_->SetToken(token); }

 private:
  AuthService* auth_service_;
};

}  // namespace cloud
