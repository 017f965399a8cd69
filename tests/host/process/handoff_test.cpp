/*
 * Runs TryReachablePrimaryHandoff against a listener on a loopback port and checks both the result
 * it returns and the exact requests the listener saw. The order under test is the proof first,
 * then the deep link if there is one, then activate. Ping is asked only in the cases where
 * activate answers 404 or 405. The fake gets a map from route to status and the token it proves
 * itself with, and At gives the launch its port and token. Later tests take away one condition at
 * a time: the proof, the connection, the answer, the listener itself or its account.
 */
#include "host/process/handoff.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/process/fake_instance.h"
#include "support/eventually.h"
#include "support/other_account.h"
#include "support/temp_dir.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json.h"

namespace host {
namespace {

using testsupport::FakeInstance;
using Routes = std::vector<std::string>;

// Shared by both sides: a fake built with this token can prove itself to a target from At. The
// tests of a failing proof change the token on one side only.
const std::string kHandoffToken(32, 'c');

// The default timeout is read from a default-built HandoffTarget, so a test uses the normal budget
// unless it asks for a short one.
HandoffTarget At(int port, std::chrono::milliseconds timeout = HandoffTarget{}.timeout) {
  HandoffTarget t;
  t.port = port;
  t.timeout = timeout;
  t.local_token = kHandoffToken;
  return t;
}

// Every request of one hand-off went on the connection that saw the proof.
void ExpectOneConnection(const FakeInstance& fake, const std::string& name) {
  auto reqs = fake.requests();
  // Guards reqs[0] in the loop below. A fatal assertion leaves only this helper, so the calling
  // test goes on with its next case.
  ASSERT_FALSE(reqs.empty()) << name;
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection) << name << ": " << r.path;
}

// Once the proof has passed, even a refusal is a value (kNone) and not an error. A delivered link
// changes how activate's answer is read: 500 gives kNone without a link, but kHandedOver after a
// link answered with 200, since the link has already arrived.
TEST(HandoffTest, OutcomesByWhatTheRunningInstanceAnswersAfterItsProof) {
  const std::string link = "velkhub://token/abc";
  const std::string prove = "POST /api/prove";
  struct Case {
    // No case lists the prove route in its statuses: the fake answers it from its token. The
    // routes are compared as a whole, so an extra, missing or reordered request fails the case.
    std::string name, link;
    std::map<std::string, int> statuses;
    HandoffResult want;
    Routes routes;
  } cases[] = {
      {"activated", "", {{"POST /api/activate", 200}}, HandoffResult::kHandedOver, {prove, "POST /api/activate"}},
      {"older answers ping",
       "",
       {{"POST /api/activate", 404}, {"GET /api/ping", 200}},
       HandoffResult::kOlderInstance,
       {prove, "POST /api/activate", "GET /api/ping"}},
      {"older-looking without ping",
       "",
       {{"POST /api/activate", 405}, {"GET /api/ping", 500}},
       HandoffResult::kNone,
       {prove, "POST /api/activate", "GET /api/ping"}},
      {"activate fails", "", {{"POST /api/activate", 500}}, HandoffResult::kNone, {prove, "POST /api/activate"}},
      {"link delivered",
       link,
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 200}},
       HandoffResult::kHandedOver,
       {prove, "POST /api/deeplink", "POST /api/activate"}},
      {"link to older instance",
       link,
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 401}},
       HandoffResult::kOlderInstance,
       {prove, "POST /api/deeplink", "POST /api/activate"}},
      {"link delivered, activate broken",
       link,
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 500}},
       HandoffResult::kHandedOver,
       {prove, "POST /api/deeplink", "POST /api/activate"}},
      {"link refused", link, {{"POST /api/deeplink", 400}}, HandoffResult::kNone, {prove, "POST /api/deeplink"}},
      // A sign-in link refused for want of the local token: the instance
      // is alive, and no retry would bring the token.
      {"sign-in link refused",
       link,
       {{"POST /api/deeplink", 401}, {"POST /api/activate", 200}},
       HandoffResult::kHandedOver,
       {prove, "POST /api/deeplink", "POST /api/activate"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps routes() and the connection check limited to one hand-off.
    FakeInstance fake(c.statuses, kHandoffToken);
    auto r = TryReachablePrimaryHandoff(c.link, At(fake.port()));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_EQ(fake.routes(), c.routes) << c.name;
    ExpectOneConnection(fake, c.name);
  }
}

TEST(HandoffTest, TheChallengeCarriesNoTokenAndTheDeepLinkTravelsAsJsonWithIt) {
  testsupport::TempDir cfg;
  // ReadLocalToken takes the folder and finds plugin_token in its config.json, past the other key.
  // A folder that isn't there gives an empty token, not an error.
  ASSERT_TRUE(
      utils::WriteFile(cfg / "config.json", R"({"server_url":"x","plugin_token":")" + kHandoffToken + "\"}", 0600));
  EXPECT_EQ(ReadLocalToken(cfg.path()), kHandoffToken);
  EXPECT_EQ(ReadLocalToken(cfg / "missing"), "");

  FakeInstance fake({{"POST /api/deeplink", 200}, {"POST /api/activate", 200}}, kHandoffToken);
  HandoffTarget target = At(fake.port());
  target.local_token = ReadLocalToken(cfg.path());
  // The quotes in the link show that the body is built with JSON escaping: "a b" has to arrive as
  // \"a b\", with the space unchanged.
  ASSERT_TRUE(TryReachablePrimaryHandoff("velkhub://token/\"a b\"", target).has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The challenge goes out before the listener has proved anything, so the token may be neither in
  // its header nor, as checked below, in its body. The next request, sent after the proof, carries
  // it as a bearer token.
  EXPECT_EQ(reqs[0].authorization, "");
  auto challenge = utils::ParseJson(reqs[0].body);
  ASSERT_TRUE(challenge);
  EXPECT_EQ((*challenge)["key"], "local");
  EXPECT_EQ((*challenge)["challenge"].get<std::string>().size(), 64u);
  EXPECT_EQ(reqs[0].body.find(kHandoffToken), std::string::npos);
  EXPECT_EQ(reqs[1].content_type, "application/json");
  EXPECT_EQ(reqs[1].authorization, "Bearer " + kHandoffToken);
  EXPECT_EQ(reqs[1].body, R"({"url":"velkhub://token/\"a b\""})");
  EXPECT_EQ(reqs[2].body, "");
  ExpectOneConnection(fake, "deep link");
}

// Whatever answers without proving that it holds the local token is no
// running instance of ours: it gets the challenge and nothing more, and the
// launch must not go on as if the port were free.
TEST(HandoffTest, AListenerThatDoesNotProveItselfGetsOnlyTheChallenge) {
  // fake_token is what the listener holds and launch_token what the launch holds. Where they
  // differ, the challenge is the only request. With an empty launch_token there is nothing to
  // check an answer against, so not even the challenge is sent and the expected routes are empty.
  struct Case {
    std::string name;
    std::map<std::string, int> statuses;
    std::string fake_token, launch_token;
    Routes routes;
  } cases[] = {
      {"answers 200 to anything",
       {{"POST /api/prove", 200}, {"POST /api/activate", 200}, {"POST /api/deeplink", 200}},
       "",
       kHandoffToken,
       {"POST /api/prove"}},
      {"an older version",
       {{"POST /api/activate", 200}, {"GET /api/ping", 200}},
       "",
       kHandoffToken,
       {"POST /api/prove"}},
      {"another configuration folder's",
       {{"POST /api/activate", 200}},
       std::string(32, 'e'),
       kHandoffToken,
       {"POST /api/prove"}},
      {"no local token to check with", {{"POST /api/activate", 200}}, kHandoffToken, "", {}},
  };
  for (const auto& c : cases) {
    for (const std::string& link : {std::string(), std::string("velkhub://token/abc")}) {
      FakeInstance fake(c.statuses, c.fake_token);
      HandoffTarget target = At(fake.port());
      target.local_token = c.launch_token;
      auto r = TryReachablePrimaryHandoff(link, target);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(PortNotOurs(r.error())) << c.name << ": " << r.error().What();
      // rfind with position 0 looks for a match at the very start only, so this is a prefix check
      // that leaves the rest of the message open.
      EXPECT_EQ(r.error().What().rfind(utils::Format("port %d answers, but not as this VELK Agent", fake.port()), 0),
                0u)
          << r.error().What();
      EXPECT_EQ(fake.routes(), c.routes) << c.name << " " << link;
    }
  }
}

// The proof holds for its connection only: when the next request would go
// on another, it is not sent.
TEST(HandoffTest, NothingFollowsTheProofOnAnotherConnection) {
  FakeInstance fake({{"POST /api/deeplink", 200}, {"POST /api/activate", 200}}, kHandoffToken);
  // The proof succeeds here, but its connection is gone before the next request could use it.
  fake.CloseAfterEachAnswer();
  for (const std::string& link : {std::string(), std::string("velkhub://token/abc")}) {
    // Both links share one fake, whose request list keeps growing. Remembering the count limits
    // the check to what this round added.
    const size_t before = fake.requests().size();
    auto r = TryReachablePrimaryHandoff(link, At(fake.port()));
    ASSERT_FALSE(r.has_value()) << link;
    // The program did prove itself, so losing the connection must not be reported as a foreign
    // port.
    EXPECT_FALSE(PortNotOurs(r.error())) << r.error().What();
    EXPECT_NE(r.error().What().find("the connection that proved the program closed"), std::string::npos)
        << r.error().What();
    Routes after;
    for (size_t i = before; i < fake.requests().size(); ++i) after.push_back(fake.routes()[i]);
    EXPECT_EQ(after, Routes{"POST /api/prove"}) << link;
  }
}

TEST(HandoffTest, NothingListeningOrNoAnswerIsAnError) {
  int free_port;
  {
    // The fake picks a port and gives it up when the block ends, which leaves a port number with
    // no listener behind it.
    FakeInstance gone({});
    free_port = gone.port();
  }
  for (const std::string& link : {std::string(), std::string("velkhub://x")}) {
    auto r = TryReachablePrimaryHandoff(link, At(free_port));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find("127.0.0.1:" + std::to_string(free_port)), std::string::npos) << r.error().What();
  }

  // A status of -1 makes the fake keep the request without answering. The first route hangs before
  // the proof, the second after it, and both must end in a timeout.
  for (const std::string route : {"POST /api/prove", "POST /api/activate"}) {
    FakeInstance hung({{route, -1}}, kHandoffToken);
    auto start = std::chrono::steady_clock::now();
    auto r = TryReachablePrimaryHandoff("", At(hung.port(), std::chrono::milliseconds(100)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << route;
    EXPECT_TRUE(r.error().Is(utils::ErrorKind::kTimeout)) << r.error().What();
    EXPECT_FALSE(PortNotOurs(r.error())) << "a silent instance may still be starting";
    // The timeout is 100 ms; 2 s leaves room for a slow machine and still shows a call that
    // overruns its budget by far.
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

// What a listener was sent by the time a marker sent after it arrives:
// bytes sent earlier are read before the marker's.
size_t ReceivedBeforeMarker(testsupport::OtherAccountListener& listener, int port) {
  const std::string marker = "marker";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the whole test
  // program.
  EXPECT_EQ(::send(fd, marker.data(), marker.size(), MSG_NOSIGNAL), static_cast<ssize_t>(marker.size()));
  // The listener counts bytes on its own schedule, so the total has to be polled. It runs over all
  // connections: a total of 6, the marker's length, returns 0, and a total of 16 returns 10.
  EXPECT_TRUE(testsupport::Eventually([&] { return listener.Received() >= marker.size(); }));
  ::close(fd);
  return listener.Received() - marker.size();
}

// Another account was on the port first: the launch sends it nothing, the
// local token least of all, and says whose the port is.
TEST(HandoffTest, AListenerOfAnotherAccountIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const auto nobody = testsupport::NobodyUid();
  ASSERT_TRUE(nobody);
  int port;
  {
    // Finds a port that can be bound and frees it again, so that the other account's listener can
    // take it by number.
    FakeInstance probe({});
    port = probe.port();
  }
  testsupport::OtherAccountListener squatter("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_EQ(squatter.BindError(), 0);
  for (const std::string& link : {std::string(), std::string("velkhub://token/abc")}) {
    auto r = TryReachablePrimaryHandoff(link, At(port));
    ASSERT_FALSE(r.has_value()) << link;
    EXPECT_TRUE(PortNotOurs(r.error())) << r.error().What();
    EXPECT_EQ(r.error().What(), utils::Format("port %d is held by another user (uid %d)", port, *nobody));
  }
  // Counted once after both launches, so a byte sent with or without a link would show.
  EXPECT_EQ(ReceivedBeforeMarker(squatter, port), 0u);
}

}  // namespace
}  // namespace host
