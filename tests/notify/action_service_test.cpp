/*
 * Runs the notification service against local SMTP and webhook servers and checks what reaches
 * them, or which error text comes back. A typical test starts a fake, builds an ActionService on
 * the fixture's database, saves a configuration, sends something, then reads the recorded sessions
 * or requests. The configuration travels through the database, so the save has to come before the
 * send that relies on it. The mail fakes listen on ports the system picks; connectTo entries let
 * the settings name other hosts and ports while the connection still goes to a fake.
 */
#include "notify/action_service.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/i18n/i18n.h"
#include "core/store/db_service.h"
#include "notify/smtp_fake.h"
#include "notify/test_cert.h"
#include "notify/webhook_fake.h"
#include "support/temp_dir.h"

namespace notifytest {
namespace {

using namespace std::chrono_literals;
using notify::ActionService;
using notify::ActionServiceOptions;
using utils::Json;

// The input is "Task done\nsecond line": its bare LF must arrive as CRLF. The CRLF at the very end
// isn't in the input; it ends the last line before the closing dot, and the fake puts it back
// after each line it stores.
const char* kPlainMail =
    "From: bot@example.com\r\nTo: me@example.com\r\nSubject: Report\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n\r\nTask done\r\nsecond line\r\n";

class ActionServiceTest : public dbtest::DbTest {
 protected:
  // The base class goes first. The language is fixed because the tests compare English error
  // texts, and the certificate is made anew under this test's own temporary directory.
  void SetUp() override {
    DbTest::SetUp();
    i18n::SetLanguage("en");
    cert = MakeTestCert(tmp.path());
  }

  // An entry in connectTo reads "host:port:real host:real port": a connection meant for the first
  // pair goes to the second. With trustTestCert false, ca_file stays unset and the fake's
  // certificate has no reason to be accepted. The timeouts are long enough for a local server, and
  // short enough that a hang ends the test in seconds.
  ActionServiceOptions Options(std::vector<std::string> connectTo = {}, bool trustTestCert = true) {
    ActionServiceOptions o;
    if (trustTestCert) o.smtp.ca_file = cert.ca_file.string();
    o.smtp.connect_to = std::move(connectTo);
    o.smtp.connect_timeout = 2s;
    o.smtp.timeout = 5s;
    o.webhook_connect_timeout = 2s;
    o.webhook_timeout = 5s;
    return o;
  }

  // The port is a string on purpose: a number there counts as missing, as a later test shows.
  static Json Email(const std::string& host, const std::string& port) {
    return Json{{"enabled", true},      {"smtpHost", host},          {"smtpPort", port},      {"username", "bot"},
                {"password", "s3cret"}, {"from", "bot@example.com"}, {"to", "me@example.com"}};
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and its
  // later checks fail too.
  void Save(ActionService& svc, const Json& cfg) {
    auto r = svc.SaveActionConfig(cfg);
    ASSERT_TRUE(r) << r.error().What();
  }

  // Folds success into "<ok>", so that one comparison covers both outcomes and a failure prints
  // the real error text.
  static std::string Err(const utils::Result<void>& r) { return r ? "<ok>" : r.error().What(); }

  // The services keep working on this object through the pointer they are given. They are locals
  // of the test bodies, so the fixture's members outlive them.
  store::DBService db;
  testsupport::TempDir tmp;
  TestCert cert;
};

// ---- e-mail ----

TEST_F(ActionServiceTest, StartTlsMailArrivesExactlyAsBuilt) {
  SmtpFake fake({.offerStartTls = true}, cert);
  ActionService svc(&db, Options());
  Save(svc, Json{{"email", Email("127.0.0.1", std::to_string(fake.port()))}});

  ASSERT_EQ(Err(svc.SendNotification("Task done\nsecond line", "Report")), "<ok>");
  // A session is stored only once its connection has ended, so the list read here is complete up
  // to QUIT.
  auto sessions = fake.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  // The second EHLO is required: what the server offered before TLS no longer counts after the
  // handshake, so the client has to ask again before AUTH.
  EXPECT_EQ(s.commands, (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}));
  EXPECT_TRUE(s.authOverTls);
  EXPECT_EQ(s.authIdentity, "");
  EXPECT_EQ(s.authUser, "bot");
  EXPECT_EQ(s.authPass, "s3cret");
  EXPECT_EQ(s.mailFrom, "bot@example.com");
  EXPECT_EQ(s.rcptTo, std::vector<std::string>{"me@example.com"});
  EXPECT_TRUE(s.dataComplete);
  EXPECT_EQ(s.data, kPlainMail);
}

TEST_F(ActionServiceTest, Port465IsTlsFromTheStartAndEveryRecipientGetsTheMail) {
  SmtpFake fake({.implicit_tls = true}, cert);
  // The service must see port 465, because that number selects TLS from the first byte. The entry
  // sends the connection on to the port the fake really has.
  ActionService svc(&db, Options({"127.0.0.1:465:127.0.0.1:" + std::to_string(fake.port())}));
  Save(svc, Json{{"email", Email("127.0.0.1", "465")}});

  // Two attacks on the format in one message. The CRLF in the subject must shrink to one space. A
  // leading dot must be doubled on the wire, since the fake removes one: ".starts" travels as
  // "..starts" and "..two" as "...two", and both arrive as they were written.
  Json params = {{"to", {"a@example.com", "b@example.com"}},
                 {"subject", "Hi\r\nBcc: evil@example.com"},
                 {"body", ".starts with a dot\n..two"},
                 {"isHtml", true}};
  ASSERT_EQ(Err(svc.ExecuteAction("email", utils::DumpJson(params))), "<ok>");
  auto sessions = fake.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  // With no greeting or command possible before the handshake, a first command of EHLO together
  // with authOverTls shows that STARTTLS played no part.
  EXPECT_EQ(s.commands.front(), "EHLO");
  EXPECT_TRUE(s.authOverTls);
  EXPECT_EQ(s.rcptTo, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  // The header names the first recipient only; the subject can't add a header.
  EXPECT_EQ(s.data,
            "From: bot@example.com\r\nTo: a@example.com\r\nSubject: Hi Bcc: evil@example.com\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n.starts with a dot\r\n..two\r\n");
}

// Each block has its own fake and service, but all share one database, so each saves its own
// settings before it sends. The end of a block stops that block's fake.
TEST_F(ActionServiceTest, CredentialsGoOnlyOverTlsOrToThisMachine) {
  {
    // A remote name without STARTTLS: nothing but the greeting exchange.
    SmtpFake fake({}, cert);
    ActionService svc(&db, Options({"mail.example.test:587:127.0.0.1:" + std::to_string(fake.port())}));
    Save(svc, Json{{"email", Email("mail.example.test", "587")}});
    EXPECT_EQ(Err(svc.TestNotification("email")), "Failed to send email: unencrypted connection");
    auto s = fake.Sessions();
    // One session must exist, which proves that the client did connect and then stopped by itself,
    // before AUTH and MAIL.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].authed);
    EXPECT_TRUE(s[0].mailFrom.empty());
  }
  {
    // The same name with STARTTLS: the certificate is checked against it.
    SmtpFake fake({.offerStartTls = true}, cert);
    ActionService svc(&db, Options({"mail.example.test:587:127.0.0.1:" + std::to_string(fake.port())}));
    Save(svc, Json{{"email", Email("mail.example.test", "587")}});
    EXPECT_EQ(Err(svc.TestNotification("email")), "<ok>");
    auto s = fake.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].authOverTls);
    EXPECT_NE(s[0].data.find("\r\nSubject: Test Notification\r\n"), std::string::npos);
  }
  {
    // A name the certificate doesn't carry is refused before any login.
    SmtpFake fake({.offerStartTls = true}, cert);
    ActionService svc(&db, Options({"other.example.test:587:127.0.0.1:" + std::to_string(fake.port())}));
    Save(svc, Json{{"email", Email("other.example.test", "587")}});
    // Only the start is compared, as the rest of the text comes from the TLS check.
    EXPECT_TRUE(Err(svc.TestNotification("email")).starts_with("Failed to send email: "));
    auto s = fake.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].authed);
  }
  {
    // A local server without STARTTLS may take them in clear.
    SmtpFake fake({}, cert);
    ActionService svc(&db, Options());
    Save(svc, Json{{"email", Email("127.0.0.1", std::to_string(fake.port()))}});
    EXPECT_EQ(Err(svc.TestNotification("email")), "<ok>");
    auto s = fake.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].authed);
    // Together with the line above: the login did happen, and it happened in clear.
    EXPECT_FALSE(s[0].authOverTls);
  }
  {
    // A server that offers no AUTH gets no message.
    SmtpFake fake({.offerAuth = false}, cert);
    ActionService svc(&db, Options());
    Save(svc, Json{{"email", Email("127.0.0.1", std::to_string(fake.port()))}});
    // Encryption isn't the obstacle here, since the host is local; the missing AUTH line in the
    // EHLO answer is.
    EXPECT_EQ(Err(svc.TestNotification("email")), "Failed to send email: smtp: server doesn't support AUTH");
    auto s = fake.Sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].dataComplete);
  }
}

TEST_F(ActionServiceTest, ImplicitTlsFailuresNameTheStep) {
  struct Case {
    const char* name;
    SmtpFakeOptions fake;
    bool trust;
    const char* want;  // prefix
  };
  // The first three cases get through the handshake and fail at one SMTP step each, and the
  // server's own reply must appear in the error. The last one fails in the handshake itself.
  std::vector<Case> cases = {
      {"auth refused",
       {.implicit_tls = true, .authReply = "535 5.7.8 Authentication credentials invalid"},
       true,
       "Failed to send email: SMTP authentication failed: 535 5.7.8 Authentication credentials invalid"},
      {"sender refused",
       {.implicit_tls = true, .mailReply = "550 5.1.0 Sender rejected"},
       true,
       "Failed to send email: failed to set sender: 550 5.1.0 Sender rejected"},
      {"recipient refused",
       {.implicit_tls = true, .rcptReply = "550 5.1.1 No such user"},
       true,
       "Failed to send email: failed to set recipient: 550 5.1.1 No such user"},
      {"untrusted certificate", {.implicit_tls = true}, false, "Failed to send email: TLS connection failed: "},
  };
  for (auto& c : cases) {
    SmtpFake fake(c.fake, cert);
    ActionService svc(&db, Options({"127.0.0.1:465:127.0.0.1:" + std::to_string(fake.port())}, c.trust));
    Save(svc, Json{{"email", Email("127.0.0.1", "465")}});
    std::string err = Err(svc.TestNotification("email"));
    EXPECT_TRUE(err.starts_with(c.want)) << c.name << ": " << err;
    // The fake stores a session even when the handshake fails, so this loop has something to look
    // at in the certificate case too.
    for (const auto& s : fake.Sessions()) EXPECT_FALSE(s.dataComplete) << c.name;
  }
}

TEST_F(ActionServiceTest, UnreachableOrSilentMailServersFailInBoundedTime) {
  uint16_t closedPort;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block, so a
    // later connection to that port finds no listener.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  {
    ActionService svc(&db, Options({"127.0.0.1:465:127.0.0.1:" + std::to_string(closedPort)}));
    Save(svc, Json{{"email", Email("127.0.0.1", "465")}});
    EXPECT_TRUE(Err(svc.TestNotification("email")).starts_with("Failed to send email: TLS connection failed: "));
  }
  {
    // This fake completes the TLS handshake and then sends no greeting, so the failure must be
    // reported for the step after TLS, unlike the closed port above.
    SmtpFake fake({.implicit_tls = true, .silent = true}, cert);
    auto opts = Options({"127.0.0.1:465:127.0.0.1:" + std::to_string(fake.port())});
    opts.smtp.timeout = 400ms;
    ActionService svc(&db, opts);
    Save(svc, Json{{"email", Email("127.0.0.1", "465")}});
    auto start = std::chrono::steady_clock::now();
    std::string err = Err(svc.TestNotification("email"));
    // The bound lies between the 400 ms set here and the fixture's 5 s, so it also shows that the
    // shorter timeout is the one that took effect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(err.starts_with("Failed to send email: failed to create SMTP client: ")) << err;
  }
}

TEST_F(ActionServiceTest, BadAddressesAndIncompleteSettingsNeverReachTheServer) {
  SmtpFake fake({}, cert);
  ActionService svc(&db, Options());
  Json email = Email("127.0.0.1", std::to_string(fake.port()));
  Save(svc, Json{{"email", email}});
  // Were the line break let through, the address would become a second RCPT command. The error has
  // to come before the connection, as the empty session list at the end confirms.
  EXPECT_EQ(Err(svc.ExecuteAction("email", R"({"to":["a@example.com\r\nRCPT TO:<evil@example.com>"]})")),
            "Failed to send email: smtp: A line must not contain CR or LF");

  email["smtpPort"] = 465;  // a number counts as missing
  Save(svc, Json{{"email", email}});
  // Saving such a port is accepted; the error appears only when mail is to be sent.
  EXPECT_EQ(Err(svc.TestNotification("email")), "Email configuration is incomplete");
  // Zero makes the call return at once. Asking for one session would wait out the full deadline
  // for something that must not happen.
  EXPECT_TRUE(fake.Sessions(0).empty());
}

// ---- settings ----

TEST_F(ActionServiceTest, PasswordIsSealedAtRestAndNeverHandedOut) {
  SmtpFake fake({}, cert);
  ActionService svc(&db, Options());
  // "custom" is no channel of the service. It is here to show that unknown keys survive saving and
  // reading.
  Json cfg = {{"email", Email("127.0.0.1", std::to_string(fake.port()))}, {"custom", {{"keep", "me"}}}};
  Save(svc, cfg);

  // Reads the row past the service, since GetActionConfig would hide the password and prove
  // nothing about what is stored.
  auto raw = db::GetConfig("action_config");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("s3cret"), std::string::npos);

  auto shown = svc.GetActionConfig();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["email"]["password"], notify::kPasswordMask);
  EXPECT_EQ((*shown)["email"]["smtpHost"], "127.0.0.1");
  EXPECT_EQ((*shown)["custom"]["keep"], "me");

  // The UI saves back what it was shown: the stored password stays.
  Json edited = *shown;
  edited["email"]["from"] = "robot@example.com";
  // Here the password field holds the mask, and saving must replace it with the stored password. A
  // changed sender is allowed with it; a changed port, further down, is not.
  Save(svc, edited);
  ASSERT_EQ(Err(svc.TestNotification("email")), "<ok>");
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].authPass, "s3cret");
  EXPECT_EQ(s[0].mailFrom, "robot@example.com");

  // A form that leaves the password empty keeps it too.
  edited["email"]["password"] = "";
  Save(svc, edited);
  EXPECT_EQ((*svc.GetActionConfig())["email"]["password"], notify::kPasswordMask);
  ASSERT_EQ(Err(svc.TestNotification("email")), "<ok>");
  // Two is the total so far, so the call waits for the second mail, and at(1) is that one.
  EXPECT_EQ(fake.Sessions(2).at(1).authPass, "s3cret");

  // The mask never goes to another server; emptied, it asks for none.
  Json moved = *svc.GetActionConfig();
  moved["email"]["smtpPort"] = "1";
  EXPECT_EQ(Err(svc.SaveActionConfig(moved)), secrets::kMaskMovedError);
  // An empty password means two things: with the same server, as above, the stored one is kept;
  // with a changed port it is dropped, so the old password can't follow to the new server.
  moved["email"]["password"] = "";
  ASSERT_TRUE(svc.SaveActionConfig(moved));
  EXPECT_EQ((*svc.GetActionConfig())["email"]["password"], "");
}

TEST_F(ActionServiceTest, StoredRowsOfOlderVersionsAndBrokenRows) {
  SmtpFake fake({}, cert);
  ActionService svc(&db, Options());
  auto empty = svc.GetActionConfig();
  ASSERT_TRUE(empty);
  // Having no row yet is a success with an empty object, not an error.
  EXPECT_EQ(*empty, Json::object());

  Json legacy = {{"email", Email("127.0.0.1", std::to_string(fake.port()))}};
  legacy["email"]["password"] = "plainpw";
  // Writes the row directly, because saving through the service would seal the password. A plain
  // one must still work for sending, and must still be masked when shown.
  ASSERT_TRUE(db::SetConfig("action_config", utils::DumpJson(legacy), "Action Configuration"));
  ASSERT_EQ(Err(svc.TestNotification("email")), "<ok>");
  EXPECT_EQ(fake.Sessions()[0].authPass, "plainpw");
  EXPECT_EQ((*svc.GetActionConfig())["email"]["password"], notify::kPasswordMask);

  // Valid JSON, but an array where an object is needed: reading and sending must both fail instead
  // of treating it as empty settings.
  ASSERT_TRUE(db::SetConfig("action_config", "[1,2]", "Action Configuration"));
  EXPECT_FALSE(svc.GetActionConfig());
  EXPECT_TRUE(Err(svc.SendNotification("x", "")).starts_with("Failed to get notification configuration: "));

  // A null database must come back as an error, not as a crash.
  ActionService noDb(nullptr);
  EXPECT_EQ(Err(noDb.SaveActionConfig(Json::object())), "dbService not initialized");
}

// ---- robots ----

TEST_F(ActionServiceTest, EachRobotGetsItsExactRequest) {
  WebhookFake hook;
  ActionService svc(&db, Options());
  // One channel is enabled with the string "true" and the others with a bool, since both forms
  // count.
  Save(svc, Json{{"wechat", {{"enabled", true}, {"webhookUrl", hook.Url("/cgi-bin/webhook/send?key=k1")}}},
                 {"feishu", {{"enabled", "true"}, {"webhookUrl", hook.Url("/open-apis/bot/v2/hook/k2")}}},
                 {"dingtalk", {{"enabled", true}, {"webhookUrl", hook.Url("/robot/send?access_token=k3")}}}});

  // The title shows up in none of the three bodies. The requests are checked by position, so the
  // order WeChat, Feishu, DingTalk is part of what is tested.
  ASSERT_EQ(Err(svc.SendNotification("Build <ok> & done", "ignored")), "<ok>");
  auto reqs = hook.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.contentType, "application/json");
  }
  EXPECT_EQ(reqs[0].target, "/cgi-bin/webhook/send?key=k1");
  EXPECT_EQ(reqs[0].body, R"({"msgtype":"text","text":{"content":"Build \u003cok\u003e \u0026 done"}})");
  EXPECT_EQ(reqs[1].target, "/open-apis/bot/v2/hook/k2");
  EXPECT_EQ(reqs[1].body, R"({"content":{"text":"Build \u003cok\u003e \u0026 done"},"msg_type":"text"})");
  EXPECT_EQ(reqs[2].target, "/robot/send?access_token=k3");
  EXPECT_EQ(reqs[2].body, R"({"msgtype":"text","text":{"content":"Build \u003cok\u003e \u0026 done"}})");

  // Channel parameters reach the body through ExecuteAction.
  ASSERT_EQ(Err(svc.ExecuteAction("dingtalk", R"({"content":"hi","atMobiles":["138"],"atAll":false})")), "<ok>");
  EXPECT_EQ(hook.Requests().back().body,
            R"({"at":{"atMobiles":["138"],"isAtAll":false},"msgtype":"text","text":{"content":"hi"}})");
}

TEST_F(ActionServiceTest, WhichChannelsTakePartAndHowTheResultIsCounted) {
  WebhookFake ok;  // 200 with an error code in its body still counts as delivered
  WebhookFake broken(500, "oops");
  uint16_t closedPort;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  // Takes enabled as Json, so a case can pass a bool, a string or a number.
  auto robot = [](Json enabled, std::string url) { return Json{{"enabled", enabled}, {"webhookUrl", url}}; };
  Json noRecipient = Email("127.0.0.1", "25");
  noRecipient["to"] = "";

  struct Case {
    const char* name;
    Json cfg;
    std::string want;  // "<ok>", or the error's start
  };
  // One delivery is enough for success: with WeChat answered by 200 and DingTalk by 500 the result
  // is "<ok>". Only when all enabled channels fail are their errors joined, in brackets with a
  // space between. The last expected text stops where the connection error for the closed port
  // begins, as its wording isn't fixed here.
  std::vector<Case> cases = {
      {"string true", {{"wechat", robot("true", ok.Url("/w"))}}, "<ok>"},
      {"other letter case", {{"wechat", robot("TRUE", ok.Url("/w"))}}, "No notification channels enabled"},
      {"number", {{"wechat", robot(1, ok.Url("/w"))}}, "No notification channels enabled"},
      {"no url", {{"feishu", robot(true, "")}}, "No notification channels enabled"},
      {"mail without recipient", {{"email", noRecipient}}, "No notification channels enabled"},
      {"one of two delivers",
       {{"wechat", robot(true, ok.Url("/w"))}, {"dingtalk", robot(true, broken.Url("/d"))}},
       "<ok>"},
      {"all fail",
       {{"wechat", robot(true, broken.Url("/w"))}, {"dingtalk", robot(true, dead)}},
       "All channels failed to send: [Failed to send WeChat message: Failed to send WeChat message: status=500, "
       "body=oops Failed to send DingTalk message: Failed to send DingTalk message: "},
  };
  for (const auto& c : cases) {
    ActionService svc(&db, Options());
    Save(svc, c.cfg);
    std::string got = Err(svc.SendNotification("m", ""));
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

TEST_F(ActionServiceTest, SingleChannelCallsAndTheirErrors) {
  WebhookFake hook;
  ActionService svc(&db, Options());
  // Each entry is incomplete in its own way: WeChat is switched off, DingTalk has no URL, mail has
  // only a host, and Feishu is absent.
  Save(svc, Json{{"wechat", {{"enabled", false}, {"webhookUrl", hook.Url("/w")}}},
                 {"dingtalk", {{"enabled", true}}},
                 {"email", {{"smtpHost", "127.0.0.1"}}}});

  // A disabled channel can still be tested.
  ASSERT_EQ(Err(svc.TestNotification("wechat")), "<ok>");
  EXPECT_EQ(hook.Requests().back().body,
            R"({"msgtype":"text","text":{"content":"This is a test notification message"}})");

  struct Case {
    std::string got;
    std::string want;  // the error's start
  };
  // The calls run while the array is being built; the loop below only compares. The same mail
  // settings give two errors: ExecuteAction brings its own recipient and so gets as far as
  // "incomplete", while TestNotification needs the recipient from the settings and reports that
  // first.
  const Case cases[] = {
      {Err(svc.ExecuteAction("sms", "{}")), "Unsupported action type: sms"},
      {Err(svc.ExecuteAction("email", "not json")), "Failed to parse email parameters: "},
      {Err(svc.ExecuteAction("wechat", R"({"atAll":"yes"})")), "Failed to parse WeChat parameters: "},
      {Err(svc.ExecuteAction("feishu", "{}")), "Feishu configuration does not exist"},
      {Err(svc.ExecuteAction("dingtalk", "{}")), "DingTalk Webhook URL not configured"},
      {Err(svc.ExecuteAction("email", R"({"to":["a@example.com"]})")), "Email configuration is incomplete"},
      {Err(svc.TestNotification("email")), "No recipient set in email configuration"},
      {Err(svc.TestNotification("feishu")), "Feishu configuration does not exist"},
      {Err(svc.TestNotification("fax")), "Unsupported platform: fax"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.got.starts_with(c.want)) << c.got << " / " << c.want;
}

TEST_F(ActionServiceTest, AWebhookThatNeverAnswersIsCutOff) {
  boost::asio::io_context io;
  // Listening but never accepting: the request is sent and no answer comes.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto opts = Options();
  opts.webhook_timeout = 400ms;
  ActionService svc(&db, opts);
  Save(svc, Json{{"feishu",
                  {{"enabled", true},
                   {"webhookUrl", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())}}}});
  auto start = std::chrono::steady_clock::now();
  std::string err = Err(svc.ExecuteAction("feishu", R"({"content":"x"})"));
  // Again between the 400 ms set above and the fixture's 5 s, so only the shorter timeout can meet
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(err.starts_with("Failed to send Feishu message: ")) << err;
}

}  // namespace
}  // namespace notifytest
