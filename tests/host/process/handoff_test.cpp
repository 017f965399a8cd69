#include "host/process/handoff.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/process/fake_instance.h"
#include "support/other_account.h"
#include "support/temp_dir.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace host {
namespace {

using testsupport::FakeInstance;
using Routes = std::vector<std::string>;

HandoffTarget At(int port, std::chrono::milliseconds timeout = HandoffTarget{}.timeout) {
  HandoffTarget t;
  t.port = port;
  t.timeout = timeout;
  return t;
}

TEST(HandoffTest, OutcomesByWhatTheRunningInstanceAnswers) {
  const std::string link = "velkhub://token/abc";
  struct Case {
    std::string name, link;
    std::map<std::string, int> statuses;
    HandoffResult want;
    Routes routes;
  } cases[] = {
      {"activated", "", {{"POST /api/activate", 200}}, HandoffResult::kHandedOver, {"POST /api/activate"}},
      {"older answers ping",
       "",
       {{"POST /api/activate", 404}, {"GET /api/ping", 200}},
       HandoffResult::kOlderInstance,
       {"POST /api/activate", "GET /api/ping"}},
      {"older-looking without ping",
       "",
       {{"POST /api/activate", 405}, {"GET /api/ping", 500}},
       HandoffResult::kNone,
       {"POST /api/activate", "GET /api/ping"}},
      {"activate fails", "", {{"POST /api/activate", 500}}, HandoffResult::kNone, {"POST /api/activate"}},
      {"link delivered",
       link,
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 200}},
       HandoffResult::kHandedOver,
       {"POST /api/deeplink", "POST /api/activate"}},
      {"link to older instance",
       link,
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 401}},
       HandoffResult::kOlderInstance,
       {"POST /api/deeplink", "POST /api/activate"}},
      {"link delivered, activate broken",
       link,
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 500}},
       HandoffResult::kHandedOver,
       {"POST /api/deeplink", "POST /api/activate"}},
      {"link refused", link, {{"POST /api/deeplink", 400}}, HandoffResult::kNone, {"POST /api/deeplink"}},
      // A sign-in link refused for want of the local token: the instance
      // is alive, and no retry would bring the token.
      {"sign-in link refused",
       link,
       {{"POST /api/deeplink", 401}, {"POST /api/activate", 200}},
       HandoffResult::kHandedOver,
       {"POST /api/deeplink", "POST /api/activate"}},
  };
  for (const auto& c : cases) {
    FakeInstance fake(c.statuses);
    auto r = TryReachablePrimaryHandoff(c.link, At(fake.port()));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_EQ(fake.routes(), c.routes) << c.name;
  }
}

TEST(HandoffTest, DeepLinkTravelsAsJsonWithTheLocalTokenReadFromTheConfigurationFolder) {
  testsupport::TempDir cfg;
  const std::string token(32, 'c');
  ASSERT_TRUE(utils::WriteFile(cfg / "config.json", R"({"server_url":"x","plugin_token":")" + token + "\"}", 0600));
  EXPECT_EQ(ReadLocalToken(cfg.path()), token);
  EXPECT_EQ(ReadLocalToken(cfg / "missing"), "");

  FakeInstance fake({{"POST /api/deeplink", 200}, {"POST /api/activate", 200}});
  HandoffTarget target = At(fake.port());
  target.local_token = ReadLocalToken(cfg.path());
  ASSERT_TRUE(TryReachablePrimaryHandoff("velkhub://token/\"a b\"", target).has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].authorization, "Bearer " + token);
  EXPECT_EQ(reqs[0].body, R"({"url":"velkhub://token/\"a b\""})");
  EXPECT_EQ(reqs[1].body, "");
}

TEST(HandoffTest, NothingListeningOrNoAnswerIsAnError) {
  int free_port;
  {
    FakeInstance gone({});
    free_port = gone.port();
  }
  for (const std::string& link : {std::string(), std::string("velkhub://x")}) {
    auto r = TryReachablePrimaryHandoff(link, At(free_port));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find("127.0.0.1:" + std::to_string(free_port)), std::string::npos) << r.error().What();
  }

  FakeInstance hung({{"POST /api/activate", -1}});
  auto start = std::chrono::steady_clock::now();
  auto r = TryReachablePrimaryHandoff("", At(hung.port(), std::chrono::milliseconds(100)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(utils::ErrorKind::kTimeout)) << r.error().What();
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Another account was on the port first: the launch sends it nothing, the
// local token least of all, and says whose the port is.
TEST(HandoffTest, AListenerOfAnotherAccountIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const auto nobody = testsupport::NobodyUid();
  ASSERT_TRUE(nobody);
  int port;
  {
    FakeInstance probe({});
    port = probe.port();
  }
  testsupport::OtherAccountListener squatter("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_EQ(squatter.BindError(), 0);
  for (const std::string& link : {std::string(), std::string("velkhub://token/abc")}) {
    HandoffTarget target = At(port);
    target.local_token = std::string(32, 'c');
    auto r = TryReachablePrimaryHandoff(link, target);
    ASSERT_FALSE(r.has_value()) << link;
    EXPECT_TRUE(HeldByAnotherUser(r.error())) << r.error().What();
    EXPECT_EQ(r.error().What(), utils::Format("port %d is held by another user (uid %d)", port, *nobody));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(squatter.Received(), 0u);
}

}  // namespace
}  // namespace host
