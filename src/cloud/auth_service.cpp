/*
 * Keeps the user's cloud token in memory and in a file, and runs the account requests that need or
 * produce one. Each request builds a short-lived client that asks this service for the token.
 * Login and registration keep the token they receive, while a token from a deep link is taken only
 * during a pending web sign-in and after the cloud accepts it. Rate budgets hold back the
 * token-free account routes, and frontend log lines pass through several limits before a
 * background pool forwards them. Separate mutexes guard the token, the file write, the sign-in
 * window and the log state.
 */
#include "cloud/auth_service.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "browser/profile/chrome_launcher.h"
#include "core/config/config.h"
#include "core/i18n/i18n.h"
#include "host/process/crash_log_service.h"
#include "host/process/default_opener.h"
#include "utils/base64.h"
#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_fields.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace cloud {

namespace {

constexpr auto kLogRepeatWindow = std::chrono::seconds(60);
constexpr size_t kMaxFrontendLogLines = 4096;  // distinct lines remembered, and so forwarded, per window
constexpr const char* kTokenFile = "token.txt";

// Gives the repeat table a key of 32 hex digits however long the line is. It only tells lines
// apart and protects nothing.
std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// A token is one plain word: no control characters and no white space,
// so it can neither break a header nor hide in a log or a path.
bool IsPlainToken(std::string_view token) {
  // Read as unsigned char, so bytes of 0x80 and above pass instead of turning negative and failing
  // the first test. An empty token passes too; the caller refuses it beforehand.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  return true;
}

// Prints to standard output, not to the log, as a failed save after a
// login is reported.
void PrintWarning(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Drops the fraction and keeps the offset: 12:00:05.9 becomes 12:00:05 in the same zone.
utils::Time WholeSeconds(const utils::Time& t) { return utils::Time::FromUnix(t.UnixSeconds(), 0, t.OffsetSeconds()); }

utils::Result<std::filesystem::path> ConfigDir(const AuthService::Options& o) {
  return o.config_dir ? o.config_dir() : config::GetAppConfigDir();
}

// Reads the token file whole; a missing file is no token.
utils::Result<std::string> ReadTokenFile(const std::filesystem::path& path) {
  auto data = utils::ReadFile(path);
  if (!data) {
    // Only a missing file counts as signed out; any other read error goes back to the caller, who
    // can then tell the two apart.
    if (data.error().Is(utils::ErrorKind::kNotExist)) return std::string();
    return std::unexpected(data.error());
  }
  return *data;
}

// Presents a token that is not (yet) the user's: the candidate of a deep
// link, checked with the cloud before it is taken.
class CandidateToken : public AuthProvider {
 public:
  explicit CandidateToken(std::string token) : token_(std::move(token)) {}
  // A refused candidate says nothing about the user's own session, so the UI must not be asked to
  // sign in again.
  void EmitAuthRequired() override {}
  std::string GetToken() override { return token_; }

 private:
  std::string token_;
};

}  // namespace

utils::Json ToJson(const LoginRequest& r) {
  return utils::JsonWriter()
      .Put("email", r.email)
      .Put("password", r.password)
      .Put("captchaId", r.captcha_id)
      .Put("captchaValue", r.captcha_value)
      .Take();
}

// The code travels as "verificationCode" here but as "verification_code" in ResetPassword. The
// spelling belongs to the route, so the two cannot share one key.
utils::Json ToJson(const RegisterRequest& r) {
  return utils::JsonWriter()
      .Put("email", r.email)
      .Put("password", r.password)
      .Put("captchaId", r.captcha_id)
      .Put("captchaValue", r.captcha_value)
      .Put("verificationCode", r.verification_code)
      .Take();
}

namespace {

using namespace utils::field;

constexpr utils::JsonFields kCaptchaResponseFields{
    "CaptchaResponse",
    Put("captchaId", &CaptchaResponse::captcha_id),
    Put("image", &CaptchaResponse::image),
};

constexpr utils::JsonFields kUserNotificationFields{
    "UserNotification",
    Put("id", &UserNotification::id),
    Put("title", &UserNotification::title),
    Put("content", &UserNotification::content),
    Put("type", &UserNotification::type),
    Omit("link", &UserNotification::link),
    Put("created_at", &UserNotification::created_at),
};

constexpr utils::JsonFields kUserInfoFields{
    "UserInfo",
    Put("id", &UserInfo::id),
    Put("email", &UserInfo::email),
    Put("role", &UserInfo::role),
};

}  // namespace

utils::Result<void> ReadJson(const utils::Json& v, CaptchaResponse& o) { return kCaptchaResponseFields.Read(v, o); }
utils::Result<void> ReadJson(const utils::Json& v, UserNotification& o) { return kUserNotificationFields.Read(v, o); }
utils::Result<void> ReadJson(const utils::Json& v, UserInfo& o) { return kUserInfoFields.Read(v, o); }

utils::Json ToJson(const CaptchaResponse& x) { return kCaptchaResponseFields.Write(x); }
utils::Json ToJson(const UserNotification& x) { return kUserNotificationFields.Write(x); }
utils::Json ToJson(const UserInfo& x) { return kUserInfoFields.Write(x); }

// Serves both login and registration, whose answers are read for the token alone.
utils::Result<void> ReadJson(const utils::Json& v, LoginResponse& out) {
  return utils::JsonReader(v, "LoginResponse").Field("token", out.token).Done();
}

// Reads what the token says of itself, for an account view. Any non-empty token counts as signed
// in; when its claims can't be read, the other fields keep their defaults. The part after the
// second dot is not examined.
AccountView ReadAccount(const std::string& token) {
  AccountView a;
  if (token.empty()) return a;
  a.signed_in = true;
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. For "aa.bb.cc" first is 2 and second is 5, so the part cut out
  // below is "bb"; a token with one dot or three returns without details.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return a;
  std::string part = token.substr(first + 1, second - first - 1);
  // The claims use the URL form of Base64, without padding. The two swapped characters and the
  // added '=' bring it to the standard form: a part of 10 characters grows to 12.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part.push_back('=');
  auto text = utils::Base64Decode(part);
  if (!text) return a;
  auto claims = utils::ParseJson(*text);
  if (!claims || !claims->is_object()) return a;
  // A claim of the wrong type reads as empty, just like a missing one, so one odd claim does not
  // spoil the rest of the view.
  auto str = [&](const char* key) {
    auto it = claims->find(key);
    return it != claims->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.email = str("email");
  // "sub" stands in when the token carries no usable "email".
  if (a.email.empty()) a.email = str("sub");
  a.role = str("role");
  auto exp = claims->find("exp");
  // The claim is in seconds and the view in milliseconds. Going through double keeps a fraction:
  // 1700000000.5 becomes 1700000000500.
  if (exp != claims->end() && exp->is_number()) a.expires_at_ms = static_cast<int64_t>(exp->get<double>() * 1000);
  return a;
}

// "expiresAt" is written even when the token names no expiry, as null, so readers can rely on the
// key.
utils::Json ToJson(const AccountView& a) {
  utils::Json j = {{"signedIn", a.signed_in}, {"email", a.email}, {"role", a.role}, {"expiresAt", nullptr}};
  if (a.expires_at_ms) j["expiresAt"] = *a.expires_at_ms;
  return j;
}

// Works without an AuthService: it reads the file on each call and uses the application's own
// config directory, not the directory a service's options may name.
utils::Result<std::string> GetUserTokenFromFile() {
  auto dir = config::GetAppConfigDir();
  if (!dir) return utils::Fail(utils::Errorf("failed to get config directory: %w", dir.error()));
  auto token = ReadTokenFile(*dir / kTokenFile);
  if (!token) return utils::Fail(utils::Errorf("failed to read token file: %w", token.error()));
  return token;
}

AuthService::AuthService() : AuthService(Options{}) {}

AuthService::AuthService(Options options)
    : options_(std::move(options)), uploads_(options_.upload_burst, options_.upload_every) {
  // Budgets are pushed in enum order because TakeCloudTurn uses the enum value as the index. Each
  // kind has its own, so a run of captcha requests cannot use up the turns for password resets.
  for (int kind = 0; kind < static_cast<int>(CloudCall::kCount); ++kind) {
    // These two kinds make the cloud send mail, so they draw on the mail limits; the others use
    // the account limits.
    const bool mail =
        kind == static_cast<int>(CloudCall::kVerificationCode) || kind == static_cast<int>(CloudCall::kPasswordReset);
    call_budgets_.push_back(mail ? std::make_unique<CallBudget>(options_.mail_burst, options_.mail_every)
                                 : std::make_unique<CallBudget>(options_.account_burst, options_.account_every));
  }
  utils::WorkerPool::Limits limits;
  limits.max_active = 2;
  limits.max_threads = 2;
  // Bounds the jobs that wait for a thread. LogFrontend must therefore handle a refused Submit.
  limits.max_queued = 256;
  utils::WorkerPool::Options pool;
  pool.thread_name = "auth-bg";
  pool.failure_text = "[AuthService] background job failed";
  background_ = std::make_unique<utils::WorkerPool>(limits, pool);
}

// Jobs capture this and use the client options and the log counters, so the pool is shut down
// here, before any member is destroyed.
AuthService::~AuthService() { background_->Shutdown(); }

// Passing this makes the service the client's AuthProvider: the token comes from GetToken, and a
// 401 comes back through EmitAuthRequired.
APIClient AuthService::Client() { return APIClient(this, options_.client); }

utils::Time AuthService::Now() const { return options_.now ? options_.now() : utils::Time::Now(); }

void AuthService::Emit(const std::string& name, const utils::Json& payload) {
  // The pointer is loaded once, so the one tested is the one used. With no emitter set, the event
  // is dropped.
  if (auto* events = events_.load()) events->Emit(name, payload);
}

// ---- the token ----

utils::Result<std::filesystem::path> AuthService::TokenFilePath() const {
  auto dir = ConfigDir(options_);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kTokenFile;
}

utils::Result<std::string> AuthService::ReadSavedToken() const {
  auto path = TokenFilePath();
  if (!path) return utils::Fail(utils::Errorf("failed to get token path: %w", path.error()));
  auto token = ReadTokenFile(*path);
  if (!token) return utils::Fail(utils::Errorf("failed to read token: %w", token.error()));
  return token;
}

// Saving an empty token writes an empty file and does not delete it; ReadTokenFile gives the same
// empty string for both, so either means signed out.
utils::Result<void> AuthService::WriteSavedToken(const std::string& token) {
  auto path = TokenFilePath();
  if (!path) return utils::Fail(utils::Errorf("failed to get token path: %w", path.error()));
  if (auto r = utils::MakeDirs(path->parent_path(), 0755); !r)
    return utils::Fail(utils::Errorf("failed to create directory: %w", r.error()));
  // Serialises the file writes only. It is separate from token_mu_, so a slow disk does not hold
  // up GetToken once a token is in memory.
  std::lock_guard lock(save_mu_);
  // A new file each time, so an older file's wider mode never survives.
  if (auto r = utils::WriteFileAtomic(*path, token, 0600); !r)
    return utils::Fail(utils::Errorf("failed to write token: %w", r.error()));
  return {};
}

std::string AuthService::GetToken() {
  std::lock_guard lock(token_mu_);
  // While no token is in memory, each call looks at the file again, and a read error counts as no
  // token. Clearing the token must therefore reach the file as well, or the old one would come
  // back here.
  if (token_.empty()) {
    if (auto t = ReadSavedToken()) token_ = *t;
  }
  return token_;
}

// Unlike GetToken, always reads the file and replaces the token in memory, even with an empty one.
// If the read fails, memory keeps what it had.
utils::Result<std::string> AuthService::LoadToken() {
  auto t = ReadSavedToken();
  if (!t) return t;
  std::lock_guard lock(token_mu_);
  token_ = *t;
  return token_;
}

void AuthService::KeepToken(const std::string& token) {
  {
    // The scope ends before the file is written, so requests can already use the new token while
    // it is being saved.
    std::lock_guard lock(token_mu_);
    token_ = token;
  }
  // A failed save is printed and not returned: the sign-in holds for this run, but the file does
  // not have the new token.
  if (auto r = WriteSavedToken(token); !r) PrintWarning(utils::Format("Warning: failed to save token: %v", r.error()));
}

// Logs the length and not the token, which must stay out of the log. An empty token is the way to
// sign out.
void AuthService::SetToken(const std::string& token) {
  if (token.empty())
    utils::Log("[AuthService] SetToken called with EMPTY token (clearing)");
  else
    utils::Logf("[AuthService] SetToken called with token length: %d", token.size());
  KeepToken(token);
}

void AuthService::EmitAuthRequired() { Emit("auth-required", ""); }

// Takes a token that arrives by deep link. The cheap checks come first, then the pending sign-in,
// then the cloud's answer; only after all three does the token replace the user's own.
utils::Result<void> AuthService::VerifyAndSaveToken(const std::string& token) {
  if (token.empty()) return utils::Fail("token is empty");
  if (!IsPlainToken(token)) return utils::Fail("token contains control characters or white space");
  {
    std::lock_guard lock(sign_in_mu_);
    // The window is opened by OpenOAuthLoginPage, so a link that nobody asked for is refused
    // before any request is sent. The last instant of the window still counts as inside.
    if (!sign_in_until_ || Now() > *sign_in_until_)
      return utils::Fail("no sign-in is pending: open the sign-in page from the program first");
  }
  // The check runs under the candidate's own provider, so the current token stays in place and a
  // refusal raises no sign-in prompt.
  CandidateToken candidate(token);
  UserInfo user;
  if (auto r = APIClient(&candidate, options_.client).Get("/user/me", Into(user)); !r)
    return utils::Fail(utils::Errorf("token not accepted by the cloud: %w", r.error().error));
  {
    // Closed only once the cloud has accepted the token. A refused one leaves the window open, so
    // the user can try again until it runs out.
    std::lock_guard lock(sign_in_mu_);
    sign_in_until_.reset();
  }
  {
    std::lock_guard lock(token_mu_);
    token_ = token;
  }
  // Here, unlike in KeepToken, a failed save is returned to the caller, and the UI gets no update
  // event.
  if (auto r = WriteSavedToken(token); !r) return utils::Fail(utils::Errorf("failed to save token: %w", r.error()));
  if (events_.load()) {
    utils::Log("[DeepLink] Emitting auth-token-updated event to frontend...");
    Emit("auth-token-updated", "");
  } else {
    utils::Log("[DeepLink] \xE2\x9A\xA0\xEF\xB8\x8F Cannot emit auth-token-updated: event emitter is nil!");
  }
  return {};
}

// ---- account flows ----

namespace {
// Indexed by CloudCall, so the names must stand in enum order, and a new kind needs its name at
// the matching place.
constexpr const char* kCloudCallNames[] = {"captcha", "verification-code", "password-reset", "reset-password"};
}  // namespace

utils::Result<void> AuthService::TakeCloudTurn(CloudCall kind) {
  // The routes take no token, so any local program could make the cloud
  // send mail to any address from this machine at will.
  CallBudget& b = *call_budgets_[static_cast<size_t>(kind)];
  const char* name = kCloudCallNames[static_cast<size_t>(kind)];
  auto grant = b.budget.Take();
  if (!grant.allowed) {
    // exchange returns the old value, so only the first refusal in a row is logged. With five
    // refusals, one line appears now, and the next granted request reports the five.
    if (!b.holding.exchange(true))
      utils::Logf("[AuthService] %s requests past a few a minute are held back; the next one sent says how many", name);
    return utils::Fail(i18n::T("TooManyRequests"));
  }
  // Cleared on a grant, so the next run of refusals is announced again.
  b.holding = false;
  if (grant.dropped_before > 0) utils::Logf("[AuthService] %d %s requests were held back", grant.dropped_before, name);
  return {};
}

utils::Result<std::string> AuthService::Login(const std::string& email, const std::string& password,
                                              const std::string& captcha_id, const std::string& captcha_value) {
  if (email.empty() || password.empty()) return utils::Fail("email and password cannot be empty");
  LoginResponse resp;
  // The message shows the status and the cloud's text in the user's language; the original error
  // stays attached as the cause.
  if (auto r = Client().Post("/login", ToJson(LoginRequest{email, password, captcha_id, captcha_value}), Into(resp));
      !r)
    return utils::Fail(
        utils::Error::WithCause(i18n::T("LoginFailed", r.error().status, r.error().What()), r.error().error));
  // Kept before returning, so the next request already carries the new token.
  KeepToken(resp.token);
  return resp.token;
}

utils::Result<std::string> AuthService::Register(const std::string& email, const std::string& password,
                                                 const std::string& captcha_id, const std::string& captcha_value,
                                                 const std::string& verification_code) {
  if (email.empty() || password.empty()) return utils::Fail(i18n::T("EmailPasswordEmpty"));
  LoginResponse resp;
  RegisterRequest req{email, password, captcha_id, captcha_value, verification_code};
  if (auto r = Client().Post("/register", ToJson(req), Into(resp)); !r)
    return utils::Fail(
        utils::Error::WithCause(i18n::T("RegisterFailed", r.error().status, r.error().What()), r.error().error));
  // Registration also signs the user in; no separate login is needed.
  KeepToken(resp.token);
  return resp.token;
}

utils::Result<CaptchaResponse> AuthService::GetCaptcha() {
  // Taken before the request, so a refused turn never reaches the cloud.
  VELK_TRY(TakeCloudTurn(CloudCall::kCaptcha));
  CaptchaResponse resp;
  if (auto r = Client().Get("/captcha", Into(resp)); !r)
    return utils::Fail(utils::Error::WithCause(i18n::T("GetCaptchaFailed", r.error().error), r.error().error));
  return resp;
}

utils::Result<void> AuthService::SendVerificationCode(const std::string& email) {
  // Tested before the turn is taken, so an empty form does not use up one of the few mails
  // allowed.
  if (email.empty()) return utils::Fail(i18n::T("EmailEmpty"));
  VELK_TRY(TakeCloudTurn(CloudCall::kVerificationCode));
  if (auto r = Client().Post("/send-verification-code", utils::Json{{"email", email}}); !r)
    return utils::Fail(utils::Errorf("send verification code failed: %w", r.error().error));
  return {};
}

utils::Result<void> AuthService::ChangePassword(const std::string& old_password, const std::string& new_password) {
  if (old_password.empty() || new_password.empty()) return utils::Fail(i18n::T("OldPasswordNewPasswordEmpty"));
  // Caught here, a signed-out user gets a plain message; the request is not sent without a token.
  if (GetToken().empty()) return utils::Fail(i18n::T("NotLoggedIn"));
  utils::Json body = utils::JsonWriter().Put("old_password", old_password).Put("new_password", new_password).Take();
  if (auto r = Client().Post("/change-password", body); !r)
    return utils::Fail(utils::Errorf("change password failed: %w", r.error().error));
  return {};
}

utils::Result<void> AuthService::RequestPasswordReset(const std::string& email) {
  if (email.empty()) return utils::Fail(i18n::T("EmailEmpty"));
  VELK_TRY(TakeCloudTurn(CloudCall::kPasswordReset));
  if (auto r = Client().Post("/request-password-reset", utils::Json{{"email", email}}); !r)
    return utils::Fail(utils::Errorf("request password reset failed: %w", r.error().error));
  return {};
}

utils::Result<void> AuthService::ResetPassword(const std::string& email, const std::string& verification_code,
                                               const std::string& new_password, const std::string& confirm_password) {
  if (email.empty() || verification_code.empty() || new_password.empty() || confirm_password.empty())
    return utils::Fail(i18n::T("AllParamsEmpty"));
  // Both input checks come before the turn, so a mistyped confirmation costs nothing from the
  // budget.
  if (new_password != confirm_password) return utils::Fail(i18n::T("PasswordMismatch"));
  VELK_TRY(TakeCloudTurn(CloudCall::kResetPassword));
  utils::Json body = utils::JsonWriter()
                         .Put("email", email)
                         .Put("verification_code", verification_code)
                         .Put("new_password", new_password)
                         .Put("confirm_password", confirm_password)
                         .Take();
  if (auto r = Client().Post("/reset-password", body); !r)
    return utils::Fail(utils::Errorf("reset password failed: %w", r.error().error));
  return {};
}

utils::Result<std::string> AuthService::GetUserAgreement() {
  std::string content;
  auto r = Client().Get("/user-agreement", [&content](const utils::Json& data) -> utils::Result<void> {
    // Null data is a success with an empty text, not an error.
    if (data.is_null()) return {};
    return utils::JsonReader(data, "UserAgreement").Field("content", content).Done();
  });
  if (!r) return utils::Fail(utils::Errorf("get user agreement failed: %w", r.error().error));
  return content;
}

utils::Result<std::vector<UserNotification>> AuthService::GetNotifications() {
  if (GetToken().empty()) return utils::Fail(i18n::T("NotLoggedIn"));
  std::vector<UserNotification> list;
  // A failed request is logged and shown as an empty list, so the caller sees an error only when
  // nobody is signed in.
  if (auto r = Client().Get("/user/notification", Into(list)); !r) {
    utils::Logf("failed to request notifications: %v", r.error().error);
    return std::vector<UserNotification>{};
  }
  return list;
}

utils::Result<UserInfo> AuthService::GetUserInfo() {
  if (GetToken().empty()) return utils::Fail(i18n::T("NotLoggedIn"));
  UserInfo user;
  // Asks the same route that VerifyAndSaveToken uses for a candidate, but with the user's token,
  // and returns a failure to the caller.
  if (auto r = Client().Get("/user/me", Into(user)); !r)
    return utils::Fail(utils::Errorf("get user info failed: %w", r.error().error));
  return user;
}

// Order matters here: repeats go first, then lines without room, then lines over the rate. A line
// turned away by the last two is not entered in the table, so the same line may pass on a later
// try.
void AuthService::LogFrontend(const std::string& line) {
  // The route is token-free, so any local caller can fill it: a line, the
  // lines waiting to be forwarded and the repeat table are all bounded, and
  // a line that finds no room is dropped.
  const std::string message(utils::CutUTF8(line, kMaxFrontendLogLine));
  // Taken from the cut text, so two lines that differ only past the limit count as the same line.
  const std::string fingerprint = Md5Hex(message);
  const utils::Time now = Now();
  utils::LineBudget::Grant grant;
  {
    std::lock_guard lock(log_mu_);
    auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(kLogRepeatWindow).count();
    auto it = log_cache_.find(fingerprint);
    // A repeat does not renew the stamp. A line accepted at second 0 is dropped at second 59 and
    // passes again at second 60, however often it came in between.
    if (it != log_cache_.end() && now.UnixNanos() - it->second.UnixNanos() < window) return;
    // Only entries inside the window matter; older ones go, so the table
    // stays as small as the last minute's distinct lines.
    std::erase_if(log_cache_, [&](const auto& e) { return now.UnixNanos() - e.second.UnixNanos() >= window; });
    // Tested after the old entries are gone, so they do not count. The byte limit includes this
    // line, so the sum stays within it.
    if (log_cache_.size() >= kMaxFrontendLogLines || log_queued_bytes_ + message.size() > kMaxFrontendLogQueueBytes) {
      utils::Log("[AuthService] frontend log dropped: the forwarding queue is full");
      return;
    }
    // Taken after the earlier checks, so a repeat or a line without room does not use up a grant.
    grant = uploads_.Take(options_.upload_clock ? options_.upload_clock() : utils::LineBudget::Clock::now());
    if (!grant.allowed) {
      if (!uploads_dropping_)
        utils::Log("[AuthService] frontend log lines past a few a minute are not sent; the next one says how many");
      uploads_dropping_ = true;
      return;
    }
    uploads_dropping_ = false;
    log_cache_[fingerprint] = now;
    // Reserved under the same lock as the check, so two callers cannot both claim the last room.
    // The bytes must be given back exactly once, by the job or by the failed Submit below.
    log_queued_bytes_ += message.size();
  }
  auto line_report = [&](std::string text) {
    host::CrashReport report;
    report.message = std::move(text);
    report.component = "frontend-log";
    report.url = "frontend_log";
    report.user_agent = "desktop-client";
    // This is the time the line arrived, not when it is sent, since the job may wait in the queue.
    report.time = WholeSeconds(now).Format();
    return report;
  };
  std::vector<host::CrashReport> reports;
  // The count of unsent lines goes out as its own report, ahead of the line that was let through.
  if (grant.dropped_before > 0)
    reports.push_back(line_report(
        utils::Format("%d frontend log lines were not sent: more than a few a minute", grant.dropped_before)));
  reports.push_back(line_report(message));
  const size_t size = message.size();
  // The job owns its reports, as the caller's line may be gone by then. It gives the bytes back
  // before sending, so the limit covers waiting lines and not those on their way. A failed post is
  // ignored and not tried again.
  bool queued = background_->Submit([this, reports = std::move(reports), size] {
    ReleaseLogBytes(size);
    for (const auto& report : reports) (void)Client().Post("/crash-logs", ToJson(report));
  });
  if (!queued) {
    // A refused job never runs, so its bytes are released here; otherwise the count would creep up
    // until no line was accepted.
    ReleaseLogBytes(size);
    utils::Log("[AuthService] frontend log dropped: the forwarding queue is full");
  }
}

// Takes log_mu_ itself, so it must not be called with that lock held. n must be the amount added
// before: the count is unsigned and would wrap below zero.
void AuthService::ReleaseLogBytes(size_t n) {
  std::lock_guard lock(log_mu_);
  log_queued_bytes_ -= n;
}

void AuthService::WaitIdle() { background_->WaitIdle(); }

// ---- the extension and the web sign-in ----

std::string AuthService::GetChromePluginToken() {
  return options_.plugin_token ? options_.plugin_token() : config::GetPluginToken();
}

// Only builds the path and does not test that the folder exists; OpenBrowserPluginFolder does
// that.
utils::Result<std::string> AuthService::GetBrowserPluginPath() {
  auto dir = ConfigDir(options_);
  if (!dir) return utils::Fail(utils::Errorf("failed to get config directory: %w", dir.error()));
  std::error_code ec;
  auto abs = std::filesystem::absolute(*dir / "browser-plugin", ec);
  if (ec) return utils::Fail(utils::Errorf("failed to get absolute path: %w", utils::Error(ec.message())));
  return abs.string();
}

utils::Result<void> AuthService::OpenBrowserPluginFolder() {
  auto path = GetBrowserPluginPath();
  if (!path) return utils::Fail(utils::Errorf("failed to get plugin path: %w", path.error()));
  std::error_code ec;
  // Only a folder known to be absent is reported as missing. If the look-up itself fails, ec is
  // set and the opener gets its try.
  if (!std::filesystem::exists(*path, ec) && !ec)
    return utils::Fail(utils::Format("plugin directory does not exist: %s", *path));
  auto r = options_.open_folder ? options_.open_folder(*path) : host::OpenWithDefaultApp(*path);
  if (!r) return utils::Fail(utils::Errorf("failed to open folder: %w", r.error()));
  return {};
}

utils::Result<void> AuthService::OpenChromeExtensions() {
  auto exe = browser::FindChromePath(options_.browser_search_path);
  if (!exe)
    return utils::Fail(
        utils::Errorf("Chrome browser not found: %w", utils::Error("no supported browser found (Chrome/Edge/Brave)")));
  const std::vector<std::string> args = {"--new-tab", "chrome://extensions/"};
  utils::Result<void> r;
  if (options_.start_browser) {
    r = options_.start_browser(*exe, args);
  } else {
    cmdutil::Command cmd;
    cmd.path = *exe;
    cmd.args = args;
    cmdutil::ConfigureUserCommand(cmd);
    auto proc = cmdutil::Start(cmd);
    if (proc) {
      // Reaped when it ends, which may be long after; nobody waits for it.
      if (auto reap = proc->ReapInBackground(); !reap)
        utils::Logf("[AuthService] Chrome started, not reaped: %v", reap.error());
    } else {
      r = std::unexpected(proc.error());
    }
  }
  if (!r) return utils::Fail(utils::Errorf("failed to start Chrome: %w", r.error()));
  return {};
}

utils::Result<void> AuthService::OpenOAuthLoginPage(const std::string& provider) {
  std::string base = options_.client.base_url ? options_.client.base_url() : config::GetServerBaseURL();
  // The login page sits beside the API and not under it: a base of "host/api" loses its last 4
  // characters and gives "host/login".
  if (base.ends_with("/api")) base.resize(base.size() - 4);
  std::string url = base + "/login";
  // Escaped so that a character such as '&' in the name stays part of the value and cannot start
  // another parameter.
  if (!provider.empty()) url += "?provider=" + QueryEscape(provider);
  {
    // Open before the page can answer, however fast the user is.
    std::lock_guard lock(sign_in_mu_);
    // Opening the page again moves the end forward, counted from the latest call.
    sign_in_until_ =
        Now().AddNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(options_.sign_in_window).count());
  }
  auto r = options_.open_url ? options_.open_url(url) : host::OpenURL(url);
  if (!r) {
    // No page was opened, so no token is expected; the window must not stay open for one.
    std::lock_guard lock(sign_in_mu_);
    sign_in_until_.reset();
    return utils::Fail(utils::Errorf("failed to open URL: %w", r.error()));
  }
  return {};
}

}  // namespace cloud
