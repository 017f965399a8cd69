/*
 * Exercises the account service end to end: signing in, the token in memory and in token.txt, the
 * browser sign-in that hands over a token, and the forwarding of frontend log lines. Requests go
 * to a FakeCloud, while the clock, the URL opener and the folder opener are replaced through
 * AuthService::Options. The fixture builds its service on the first use of Auth(), so a test can
 * prepare files or options before that. Log forwards run in the background, and tests call
 * WaitIdle before they count them. The last tests cover the token file reader, the crash poster
 * and the narrow SafeAuthService.
 */
#include "cloud/auth_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <type_traits>

#include <gtest/gtest.h>

#include <future>

#include "cloud/cloud_test_support.h"
#include "cloud/crash_poster.h"
#include "core/config/config.h"
#include "core/i18n/i18n.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace {

using cloud::AuthService;
using testsupport::CloudReply;
using testsupport::FakeCloud;
using utils::Json;

// Tests share one service per fixture through Auth(), or build their own from Options() when they
// need other settings.
class AuthServiceTest : public ::testing::Test {
 protected:
  AuthServiceTest() {
    // The error texts are compared word for word and the language is global to the process, so it
    // is fixed here.
    i18n::SetLanguage("en");
    cloud_.AddAccount("user@example.com", "secret-pass");
  }

  // The lambdas for the clock and the URL opener capture this, so a service built from these
  // options must not outlive the fixture.
  AuthService::Options Options() {
    AuthService::Options o;
    o.config_dir = [dir = dir_.path()]() -> utils::Result<std::filesystem::path> { return dir; };
    o.client.base_url = [url = cloud_.BaseURL()] { return url; };
    o.client.connect_timeout = std::chrono::milliseconds(2000);
    o.client.timeout = std::chrono::milliseconds(3000);
    o.now = [this] { return now_; };
    o.open_url = [this](const std::string& url) -> utils::Result<void> {
      opened_.push_back(url);
      return {};
    };
    return o;
  }
  // Creates the service on first use and attaches the recording emitter. A test that fills auth_
  // itself skips both steps, so that service has no emitter.
  AuthService& Auth() {
    if (!auth_) {
      auth_ = std::make_unique<AuthService>(Options());
      auth_->SetEventEmitter(&events_);
    }
    return *auth_;
  }
  std::filesystem::path TokenFile() const { return dir_.path() / "token.txt"; }
  // "<missing>" keeps an unreadable or absent file apart from one that exists and is empty, a
  // difference the sign-out checks need.
  std::string FileToken() const { return utils::ReadFile(TokenFile()).value_or("<missing>"); }
  unsigned FileMode() const {
    // Zeroed first, so if stat fails the mode reads as 0 and not as leftover memory.
    struct stat st {};
    ::stat(TokenFile().c_str(), &st);
    return st.st_mode & 0777;
  }
  // Moves only the clock behind Options::now. The upload budget has a clock of its own,
  // upload_clock.
  void Advance(std::chrono::seconds d) { now_ = now_.AddNanos(std::chrono::nanoseconds(d).count()); }

  testsupport::TempDir dir_;
  FakeCloud cloud_;
  cloudtest::RecordingEmitter events_;
  std::vector<std::string> opened_;
  // The +01:00 offset is deliberate test data: the forwarded log lines must show the time with
  // this same offset.
  utils::Time now_ = utils::Time::Parse("2026-03-01T10:00:00+01:00").value();
  // Declared last and therefore destroyed first, while the cloud, the emitter and the clock it
  // uses still exist.
  std::unique_ptr<AuthService> auth_;
};

TEST_F(AuthServiceTest, TokenFileIsReadWholeAndPickedUpLater) {
  // With nothing in memory, GetToken looks at the file, finds none and must not create one. That
  // is also why the token written below is picked up without a restart.
  EXPECT_EQ(Auth().GetToken(), "");
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  // Another instance signs in: the next call reads the file.
  ASSERT_TRUE(utils::WriteFile(TokenFile(), "from-elsewhere\n", 0600));
  // The trailing line break belongs to the result: the token is not trimmed.
  EXPECT_EQ(Auth().GetToken(), "from-elsewhere\n");
  ASSERT_TRUE(utils::WriteFile(TokenFile(), "newer", 0600));
  EXPECT_EQ(Auth().GetToken(), "from-elsewhere\n") << "a token in memory is not read again";
  // LoadToken reads the file even when a token is in memory, and replaces the one in memory.
  EXPECT_EQ(Auth().LoadToken().value(), "newer");
  EXPECT_EQ(Auth().GetToken(), "newer");
}

TEST_F(AuthServiceTest, SavedTokenIsPrivateAndExact) {
  // Starts from a file that others may read, because writing into an existing file would normally
  // keep its mode.
  ASSERT_TRUE(utils::WriteFile(TokenFile(), "old", 0644));
  Auth().SetToken("tok-1");
  EXPECT_EQ(FileToken(), "tok-1");
  EXPECT_EQ(FileMode(), 0600u) << "an existing file's wider mode must not survive";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "token.txt.tmp"));
  Auth().SetToken("");
  // Clearing the token empties the file but does not delete it; otherwise this would read
  // "<missing>".
  EXPECT_EQ(FileToken(), "");
  EXPECT_EQ(Auth().GetToken(), "");
}

TEST_F(AuthServiceTest, LoginKeepsTheCloudsToken) {
  cloudtest::LogCapture log;
  auto token = Auth().Login("user@example.com", "secret-pass", "cid", "");
  ASSERT_TRUE(token) << token.error().What();
  EXPECT_TRUE(cloud_.IsValidToken(*token));
  EXPECT_EQ(Auth().GetToken(), *token);
  EXPECT_EQ(FileToken(), *token);
  EXPECT_EQ(FileMode(), 0600u);
  // The body is compared whole, so an empty captcha value must still be sent under its key.
  auto sent = cloud_.Requests("/login").at(0).JsonBody();
  EXPECT_EQ(
      sent,
      (Json{{"email", "user@example.com"}, {"password", "secret-pass"}, {"captchaId", "cid"}, {"captchaValue", ""}}));

  // The token now rides along, and a profile can be read.
  auto me = Auth().GetUserInfo();
  ASSERT_TRUE(me) << me.error().What();
  EXPECT_EQ(me->email, "user@example.com");
  EXPECT_EQ(cloud_.Requests("/user/me").at(0).Bearer(), *token);
  // Saves the token again while the log is being captured, so the saving path is also covered by
  // the two checks that neither the password nor the token shows up in the log.
  Auth().SetToken(*token);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("secret-pass"), std::string::npos);
  EXPECT_EQ(text.find(*token), std::string::npos);
}

TEST_F(AuthServiceTest, FailedLoginsSayWhyAndKeepTheOldToken) {
  Auth().SetToken("old-token");
  // The cloud refuses a wrong password with HTTP 200 and success false, which is why the message
  // names status code 200.
  auto refused = Auth().Login("user@example.com", "wrong", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "Login failed (status code: 200): invalid email or password");

  cloud_.UnauthorizedPath("/login");
  auto unauthorized = Auth().Login("user@example.com", "secret-pass", "", "");
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(
      unauthorized.error().What(),
      "Login failed (status code: 401): request failed (status: 401): {\"success\":false,\"error\":\"unauthorized\"}");
  // A 401 raises the event even when it answers a login. The earlier refusal, with status 200, did
  // not.
  EXPECT_EQ(events_.Count("auth-required"), 1);

  cloud_.GarbagePath("/login");
  auto garbage = Auth().Login("user@example.com", "secret-pass", "", "");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().What().starts_with("Login failed (status code: 200): decode standard response failed: "))
      << garbage.error().What();

  // Three failed logins of different kinds later, both copies of the token are unchanged: only a
  // successful login may replace it.
  EXPECT_EQ(Auth().GetToken(), "old-token");
  EXPECT_EQ(FileToken(), "old-token");
}

// An empty token in a good envelope counts as success and replaces the old one, in memory and in
// the file.
TEST_F(AuthServiceTest, AnEmptyTokenFromTheCloudSignsOut) {
  cloud_.Handle("POST", "/login", [](const testsupport::CloudRequest&) { return CloudReply::Ok({{"token", ""}}); });
  Auth().SetToken("old");
  auto token = Auth().Login("user@example.com", "secret-pass", "", "");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "");
  EXPECT_EQ(FileToken(), "");
  EXPECT_EQ(Auth().GetToken(), "");
}

TEST_F(AuthServiceTest, InputChecksComeBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<utils::Result<void>(AuthService&)> call;
    std::string error;
  };
  // The calls return results of different types. This throws the value away and keeps the error,
  // so one table can hold them all.
  auto drop = [](auto r) -> utils::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The fixture is signed out throughout, so the table also fixes the order of the checks:
  // ChangePassword("old", "") reports the empty password, and only with both passwords filled does
  // it report "Not logged in".
  const std::vector<Case> cases = {
      {"login without password", [&](AuthService& a) { return drop(a.Login("a@b.c", "", "", "")); },
       "email and password cannot be empty"},
      {"register without password", [&](AuthService& a) { return drop(a.Register("a@b.c", "", "", "", "")); },
       "Email and password cannot be empty"},
      {"code without e-mail", [](AuthService& a) { return a.SendVerificationCode(""); }, "Email cannot be empty"},
      {"reset request without e-mail", [](AuthService& a) { return a.RequestPasswordReset(""); },
       "Email cannot be empty"},
      {"change with one password empty", [](AuthService& a) { return a.ChangePassword("old", ""); },
       "Old password and new password cannot be empty"},
      {"change while signed out", [](AuthService& a) { return a.ChangePassword("old", "new"); }, "Not logged in"},
      {"profile while signed out", [&](AuthService& a) { return drop(a.GetUserInfo()); }, "Not logged in"},
      {"notifications while signed out", [&](AuthService& a) { return drop(a.GetNotifications()); }, "Not logged in"},
      {"reset with a value missing", [](AuthService& a) { return a.ResetPassword("a@b.c", "", "x", "x"); },
       "All parameters cannot be empty"},
      {"reset with case-different confirmation",
       [](AuthService& a) { return a.ResetPassword("a@b.c", "123456", "Secret", "secret"); }, "Passwords do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call(Auth());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
  // Counts requests on any path: a check that ran after sending would show up here.
  EXPECT_EQ(cloud_.Requests().size(), 0u);
}

TEST_F(AuthServiceTest, AccountRequestsUseTheirOwnKeys) {
  ASSERT_TRUE(Auth().Login("user@example.com", "secret-pass", "", ""));
  ASSERT_TRUE(Auth().ChangePassword("secret-pass", "n3w"));
  ASSERT_TRUE(Auth().ResetPassword("user@example.com", "123456", "n3w", "n3w"));
  ASSERT_TRUE(Auth().SendVerificationCode("user@example.com"));
  // These bodies use keys with underscores, unlike the login's captchaId, so one naming rule for
  // all requests would break one side or the other.
  EXPECT_EQ(cloud_.Requests("/change-password").at(0).JsonBody(),
            (Json{{"old_password", "secret-pass"}, {"new_password", "n3w"}}));
  EXPECT_EQ(cloud_.Requests("/reset-password").at(0).JsonBody(), (Json{{"email", "user@example.com"},
                                                                       {"verification_code", "123456"},
                                                                       {"new_password", "n3w"},
                                                                       {"confirm_password", "n3w"}}));
  EXPECT_EQ(cloud_.Requests("/send-verification-code").at(0).JsonBody(), (Json{{"email", "user@example.com"}}));

  auto captcha = Auth().GetCaptcha();
  ASSERT_TRUE(captcha);
  EXPECT_EQ(captcha->captcha_id, "captcha-1");
  EXPECT_EQ(Auth().GetUserAgreement().value(), "Terms of use");
  auto notes = Auth().GetNotifications();
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  // A notification without a link leaves the key out of its JSON instead of writing null or an
  // empty text.
  EXPECT_EQ(ToJson(notes->at(0)).contains("link"), false);

  cloud_.FailPath("/change-password", 502, "bad gateway");
  auto failed = Auth().ChangePassword("a", "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "change password failed: request failed (status: 502): bad gateway");
  cloud_.FailPath("/captcha", 500, "down");
  EXPECT_EQ(Auth().GetCaptcha().error().What(), "Failed to request captcha: request failed (status: 500): down");
}

// The token-free calls that reach the cloud are a few a minute, each kind
// on its own budget: a flood of reset requests makes the cloud send a few
// mails, the callers past them are told to wait, and the log says so once.
TEST_F(AuthServiceTest, TokenFreeCloudCallsAreAFewAMinutePerKind) {
  AuthService::Options o = Options();
  // With an hour between refills, the counts below depend only on the starting budget and not on
  // how fast the test runs.
  o.mail_every = std::chrono::hours(1);  // nothing comes back within the test
  o.account_every = std::chrono::hours(1);
  AuthService auth(o);
  std::vector<std::string> lines;
  std::mutex mu;
  // Log outputs are global and this one writes into local variables, so it has to be taken out
  // again before they go. The lock is there because lines may come from several threads.
  utils::SetLogOutputs({[&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }});
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = auth.RequestPasswordReset("user@example.com");
    if (r) continue;
    ++refused;
    EXPECT_EQ(r.error().What(), "Too many requests, please try again in a minute");
  }
  utils::SetLogOutputs({});
  EXPECT_EQ(cloud_.Count("/request-password-reset"), 3u);
  // Of 20 calls, 3 reach the cloud and 17 are refused. Those 17 refusals produce a single log
  // line.
  EXPECT_EQ(refused, 17);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[AuthService] password-reset requests past a few a minute are held back"),
            std::string::npos);

  // Each kind is called ten times after the reset flood has used up its own budget. Verification
  // codes still get 3 through, so the two mail calls do not share one; captcha and password reset
  // get 6 each.
  struct Kind {
    const char* path;
    std::function<bool()> call;
    size_t allowed;
  } kinds[] = {
      {"/send-verification-code", [&] { return auth.SendVerificationCode("user@example.com").has_value(); }, 3},
      {"/captcha", [&] { return auth.GetCaptcha().has_value(); }, 6},
      {"/reset-password", [&] { return auth.ResetPassword("user@example.com", "1", "n", "n").has_value(); }, 6},
  };
  for (auto& k : kinds) {
    for (int i = 0; i < 10; ++i) k.call();
    EXPECT_EQ(cloud_.Count(k.path), k.allowed) << k.path;
  }
}

TEST_F(AuthServiceTest, NotificationsFailQuietly) {
  Auth().SetToken(cloud_.IssueToken("user@example.com"));
  cloud_.FailPath("/user/notification", 500, "boom");
  cloudtest::LogCapture log;
  auto notes = Auth().GetNotifications();
  // A cloud failure gives an empty list and a log line, not an error. Being signed out is still
  // reported as an error, as the input checks above show.
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->empty());
  EXPECT_NE(log.Text().find("failed to request notifications: request failed (status: 500): boom"), std::string::npos);
}

// The service only reports the 401 through an event. The stored token stays until someone replaces
// it, so one bad answer does not sign the user out.
TEST_F(AuthServiceTest, A401AsksTheUIToSignInAgainAndKeepsTheToken) {
  Auth().SetToken("expired-token");
  auto r = Auth().GetUserInfo();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("get user info failed: request failed (status: 401): ")) << r.error().What();
  EXPECT_EQ(events_.Count("auth-required"), 1);
  EXPECT_EQ(events_.Events().at(0).payload, Json(""));
  EXPECT_EQ(Auth().GetToken(), "expired-token");
}

TEST_F(AuthServiceTest, FrontendLinesAreForwardedOnceAMinute) {
  Auth().LogFrontend("TypeError: x is undefined");
  // The same text 59 s after the first is dropped, while a different text passes, which makes two
  // forwards. At 59 + 2 = 61 s the minute is over and the text may go again.
  Advance(std::chrono::seconds(59));
  Auth().LogFrontend("TypeError: x is undefined");
  Auth().LogFrontend("another line");
  Auth().WaitIdle();
  ASSERT_EQ(cloud_.Count("/crash-logs"), 2u);
  Advance(std::chrono::seconds(2));  // 61 s after the first forward
  Auth().LogFrontend("TypeError: x is undefined");
  Auth().WaitIdle();
  // Forwards run side by side, so they may arrive in any order.
  std::vector<Json> sent;
  for (const auto& r : cloud_.Requests("/crash-logs")) sent.push_back(r.JsonBody());
  // The times share one format and one offset, so comparing them as text puts them in order of
  // time.
  std::sort(sent.begin(), sent.end(), [](const Json& a, const Json& b) { return a["time"] < b["time"]; });
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Json{{"message", "TypeError: x is undefined"},
                           {"stack", ""},
                           {"component", "frontend-log"},
                           {"url", "frontend_log"},
                           {"userAgent", "desktop-client"},
                           {"time", "2026-03-01T10:00:00+01:00"}}));
  EXPECT_EQ(sent[1]["message"], "another line");
  EXPECT_EQ(sent[2]["message"], "TypeError: x is undefined");
  // The start time plus 61 s: a line carries the time at which it was logged.
  EXPECT_EQ(sent[2]["time"], "2026-03-01T10:01:01+01:00");
}

TEST_F(AuthServiceTest, LogFrontendNeverWaitsForTheCloud) {
  // The cloud holds the forward until the caller is back (or for 10 s, so a
  // caller that waits shows as one that took that long).
  std::promise<void> back;
  // The handler keeps its own copy of the gate. A plain future cannot be copied; a shared one can.
  std::shared_future<void> gate = back.get_future().share();
  cloud_.Handle("POST", "/crash-logs", [gate](const testsupport::CloudRequest&) {
    gate.wait_for(std::chrono::seconds(10));
    return testsupport::CloudReply::Done();
  });
  AuthService& auth = Auth();
  auto start = std::chrono::steady_clock::now();
  auth.LogFrontend("slow cloud");
  const auto took = std::chrono::steady_clock::now() - start;
  // Opens the gate before any check, so the held request can finish whatever the outcome. The 5 s
  // limit lies well between an immediate return and the 10 s hold.
  back.set_value();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(cloud_.WaitFor("/crash-logs", 1));
}

// The route is token-free: whoever floods it, the cloud gets a few lines a
// minute, and then one line saying how many it did not get.
TEST_F(AuthServiceTest, UploadsToTheCloudAreAFewAMinute) {
  AuthService::Options o = Options();
  // A clock moved by hand, declared before the service that reads it through a reference, so that
  // it lives longer.
  utils::LineBudget::Clock::time_point clock{};
  o.upload_clock = [&clock] { return clock; };
  AuthService auth(o);
  // The texts all differ, so the rule of one identical line a minute drops none of them; the
  // upload budget alone decides. 3 go out and 297 are held back.
  for (int i = 0; i < 300; ++i) auth.LogFrontend("line " + std::to_string(i));
  auth.WaitIdle();
  EXPECT_EQ(cloud_.Count("/crash-logs"), 3u);
  // Not yet an interval later: still nothing.
  clock += o.upload_every - std::chrono::milliseconds(1);
  // One millisecond short of the interval, this line is held back too and raises the count to 298.
  auth.LogFrontend("too soon");
  auth.WaitIdle();
  EXPECT_EQ(cloud_.Count("/crash-logs"), 3u);
  clock += std::chrono::milliseconds(1);
  // The first line let through after the pause brings the notice with it, so the cloud ends up
  // with 3 + 2 = 5 lines and the notice comes before the new line.
  auth.LogFrontend("later");
  auth.WaitIdle();
  std::vector<std::string> sent;
  for (const auto& r : cloud_.Requests("/crash-logs")) sent.push_back(r.JsonBody()["message"].get<std::string>());
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], "298 frontend log lines were not sent: more than a few a minute");
  EXPECT_EQ(sent[4], "later");
}

// The route is token-free: a line is cut at 64 KiB without splitting a
// character, and lines waiting for the cloud are bounded in bytes.
TEST_F(AuthServiceTest, LogFrontendTakesBoundedInput) {
  // Past the upload rate, which has a test of its own: here the queue's
  // bounds alone decide.
  AuthService::Options o = Options();
  // High enough for the 40 lines below plus the ones sent before and after.
  o.upload_burst = 1000;
  auth_ = std::make_unique<AuthService>(o);
  const size_t cap = AuthService::kMaxFrontendLogLine;
  // "é" is two bytes; its first byte is the last one that would fit.
  std::string line = std::string(cap - 1, 'a') + "\xC3\xA9" + std::string(1000, 'b');
  Auth().LogFrontend(line);
  Auth().WaitIdle();
  ASSERT_EQ(cloud_.Count("/crash-logs"), 1u);
  // A cut at exactly cap bytes would keep half of the two-byte character, so the line ends one
  // byte earlier, at cap - 1.
  EXPECT_EQ(cloud_.Requests("/crash-logs").at(0).JsonBody()["message"], std::string(cap - 1, 'a'));

  // The cloud holds every forward until the flood is over, however slowly
  // the flood goes: what gets through depends on the caps alone.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  cloud_.Handle("POST", "/crash-logs", [gate](const testsupport::CloudRequest&) {
    gate.wait();
    return testsupport::CloudReply::Done();
  });
  // How many lines of full length fit into the queue's byte limit.
  const size_t room = AuthService::kMaxFrontendLogQueueBytes / cap;
  // The leading number makes the lines differ, so none is dropped as a repeat. Each is longer than
  // the cap and is cut down to it.
  for (int i = 0; i < 40; ++i) Auth().LogFrontend(std::to_string(i) + std::string(cap, 'x'));
  // Must come before WaitIdle, which would otherwise wait for forwards that the gate still holds.
  open.set_value();
  Auth().WaitIdle();
  // Two forwards run at once; past them only `room` full lines wait.
  const size_t forwarded = cloud_.Count("/crash-logs") - 1;
  // The upper limit is a full queue plus the two forwards in progress. The lower one leaves room
  // for one line less in the queue. The line sent at the start has already been subtracted.
  EXPECT_GE(forwarded, room - 1);
  EXPECT_LE(forwarded, room + 2);
  // Once the queue has drained its bytes are free again.
  Auth().LogFrontend("after the flood");
  Auth().WaitIdle();
  EXPECT_EQ(cloud_.Requests("/crash-logs").back().JsonBody()["message"], "after the flood");
}

// A token from outside is stored only after three steps: a sign-in page was opened from here, the
// text has an acceptable form, and the cloud accepts it.
TEST_F(AuthServiceTest, DeepLinkTokenNeedsAPendingSignInAndTheCloudsWord) {
  const std::string good = cloud_.IssueToken("user@example.com");
  // No sign-in was started here: a page cannot plant a token.
  EXPECT_EQ(Auth().VerifyAndSaveToken(good).error().What(),
            "no sign-in is pending: open the sign-in page from the program first");
  // No page has been opened at this point either, so the test for an empty token comes before the
  // one for a pending sign-in.
  EXPECT_EQ(Auth().VerifyAndSaveToken("").error().What(), "token is empty");

  ASSERT_TRUE(Auth().OpenOAuthLoginPage(""));
  // The length is passed for the last text because a plain literal would end at its NUL byte. None
  // of these refusals uses up the pending sign-in, since the good token is still accepted further
  // down.
  for (const std::string& bad :
       std::vector<std::string>{"two words", "tab\there", "line\nbreak", std::string("nul\0x", 5)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Auth().VerifyAndSaveToken(bad).error().What(), "token contains control characters or white space");
  }
  // This token has a valid form, so it is the cloud that turns it down. The sign-in stays pending
  // here as well.
  auto unknown = Auth().VerifyAndSaveToken("made-up-token");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().What().starts_with("token not accepted by the cloud: request failed (status: 401)"))
      << unknown.error().What();
  EXPECT_EQ(events_.Count("auth-required"), 0) << "a refused candidate is not the user's token";
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));

  ASSERT_TRUE(Auth().VerifyAndSaveToken(good));
  EXPECT_EQ(Auth().GetToken(), good);
  EXPECT_EQ(FileToken(), good);
  ASSERT_EQ(events_.Count("auth-token-updated"), 1);
  EXPECT_EQ(events_.Events().back().payload, Json("")) << "the token stays with the program";
  // The candidate itself was the bearer token of the checking request, not whatever token was
  // stored before.
  EXPECT_EQ(cloud_.Requests("/user/me").back().Bearer(), good);

  // One sign-in takes one token.
  EXPECT_FALSE(Auth().VerifyAndSaveToken(cloud_.IssueToken("user@example.com")));
  // The second token was valid too, but the first success ended the pending state, so the stored
  // one stays.
  EXPECT_EQ(Auth().GetToken(), good);
}

TEST_F(AuthServiceTest, PendingSignInExpires) {
  ASSERT_TRUE(Auth().OpenOAuthLoginPage("google"));
  // Moves the service's clock 601 s past the opening, without real waiting. The token would be
  // accepted by the cloud; only the lapsed sign-in stands in its way.
  Advance(std::chrono::seconds(601));
  EXPECT_FALSE(Auth().VerifyAndSaveToken(cloud_.IssueToken("user@example.com")));
  EXPECT_EQ(Auth().GetToken(), "");
}

TEST_F(AuthServiceTest, DeepLinkWithoutEmitterStillSignsIn) {
  // Built directly and not through Auth(), so no emitter is attached. The sign-in must still
  // succeed, with the event replaced by a log line.
  AuthService auth(Options());
  cloudtest::LogCapture log;
  ASSERT_TRUE(auth.OpenOAuthLoginPage(""));
  ASSERT_TRUE(auth.VerifyAndSaveToken(cloud_.IssueToken("user@example.com")));
  EXPECT_NE(log.Text().find("Cannot emit auth-token-updated: event emitter is nil!"), std::string::npos);
}

TEST_F(AuthServiceTest, SignInPageAddress) {
  ASSERT_TRUE(Auth().OpenOAuthLoginPage("google"));
  ASSERT_TRUE(Auth().OpenOAuthLoginPage(""));
  ASSERT_TRUE(Auth().OpenOAuthLoginPage("a b&c"));
  const std::string site = "http://127.0.0.1:" + std::to_string(cloud_.Port());
  // The provider name is encoded as a query value: the space becomes + and & becomes %26, so the
  // rest of the name cannot turn into a second parameter. An empty name leaves the query out.
  EXPECT_EQ(opened_, (std::vector<std::string>{site + "/login?provider=google", site + "/login",
                                               site + "/login?provider=a+b%26c"}));

  // The built-in cloud address ends in "/api"; its sign-in page does not.
  AuthService::Options builtin = Options();
  builtin.client.base_url = [] { return std::string(config::kDefaultServerURL); };
  ASSERT_TRUE(std::string(config::kDefaultServerURL).ends_with("/api"));
  ASSERT_TRUE(AuthService(builtin).OpenOAuthLoginPage(""));
  // Takes off 4 characters, the length of "/api", and adds the page's path.
  EXPECT_EQ(opened_.back(),
            std::string(config::kDefaultServerURL).substr(0, std::strlen(config::kDefaultServerURL) - 4) + "/login");
  EXPECT_FALSE(opened_.back().ends_with("/api/login"));

  AuthService::Options o = Options();
  o.open_url = [](const std::string&) -> utils::Result<void> { return utils::Fail("exec: \"xdg-open\": not found"); };
  AuthService failing(o);
  EXPECT_EQ(failing.OpenOAuthLoginPage("").error().What(), "failed to open URL: exec: \"xdg-open\": not found");
  // Opening the page failed, so no sign-in became pending, and even a token the cloud would accept
  // is refused.
  EXPECT_FALSE(failing.VerifyAndSaveToken(cloud_.IssueToken("user@example.com"))) << "no page opened, nothing pending";
}

TEST_F(AuthServiceTest, ExtensionHelpers) {
  AuthService::Options o = Options();
  o.plugin_token = [] { return std::string(32, 'a'); };
  std::vector<std::string> started;
  // Records the program and its arguments in one flat list instead of starting anything.
  o.start_browser = [&](const std::string& exe, const std::vector<std::string>& args) -> utils::Result<void> {
    started.push_back(exe);
    started.insert(started.end(), args.begin(), args.end());
    return {};
  };
  std::vector<std::string> folders;
  o.open_folder = [&](const std::string& p) -> utils::Result<void> {
    folders.push_back(p);
    return {};
  };
  const std::filesystem::path bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  // The browser search is limited to this one folder, so browsers installed on the test machine do
  // not affect the result.
  o.browser_search_path = bin.string();
  AuthService auth(o);

  EXPECT_EQ(auth.GetChromePluginToken(), std::string(32, 'a'));
  const std::string plugin = (dir_.path() / "browser-plugin").string();
  // The path is returned although the folder does not exist yet; only opening it needs the folder.
  EXPECT_EQ(auth.GetBrowserPluginPath().value(), plugin);
  EXPECT_EQ(auth.OpenBrowserPluginFolder().error().What(), "plugin directory does not exist: " + plugin);
  std::filesystem::create_directories(plugin);
  ASSERT_TRUE(auth.OpenBrowserPluginFolder());
  EXPECT_EQ(folders, std::vector<std::string>{plugin});

  EXPECT_EQ(auth.OpenChromeExtensions().error().What(),
            "Chrome browser not found: no supported browser found (Chrome/Edge/Brave)");
  // The variable says brave, but the file is called chromium, and that file name is what the
  // search has to recognise. It is written with mode 0755 so that it counts as a program.
  const auto brave = bin / "chromium";
  ASSERT_TRUE(utils::WriteFile(brave, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(auth.OpenChromeExtensions());
  EXPECT_EQ(started, (std::vector<std::string>{brave.string(), "--new-tab", "chrome://extensions/"}));
}

}  // namespace

namespace {

TEST(UserTokenFileTest, ReadsTheWholeFileOrNothing) {
  testsupport::ConfigHome home;
  // A missing file is no error: it means that nobody is signed in and gives an empty token.
  EXPECT_EQ(cloud::GetUserTokenFromFile().value(), "");
  std::filesystem::create_directories(home.AppDir());
  ASSERT_TRUE(utils::WriteFile(home.AppDir() / "token.txt", "tok\n", 0600));
  EXPECT_EQ(cloud::GetUserTokenFromFile().value(), "tok\n");
  std::filesystem::remove(home.AppDir() / "token.txt");
  // A directory in the file's place makes reading fail for any user, which taking away read
  // permission would not do for root.
  std::filesystem::create_directories(home.AppDir() / "token.txt");
  auto unreadable = cloud::GetUserTokenFromFile();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().What().starts_with("failed to read token file: ")) << unreadable.error().What();
}

TEST(CloudCrashPosterTest, PostsWithTheSignedInUsersToken) {
  FakeCloud cloud;
  cloudtest::FakeProvider provider("user-token");
  cloud::APIClientOptions o;
  o.base_url = [url = cloud.BaseURL()] { return url; };
  cloud::CloudCrashPoster poster(&provider, o);
  ASSERT_TRUE(poster.Post("/crash-logs", Json{{"message", "boom"}}));
  auto req = cloud.Requests("/crash-logs").at(0);
  EXPECT_EQ(req.Bearer(), "user-token");
  EXPECT_EQ(req.JsonBody()["message"], "boom");
  // The star stands for any path, so the next post fails. The poster passes the client's error
  // text on without a prefix of its own.
  cloud.FailPath("*", 503, "maintenance");
  auto failed = poster.Post("/crash-logs", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "request failed (status: 503): maintenance");
}

// True only if all three calls compile for T, and false as soon as one of them is missing, so it
// can be checked without running anything.
template <class T>
concept OffersAccountFlows = requires(T& s) {
  s.Login("", "", "", "");
  s.LoadToken();
  s.GetChromePluginToken();
};

// The UI script's handle: the same token as the service, in memory and in
// token.txt, and no other door of the account service.
TEST_F(AuthServiceTest, SafeWrapperSharesTheTokenAndOffersNothingElse) {
  // Wraps a pointer to the fixture's service and not a second one, so a token set on either side
  // is seen on the other at once.
  cloud::SafeAuthService safe(&Auth());
  EXPECT_EQ(safe.GetToken(), "");
  safe.SetToken("from-ui");
  EXPECT_EQ(Auth().GetToken(), "from-ui");
  EXPECT_EQ(FileToken(), "from-ui");
  Auth().SetToken("from-service");
  EXPECT_EQ(safe.GetToken(), "from-service");
  safe.SetToken("");
  EXPECT_EQ(Auth().GetToken(), "");
  EXPECT_EQ(FileToken(), "");

  // Checked at compile time: the wrapper cannot be passed where an AuthProvider is expected. The
  // second assertion also tests AuthService itself, which shows that the concept can be met and
  // does not fail for every type.
  static_assert(!std::is_convertible_v<cloud::SafeAuthService*, cloud::AuthProvider*>);
  static_assert(OffersAccountFlows<AuthService> && !OffersAccountFlows<cloud::SafeAuthService>);
}

}  // namespace
