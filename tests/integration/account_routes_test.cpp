/*
 * Drives the program's account routes over HTTP, with a cloud the test scripts on the other side,
 * and checks both ends: what the local caller is answered and which requests the cloud received.
 * Where a route needs a token, that check comes before its own validation, and the cloud is asked
 * last, so a cloud count of zero shows how early a call was stopped. Start() comes before the
 * first Send in each test.
 */
#include <sys/stat.h>

#include "integration/program_fixture.h"
#include "support/ws_test_client.h"
#include "utils/fs.h"

namespace integration {
namespace {

// Signing in through the local API stores the cloud's token, which then
// opens the local API and "/ws" like the plugin token; a 401 from the cloud
// tells the UI once. Only the holder of the local token may sign in: any
// other local caller could otherwise sign in with an account of its own and
// use that token on every route.
TEST_F(ProgramTest, SignInOpensTheLocalAPIAndTheSocket) {
  cloud().AddAccount("user@example.com", "pa55word");
  // The second account is valid on the cloud, so the refused logins below can't be put down to
  // wrong credentials.
  cloud().AddAccount("other@example.com", "0ther");
  Start();

  // The last argument of Send is the token; an empty one is answered as no token at all.
  auto refused = Send("POST", "/api/v1/auth/GetUserInfo", "", "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized: No token provided\n");

  for (const char* op : {"Login", "Register"}) {
    auto foreign = Send("POST", std::string("/api/v1/auth/") + op,
                        R"({"email":"other@example.com","password":"0ther","verificationCode":"1"})", "");
    EXPECT_EQ(foreign.status, 401) << op;
    EXPECT_EQ(foreign.body, "Unauthorized: No token provided\n") << op;
  }
  // Zero cloud requests show that the 401s came from the local check and not from the cloud.
  EXPECT_EQ(cloud().Count("/login") + cloud().Count("/register"), 0u);
  EXPECT_FALSE(std::filesystem::exists(cfg() / "token.txt"));

  auto login =
      Send("POST", "/api/v1/auth/Login", R"({"email":"user@example.com","password":"pa55word"})", plugin_token());
  ASSERT_EQ(login.status, 200);
  ASSERT_EQ(Body(login)["success"], true) << login.body;
  // The answer names the account; its token stays with the program.
  const utils::Json account = {
      {"signedIn", true}, {"email", "user@example.com"}, {"role", "user"}, {"expiresAt", 4102444800000}};
  // The whole object is compared, so an extra field in the answer, such as the token, fails here
  // too.
  EXPECT_EQ(Body(login)["data"], account);
  const std::string token = utils::ReadFile(cfg() / "token.txt").value_or("");
  ASSERT_TRUE(cloud().IsValidToken(token));
  EXPECT_EQ(login.body.find(token), std::string::npos);
  EXPECT_EQ(Body(Send("POST", "/api/v1/auth/GetAccount", "", plugin_token()))["data"], account);
  EXPECT_EQ(utils::ReadFile(cfg() / "token.txt").value_or(""), token);
  struct stat st {};
  ASSERT_EQ(::stat((cfg() / "token.txt").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto me = Send("GET", "/api/v1/auth/GetUserInfo", "", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Body(me)["data"]["email"], "user@example.com") << me.body;
  // The token that opened the local route is also the one passed on to the cloud.
  EXPECT_EQ(cloud().Requests("/user/me").back().Bearer(), token);
  auto categories = Send("POST", "/api/v1/category/List", "", token);
  EXPECT_EQ(categories.status, 200);
  EXPECT_EQ(Body(categories)["success"], true) << categories.body;
  // One character appended to a valid token must be refused, so a matching prefix is not enough.
  EXPECT_EQ(Send("POST", "/api/v1/category/List", "", token + "x").status, 401);

  testsupport::WSTestClient ui;
  // The socket is connected before the cloud's 401 is provoked, so that it is there to receive the
  // event.
  ASSERT_TRUE(ConnectUI(ui, token)) << ui.HandshakeStatus() << " " << ProgramLog();

  cloud().UnauthorizedPath("/user/me");
  auto expired = Send("POST", "/api/v1/auth/GetUserInfo", "", token);
  EXPECT_EQ(Body(expired)["success"], false);
  EXPECT_TRUE(
      Body(expired)["error"].get<std::string>().starts_with("get user info failed: request failed (status: 401)"))
      << expired.body;
  auto required = ui.ReceiveType("auth-required", std::chrono::seconds(5));
  ASSERT_TRUE(required) << ProgramLog();
  EXPECT_EQ((*required)["payload"], "");
  // A passing run waits out the full 500 ms here.
  EXPECT_FALSE(ui.ReceiveType("auth-required", std::chrono::milliseconds(500))) << "sent more than once";
  // The token stays; the UI decides, and signs the program out.
  EXPECT_EQ(Send("POST", "/api/v1/category/List", "", token).status, 200);
  EXPECT_EQ(Body(Send("POST", "/api/v1/auth/Logout", "", plugin_token()))["success"], true);
  EXPECT_EQ(Body(Send("POST", "/api/v1/auth/GetAccount", "", plugin_token()))["data"],
            (utils::Json{{"signedIn", false}, {"email", ""}, {"role", ""}, {"expiresAt", nullptr}}));
  // The same call answered 200 just before the logout, so the logout is what ended the token.
  EXPECT_EQ(Send("POST", "/api/v1/category/List", "", token).status, 401);
  // Read last, so the search covers the log of the sign-in, the expired call and the logout.
  EXPECT_EQ(ProgramLog().find(token), std::string::npos) << "the login token reached the log";
}

TEST_F(ProgramTest, AccountRoutesWithAndWithoutAToken) {
  Start();
  // The token-free routes reach the service; the others stop at the check.
  const std::vector<std::pair<std::string, std::string>> free = {
      {"GetCaptcha", ""},
      {"SendVerificationCode", R"({"email":"a@b.c"})"},
      {"RequestPasswordReset", R"({"email":"a@b.c"})"},
      {"ResetPassword", R"({"email":"a@b.c","verificationCode":"1","newPassword":"n","confirmPassword":"N"})"},
      {"LogFrontend", "{}"},
  };
  // Only the HTTP status is checked: a service error also comes back as 200. ResetPassword, with
  // "n" against "N", gets through the token check and then fails on the mismatch.
  for (const auto& [op, body] : free) {
    auto r = Send("POST", "/api/v1/auth/" + op, body, "");
    EXPECT_EQ(r.status, 200) << op << ": " << r.body;
  }
  for (const char* op : {"Login", "Register", "GetNotifications", "GetUserAgreement", "ChangePassword",
                         "GetChromePluginToken", "GetBrowserPluginPath", "OpenBrowserPluginFolder",
                         "OpenChromeExtensions", "GetUserInfo", "OpenOAuthLoginPage"}) {
    auto r = Send("POST", std::string("/api/v1/auth/") + op, "{}", "");
    EXPECT_EQ(r.status, 401) << op;
  }

  struct Case {
    std::string method, op, body;
    int status;
    std::string answer;
  };
  // Service errors keep status 200 and put the reason in the body, while a wrong method gives 405.
  // Methods are limited per route: GET is refused for Login, yet PUT works for GetCaptcha. The
  // old_password and new_password keys of ChangePassword are answered as if both values were
  // empty.
  const std::vector<Case> cases = {
      {"GET", "Login", "", 405, "Method not allowed"},
      {"POST", "Login", R"({"email":"a@b.c","password":""})", 200,
       R"({"success":false,"error":"email and password cannot be empty"})"},
      {"POST", "Login", "not json", 200, R"({"success":false,"error":"Invalid request body"})"},
      {"PUT", "GetCaptcha", "", 200,
       R"({"success":true,"data":{"captchaId":"captcha-1","image":"data:image/png;base64,iVBORw0KGgo="}})"},
      {"POST", "ResetPassword", R"({"email":"a@b.c","verificationCode":"1","newPassword":"n","confirmPassword":"N"})",
       200, R"({"success":false,"error":"Passwords do not match"})"},
      {"POST", "ChangePassword", R"({"old_password":"a","new_password":"b"})", 200,
       R"({"success":false,"error":"Old password and new password cannot be empty"})"},
      {"POST", "LogFrontend", "{}", 200, R"({"success":true})"},
      {"GET", "GetChromePluginToken", "", 200, R"({"success":true,"data":")" + plugin_token() + "\"}"},
      {"GET", "GetNotifications", "", 200, R"({"success":false,"error":"Not logged in"})"},
      {"GET", "GetUserAgreement", "", 200, R"({"success":true,"data":"Terms of use"})"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, "/api/v1/auth/" + c.op, c.body, plugin_token());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.op;
    // The comparison is exact, and the plain 405 text ends in a newline just as the JSON answers
    // do.
    EXPECT_EQ(r.body, c.answer + "\n") << c.method << " " << c.op;
  }
  // Covers both ResetPassword calls above, with and without a token: mismatched passwords are
  // caught before the cloud is asked.
  EXPECT_EQ(cloud().Count("/reset-password"), 0u);
  // LogFrontend's success answer alone does not show that the log reached the cloud, so this waits
  // for the request.
  EXPECT_TRUE(cloud().WaitFor("/crash-logs", 1));
  // A browser's preflight request carries no token, so OPTIONS must be answered even on routes
  // that otherwise give 401.
  for (const char* op :
       {"Login", "GetCaptcha", "Register", "SendVerificationCode", "GetNotifications", "GetUserAgreement",
        "LogFrontend", "ChangePassword", "RequestPasswordReset", "ResetPassword", "GetChromePluginToken",
        "GetBrowserPluginPath", "OpenBrowserPluginFolder", "OpenChromeExtensions", "GetUserInfo", "OpenOAuthLoginPage"})
    EXPECT_EQ(Send("OPTIONS", std::string("/api/v1/auth/") + op, "", "").status, 204) << op;

  // The cloud down, slow or answering garbage: the routes say so.
  cloud().GarbagePath("/captcha");
  auto garbage = Body(Send("POST", "/api/v1/auth/GetCaptcha", "", ""));
  EXPECT_TRUE(
      garbage["error"].get<std::string>().starts_with("Failed to request captcha: decode standard response failed"))
      << garbage;
  cloud().FailPath("/register", 500, "down");
  // The plugin token gets the call past the local check, so the error is the cloud's: both its
  // status 500 and its body "down" end up in the text.
  EXPECT_EQ(Body(Send("POST", "/api/v1/auth/Register", R"({"email":"z@b.c","password":"x"})", plugin_token()))["error"],
            "Registration failed (status code: 500): request failed (status: 500): down");
  EXPECT_FALSE(std::filesystem::exists(cfg() / "token.txt")) << "a failed sign-up wrote a token";
}

// The token-free routes that make the cloud send mail: a flood of calls
// from any local program makes a few cloud requests a minute, the callers
// past them are told to wait, and app.log says so once per kind.
TEST_F(ProgramTest, TokenFreeMailRoutesReachTheCloudAFewTimesAMinute) {
  Start();
  for (const char* op : {"RequestPasswordReset", "SendVerificationCode"}) {
    int held = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = Send("POST", std::string("/api/v1/auth/") + op, R"({"email":"anyone@example.com"})", "");
      ASSERT_EQ(r.status, 200) << op;
      if (Body(r)["success"] == true) continue;
      ++held;
      EXPECT_EQ(Body(r)["error"], "Too many requests, please try again in a minute") << op;
    }
    // At most 5 of the 20 calls may reach the cloud, which leaves at least 20 - 5 = 15 held back.
    // The two kinds are counted separately.
    EXPECT_GE(held, 15) << op;
  }
  EXPECT_LE(cloud().Count("/request-password-reset"), 5u);
  EXPECT_LE(cloud().Count("/send-verification-code"), 5u);
  const std::string log = ProgramLog();
  for (const char* kind : {"password-reset", "verification-code"}) {
    const std::string line = std::string(kind) + " requests past a few a minute are held back";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << kind;
    // If the line is missing, first is npos and first + 1 wraps to 0. The second search then scans
    // the whole log and finds nothing either, so only the check above fails.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << kind << ": said more than once";
  }
}

}  // namespace
}  // namespace integration
