#include "host/http/auth_middleware.h"

#include <array>
#include <vector>

#include "utils/format.h"
#include "utils/log_mask.h"
#include "utils/text.h"

namespace host {

namespace {

// Signing in, signing up and opening the web sign-in are not here: each
// ends with a cloud token that opens every route, so only a caller with
// the local token (the user's UI) may start one. The proof routes are how
// a page gets its session in the first place.
constexpr std::array<std::string_view, 13> kExemptPaths = {
    "/api/v1/auth/GetCaptcha",
    "/api/v1/auth/SendVerificationCode",
    "/api/v1/auth/RequestPasswordReset",
    "/api/v1/auth/ResetPassword",
    "/api/v1/log/crash",
    "/api/v1/auth/LogFrontend",
    "/api/user-agreement",
    "/api/v1/i18n/SetLanguage",
    "/api/ping",
    "/api/activate",
    "/api/deeplink",
    "/api/prove",
    "/api/session",
};

constexpr std::size_t kPluginTokenLength = 32;

// The local token itself, answered only to a caller that showed it: a page
// session or a cloud sign-in must not turn into the token that the
// extension checks the program's proofs with.
constexpr std::string_view kLocalTokenOnlyPaths[] = {"/api/v1/auth/GetChromePluginToken"};

bool LocalTokenOnly(std::string_view path) {
  for (auto p : kLocalTokenOnlyPaths)
    if (EqualFold(p, path)) return true;
  return false;
}

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s = s.substr(sp + 1);
  }
}

// Nothing of the header is logged: a malformed one may hold the token (or
// a password) in any of its parts, the first included.
std::string LoggablePrefix(const std::vector<std::string_view>& parts) {
  return parts.empty() || parts[0].empty() ? "<无>" : "***";
}

void Refuse(ResponseWriter& w, const Request& r, std::string_view message) {
  std::string origin = r.Header("Origin");
  w.Header().Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
  w.Header().Set("Access-Control-Allow-Headers",
                 "Accept, Accept-Language, Content-Language, Content-Type, Authorization, "
                 "X-Requested-With, Origin, Cache-Control, Pragma, X-CSRF-Token");
  HTTPError(w, message, 401);
}

}  // namespace

bool IsAuthExempt(std::string_view path) {
  for (auto p : kExemptPaths)
    if (EqualFold(p, path)) return true;
  return false;
}

bool NeedsToken(const Request& r) {
  // Preflights carry no token; the routes answer them. Pages and "/ws" are
  // outside; the hub checks its own token.
  return r.method != "OPTIONS" && r.path.starts_with("/api/") && !IsAuthExempt(r.path);
}

AuthMiddleware::Verdict AuthMiddleware::Check(const Request& r, const LogFunc& sink) const {
  std::string header = r.Header("Authorization");
  if (header.empty()) return Verdict::kMissing;
  auto parts = SplitBlanks(header);
  if (parts.size() != 2 || parts[0] != "Bearer") {
    if (sink)
      sink(utils::Format("[AuthMiddleware] Token 格式错误: parts=%d, prefix=%s (路径: %s)", parts.size(),
                         LoggablePrefix(parts), utils::QuoteCut(r.path)));
    return Verdict::kBadFormat;
  }
  std::string_view token = parts[1];

  if (token.size() == kPluginTokenLength) {
    std::string expected = plugin_token ? plugin_token() : std::string();
    if (expected.empty()) return Verdict::kPluginUnset;
    if (expected.size() == kPluginTokenLength && utils::ConstantTimeEquals(expected, token)) return Verdict::kOk;
    if (sink) sink(utils::Format("[AuthMiddleware] Plugin Token 不匹配 (路径: %s)", utils::QuoteCut(r.path)));
    return Verdict::kPluginMismatch;
  }

  const bool local_only = LocalTokenOnly(r.path);
  if (holds_session && holds_session(token)) return local_only ? Verdict::kLocalTokenOnly : Verdict::kOk;
  std::string expected = login_token ? login_token() : std::string();
  if (expected.empty()) return Verdict::kLoginUnset;
  if (utils::ConstantTimeEquals(expected, token)) return local_only ? Verdict::kLocalTokenOnly : Verdict::kOk;
  if (sink) sink(utils::Format("[AuthMiddleware] Token 不匹配 (路径: %s)", utils::QuoteCut(r.path)));
  return Verdict::kLoginMismatch;
}

bool AuthMiddleware::Admit(ResponseWriter& w, const Request& r) const {
  if (!NeedsToken(r)) return true;
  switch (Check(r, log)) {
    case Verdict::kOk:
      return true;
    case Verdict::kMissing:
      Refuse(w, r, "Unauthorized: No token provided");
      break;
    case Verdict::kBadFormat:
      Refuse(w, r, "Unauthorized: Invalid token format");
      break;
    case Verdict::kPluginUnset:
      Refuse(w, r, "Unauthorized: Plugin token not configured");
      break;
    case Verdict::kPluginMismatch:
      Refuse(w, r, "Unauthorized: Invalid plugin token");
      break;
    case Verdict::kLoginUnset:
      Refuse(w, r, "Unauthorized: Server not logged in");
      break;
    case Verdict::kLoginMismatch:
      Refuse(w, r, "Unauthorized: Invalid token");
      break;
    case Verdict::kLocalTokenOnly:
      Refuse(w, r, "Unauthorized: this route takes the local token only");
      break;
  }
  return false;
}

bool AuthMiddleware::ShowsToken(const Request& r) const { return Check(r, nullptr) == Verdict::kOk; }

}  // namespace host
