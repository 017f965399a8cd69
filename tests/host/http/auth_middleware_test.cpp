/*
 * Sends made-up requests through the authentication middleware and checks who is admitted, what a
 * refused caller is told and what is logged. The fixture holds the plugin token, the login token
 * and the session key that the middleware asks for through callbacks. A test sets these fields,
 * calls Check with a method, path and header values, and then examines the returned outcome or the
 * collected log lines.
 */
#include "host/http/auth_middleware.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/http/http_client.h"

namespace {

using host::AuthMiddleware;
using host::Request;
using host::ResponseWriter;

using testhttp::kPlugin;
const std::string kLogin = "cloud.login.token.that.is.longer.than.32";

// Keeps the response beside the verdict, since a refusal writes its status, headers and body
// there.
struct Outcome {
  bool admitted;
  ResponseWriter w;
};

class AuthTest : public ::testing::Test {
 protected:
  Outcome Check(const std::string& method, const std::string& path, const std::string& auth,
                const std::string& origin = "") {
    // The callbacks read the fixture's fields when they are called, so assigning to a field
    // changes what the next Check sees. Log lines pile up in logs_ across calls.
    AuthMiddleware m{.plugin_token = [this] { return plugin_; },
                     .login_token = [this] { return login_; },
                     .log = [this](const std::string& l) { logs_.push_back(l); },
                     .holds_session = [this](std::string_view k) { return k == session_; }};
    Request r;
    r.method = method;
    r.path = path;
    // An empty argument leaves the header out altogether, which is how a test gets the "No token
    // provided" case.
    if (!auth.empty()) r.headers.Add("Authorization", auth);
    if (!origin.empty()) r.headers.Add("Origin", origin);
    Outcome o{false, {}};
    o.admitted = m.Admit(o.w, r);
    return o;
  }

  std::string plugin_ = kPlugin;
  std::string login_ = kLogin;
  std::string session_;
  std::vector<std::string> logs_;
};

TEST_F(AuthTest, RefusalsCarryTheirTexts) {
  // Has the length of a plugin token but not its value, so it reaches the plugin comparison and
  // fails there.
  const std::string other32 = "ffffffffffffffffffffffffffffffff";
  struct Case {
    // The scheme must be exactly "Bearer", followed by one space and one token. A second space or
    // a trailing word counts as a wrong format, not as a wrong token.
    std::string auth, want;
  } cases[] = {
      {"", "Unauthorized: No token provided"},
      {"bearer " + kPlugin, "Unauthorized: Invalid token format"},
      {"Bearer", "Unauthorized: Invalid token format"},
      {"Bearer  " + kPlugin, "Unauthorized: Invalid token format"},
      {"Bearer " + kPlugin + " x", "Unauthorized: Invalid token format"},
      {"Bearer " + other32, "Unauthorized: Invalid plugin token"},
      {"Bearer short", "Unauthorized: Invalid token"},
  };
  for (const auto& c : cases) {
    auto o = Check("POST", "/api/v1/task/RunTask", c.auth);
    EXPECT_FALSE(o.admitted) << c.auth;
    EXPECT_EQ(o.w.Status(), 401) << c.auth;
    // The body ends with a newline that the listed texts leave out.
    EXPECT_EQ(o.w.Body(), c.want + "\n") << c.auth;
    EXPECT_EQ(o.w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(AuthTest, TokenKindFollowsLength) {
  // At 32 characters a token is compared with the plugin token; kLogin, with 40, is compared with
  // the login token.
  EXPECT_TRUE(Check("POST", "/api/v1/task/RunTask", "Bearer " + kPlugin).admitted);
  EXPECT_TRUE(Check("GET", "/api/file", "Bearer " + kLogin).admitted);

  // A 32-character cloud token is still taken for a plugin token.
  login_ = "abcdefabcdefabcdefabcdefabcdefab";
  EXPECT_EQ(Check("POST", "/api/x", "Bearer " + login_).w.Body(), "Unauthorized: Invalid plugin token\n");

  // A page's session key opens the routes while the program holds it;
  // without a cloud sign-in an unknown one is refused all the same.
  session_ = std::string(64, 'a');
  EXPECT_TRUE(Check("POST", "/api/v1/task/RunTask", "Bearer " + session_).admitted);
  EXPECT_EQ(Check("POST", "/api/x", "Bearer " + std::string(64, 'b')).w.Body(), "Unauthorized: Invalid token\n");
  login_ = "";
  // A held session is admitted even with no login token, so it must be looked up before the
  // sign-in state can cause a refusal.
  EXPECT_TRUE(Check("POST", "/api/x", "Bearer " + session_).admitted);
  EXPECT_EQ(Check("POST", "/api/x", "Bearer " + std::string(64, 'b')).w.Body(), "Unauthorized: Server not logged in\n");
  login_ = kLogin;
  // The local token itself goes only to a caller that showed it.
  const std::string only = "Unauthorized: this route takes the local token only\n";
  EXPECT_TRUE(Check("GET", "/api/v1/auth/GetChromePluginToken", "Bearer " + kPlugin).admitted);
  EXPECT_EQ(Check("GET", "/api/v1/auth/GetChromePluginToken", "Bearer " + session_).w.Body(), only);
  // Neither the lower-case spelling nor the other method gets round the rule, and even a valid
  // login token is refused here.
  EXPECT_EQ(Check("POST", "/api/v1/auth/getchromeplugintoken", "Bearer " + kLogin).w.Body(), only);

  // An empty configured token gets a message of its own, so the caller learns that nothing is set
  // up rather than that the token is wrong.
  plugin_ = "";
  EXPECT_EQ(Check("POST", "/api/x", "Bearer " + kPlugin).w.Body(), "Unauthorized: Plugin token not configured\n");
  login_ = "";
  EXPECT_EQ(Check("POST", "/api/x", "Bearer " + kLogin).w.Body(), "Unauthorized: Server not logged in\n");
}

TEST_F(AuthTest, UnguardedRequests) {
  struct Case {
    const char* method;
    const char* path;
    bool admitted;
  } cases[] = {
      {"OPTIONS", "/api/v1/task/RunTask", true},
      {"GET", "/index.html", true},
      {"GET", "/ws", true},
      {"GET", "/API/PING", true},
      {"POST", "/api/v1/auth/getcaptcha", true},
      {"POST", "/api/deeplink", true},
      // How a page gets its session: answers worth nothing without the key.
      {"POST", "/api/prove", true},
      {"POST", "/api/session", true},
      // A sign-in ends with a token for every route: only a token holder
      // may start one.
      {"POST", "/api/v1/auth/Login", false},
      {"POST", "/api/v1/auth/register", false},
      {"POST", "/api/v1/auth/OpenOAuthLoginPage", false},
      {"GET", "/api/pings", false},
      {"GET", "/api/", false},
      {"POST", "/api/v1/auth/Logout", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.method, c.path, "").admitted, c.admitted) << c.path;
}

TEST_F(AuthTest, RefusalCorsHeaders) {
  // The caller's origin is echoed even on a refusal; without these headers a browser would hide
  // the 401 from the page.
  auto with_origin = Check("POST", "/api/x", "", "http://127.0.0.1:9345");
  EXPECT_EQ(with_origin.w.Header().Get("Access-Control-Allow-Origin"), "http://127.0.0.1:9345");
  EXPECT_EQ(with_origin.w.Header().Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
  EXPECT_EQ(with_origin.w.Header().Get("Access-Control-Allow-Headers"),
            "Accept, Accept-Language, Content-Language, Content-Type, Authorization, X-Requested-With, Origin, "
            "Cache-Control, Pragma, X-CSRF-Token");
  EXPECT_FALSE(with_origin.w.Header().Has("Access-Control-Allow-Credentials"));
  // With no Origin header there is nothing to echo, so the wildcard is sent.
  EXPECT_EQ(Check("POST", "/api/x", "").w.Header().Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(AuthTest, LogsNeverCarryTokens) {
  Check("POST", "/api/x", kPlugin);  // no scheme: the token comes first
  Check("POST", "/api/x", "Bearer ffffffffffffffffffffffffffffffff");
  Check("POST", "/api/x", "Bearer wrong-cloud-token");
  Check("POST", "/api/x", "Token abc def");
  Check("POST", "/api/x", "hunter");             // a bare password-like word
  Check("POST", "/api/x", "bearer " + kPlugin);  // the scheme in the wrong case
  // Each refusal above leaves exactly one line, in call order, so the index below matches the
  // call.
  ASSERT_EQ(logs_.size(), 6u);
  // The count of parts helps to find the mistake, while the first part is masked because it may be
  // the token itself, as in this call.
  EXPECT_EQ(logs_[0], "[AuthMiddleware] Token 格式错误: parts=1, prefix=*** (路径: \"/api/x\")");
  EXPECT_EQ(logs_[1], "[AuthMiddleware] Plugin Token 不匹配 (路径: \"/api/x\")");
  EXPECT_EQ(logs_[2], "[AuthMiddleware] Token 不匹配 (路径: \"/api/x\")");
  // Even a harmless first word such as "Token" is masked; the middleware doesn't try to tell it
  // from a secret.
  EXPECT_EQ(logs_[3], "[AuthMiddleware] Token 格式错误: parts=3, prefix=*** (路径: \"/api/x\")");
  EXPECT_EQ(logs_[4], "[AuthMiddleware] Token 格式错误: parts=1, prefix=*** (路径: \"/api/x\")");
  EXPECT_EQ(logs_[5], "[AuthMiddleware] Token 格式错误: parts=2, prefix=*** (路径: \"/api/x\")");
  for (const auto& line : logs_) EXPECT_EQ(line.find(kPlugin), std::string::npos) << line;
}

// A caller chooses the path: in the line it is cut, escaped and quoted.
TEST_F(AuthTest, LoggedPathsAreCutAndEscaped) {
  Check("POST", "/api/" + std::string(60000, 'a') + "\n[forged] line", "Bearer ffffffffffffffffffffffffffffffff");
  ASSERT_EQ(logs_.size(), 1u);
  // The path is cut at 256 characters: the five of "/api/" and 251 of the letters. The dots stand
  // outside the closing quote, so they can't be mistaken for part of the path, and the forged text
  // after the newline is cut away.
  EXPECT_EQ(logs_[0], "[AuthMiddleware] Plugin Token 不匹配 (路径: \"/api/" + std::string(251, 'a') + "\"...)");
  Check("POST", "/api/x\r\n", "Bearer ffffffffffffffffffffffffffffffff");
  // A short path is kept whole, but its line break is written as the visible characters \r\n, so
  // one request can't make two log lines.
  EXPECT_EQ(logs_.back(), "[AuthMiddleware] Plugin Token 不匹配 (路径: \"/api/x\\r\\n\")");
}

}  // namespace
