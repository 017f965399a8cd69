/*
 * Checks how a caller and the program show each other that they hold the same token, first as bare
 * digests, then through PageSessions, and last over a running HTTP server. Prove answers a
 * challenge with a proof and a fresh nonce; Open takes the caller's answer to that nonce and
 * returns a session key, which Holds then recognises. Pages work with a key derived from the local
 * token, while a second launch uses the token itself, and a proof under one does not pass for the
 * other. In the route tests the server and the routes share one PageSessions, so a session opened
 * by a route is known to the token check.
 */
#include "host/http/program_proof.h"

#include <gtest/gtest.h>

#include "host/http/http_client.h"
#include "host/http/http_server.h"
#include "host/http/page_sessions.h"
#include "host/http/proof_routes.h"
#include "utils/json.h"

namespace {

using host::PageSessions;
using testhttp::Do;
using testhttp::kPlugin;

// A challenge is exactly 64 lowercase hex digits, so this one is well formed, and being fixed it
// gives digests that can be written down.
const std::string kZeroChallenge(64, '0');
const std::string kProofJsonHeader = "Content-Type: application/json\r\n";

// The same values the extension's and the UI's digests give: the three must
// agree byte for byte.
TEST(ProgramProof, DigestsAgreeWithTheClientsAndTellKeysAndChallengesApart) {
  // These digests are fixed by the clients. A change that alters them breaks the extension and the
  // UI, even if the program still agrees with itself.
  EXPECT_EQ(host::PageKey(kPlugin), "a14040ca4933b6a65ee93b7548f78dfa8c3b02a21077c9f66761dd08313b7a75");
  EXPECT_EQ(host::ProgramProof(kPlugin, kZeroChallenge),
            "f36010cc61517ccc6240db1bcb645d00ff60d945c4f41f7dde350e4f41acc952");
  EXPECT_EQ(host::PageKey(""), "");

  const std::string proof = host::ProgramProof(kPlugin, kZeroChallenge);
  EXPECT_TRUE(host::IsProgramProof(kPlugin, kZeroChallenge, proof));
  // Only the last digit of the challenge differs, which shows that a proof is bound to the whole
  // of it.
  EXPECT_FALSE(host::IsProgramProof(kPlugin, std::string(63, '0') + "1", proof));
  EXPECT_FALSE(host::IsProgramProof(std::string(32, 'f'), kZeroChallenge, proof));
  // The proof is made from the very inputs it is checked against, so a plain comparison would
  // pass. An empty token must be refused in its own right.
  EXPECT_FALSE(host::IsProgramProof("", kZeroChallenge, host::ProgramProof("", kZeroChallenge)));
  // A page's answer to the same text proves nothing of the program.
  EXPECT_FALSE(host::IsProgramProof(kPlugin, kZeroChallenge, host::PageAnswer(kPlugin, kZeroChallenge)));

  auto a = host::NewChallenge();
  auto b = host::NewChallenge();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(host::IsChallenge(*a));
  EXPECT_NE(*a, *b);
  // Each entry breaks one rule: empty, a digit short, a digit long, upper case, a letter past f,
  // and a trailing space at the right length.
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + " "})
    EXPECT_FALSE(host::IsChallenge(bad)) << bad;
}

// Small limits let a test overflow the queues with a handful of calls.
PageSessions::Options BoundedSessions(std::size_t nonces, std::size_t sessions) {
  PageSessions::Options o;
  o.local_token = [] { return kPlugin; };
  o.max_nonces = nonces;
  o.max_sessions = sessions;
  return o;
}

// Answers as a page does, with the derived key and never the local token.
std::string NonceAnswer(const PageSessions::Proof& p) { return host::PageAnswer(host::PageKey(kPlugin), p.nonce); }

TEST(PageSessions, AnsweredNoncesOpenSessionsOnceAndEveryQueueIsBounded) {
  PageSessions s(BoundedSessions(2, 2));
  auto p = s.Prove(kZeroChallenge);
  ASSERT_TRUE(p);
  EXPECT_TRUE(host::IsProgramProof(host::PageKey(kPlugin), kZeroChallenge, p->proof));
  EXPECT_FALSE(host::IsProgramProof(kPlugin, kZeroChallenge, p->proof)) << "the page's proof is not the extension's";

  // A wrong answer spends the nonce: no second guess.
  auto wrong = s.Open(p->nonce, host::PageAnswer(host::PageKey(std::string(32, 'f')), p->nonce));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(utils::ErrorKind::kInvalid));
  auto again = s.Open(p->nonce, NonceAnswer(*p));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(utils::ErrorKind::kNotExist));

  // The first nonce is already spent, so the queue starts empty. With room for two, the third
  // Prove pushes out the first of these, and opening it reports kNotExist even though the answer
  // is right.
  auto first = s.Prove(kZeroChallenge);
  auto second = s.Prove(kZeroChallenge);
  auto third = s.Prove(kZeroChallenge);
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(s.Open(first->nonce, NonceAnswer(*first)).error().Is(utils::ErrorKind::kNotExist))
      << "the oldest gave way";
  auto k2 = s.Open(second->nonce, NonceAnswer(*second));
  auto k3 = s.Open(third->nonce, NonceAnswer(*third));
  ASSERT_TRUE(k2 && k3);
  EXPECT_NE(*k2, *k3);
  EXPECT_TRUE(s.Holds(*k2));
  EXPECT_TRUE(s.Holds(*k3));
  // The keys k2 and k3 fill the two places, so opening k4 drops k2, the older one.
  auto fourth = s.Prove(kZeroChallenge);
  auto k4 = s.Open(fourth->nonce, NonceAnswer(*fourth));
  ASSERT_TRUE(k4);
  EXPECT_FALSE(s.Holds(*k2)) << "the oldest session gave way";
  EXPECT_TRUE(s.Holds(*k4));
  EXPECT_FALSE(s.Holds(""));
  EXPECT_FALSE(s.Holds(std::string(64, 'a')));

  // Another process of the program knows none of them.
  PageSessions restarted(BoundedSessions(2, 2));
  // Same token and same limits, yet the key is unknown: sessions live in the object and cannot be
  // worked out again from the token.
  EXPECT_FALSE(restarted.Holds(*k4));
}

TEST(PageSessions, NoncesExpireAndNothingIsProvenWithoutATokenOrAChallenge) {
  auto o = BoundedSessions(4, 4);
  // With a life of zero the nonce has expired by the time Open runs, so the test needs no sleep.
  // An expired nonce reports the same kind of error as an unknown one.
  o.nonce_life = std::chrono::milliseconds(0);
  PageSessions expiring(o);
  auto p = expiring.Prove(kZeroChallenge);
  ASSERT_TRUE(p);
  EXPECT_TRUE(expiring.Open(p->nonce, NonceAnswer(*p)).error().Is(utils::ErrorKind::kNotExist));

  PageSessions s(BoundedSessions(4, 4));
  EXPECT_FALSE(s.Prove("not a challenge"));
  PageSessions::Options none;
  none.local_token = [] { return std::string(); };
  // The challenge is well formed, so it is the empty token alone that makes Prove fail.
  EXPECT_FALSE(PageSessions(none).Prove(kZeroChallenge));
}

class ProofRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HTTPServerOptions o;
    // Port 0 lets the system pick a free port; the helpers read the real one from Port().
    o.port = 0;
    host::HTTPServerDeps d;
    d.plugin_token = [] { return kPlugin; };
    // This must be the object the routes use, or the token check would not know the sessions they
    // open.
    d.sessions = &sessions_;
    d.routes = {&routes_};
    d.log = [](const std::string&) {};
    server_ = std::make_unique<host::HTTPServer>(o, std::move(d));
    ASSERT_TRUE(server_->Start());
  }

  utils::Json Post(const std::string& path, const utils::Json& body, int want) {
    auto r = Do(server_->Port(), "POST", path, kProofJsonHeader, utils::DumpJson(body));
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << ": " << r->body;
    auto json = utils::ParseJson(r->body);
    return json ? *json : utils::Json();
  }

  // No route has this path, so the status tells how the token check went: 404 means the bearer
  // passed it, 401 that it was refused. 0 means no reply came at all.
  int Status(const std::string& bearer) {
    auto r = Do(server_->Port(), "POST", "/api/v1/none", "Authorization: Bearer " + bearer + "\r\n", "{}");
    return r ? r->status : 0;
  }

  // The order matters. routes_ is built from sessions_, and members are destroyed in reverse, so
  // the server goes before the two objects it points to.
  PageSessions sessions_{BoundedSessions(8, 8)};
  host::ProofRoutes routes_{sessions_, [] { return kPlugin; }};
  std::unique_ptr<host::HTTPServer> server_;
};

// A caller with no token proves the program and opens a session, which the
// token check then takes like the local token (404: past the check).
TEST_F(ProofRoutesTest, AChallengeAndANonceOpenASessionTheTokenCheckTakes) {
  const std::string challenge = *host::NewChallenge();
  auto proven = Post("/api/prove", {{"challenge", challenge}}, 200);
  ASSERT_TRUE(proven.contains("nonce"));
  const std::string key = host::PageKey(kPlugin);
  EXPECT_TRUE(host::IsProgramProof(key, challenge, proven["proof"].get<std::string>()));
  const std::string nonce = proven["nonce"];

  // The wrong answer gets 401 and uses up the nonce, which is why the right answer below gets 410
  // and a new nonce has to be fetched.
  EXPECT_EQ(Post("/api/session", {{"nonce", nonce}, {"answer", host::PageAnswer(key, "x")}}, 401).value("error", ""),
            "wrong answer to the nonce");
  EXPECT_EQ(Post("/api/session", {{"nonce", nonce}, {"answer", host::PageAnswer(key, nonce)}}, 410).value("error", ""),
            "unknown or expired nonce");

  // Naming the key "page" does the same as leaving it out in the first request.
  proven = Post("/api/prove", {{"challenge", challenge}, {"key", "page"}}, 200);
  const std::string fresh = proven.value("nonce", "");
  auto opened = Post("/api/session", {{"nonce", fresh}, {"answer", host::PageAnswer(key, fresh)}}, 200);
  const std::string session = opened.value("session", "");
  // A session key has the same form as a challenge, 64 lowercase hex digits.
  EXPECT_TRUE(host::IsChallenge(session));
  EXPECT_EQ(Status(session), 404);
  EXPECT_EQ(Status(std::string(64, 'e')), 401);
}

TEST_F(ProofRoutesTest, ASecondLaunchGetsTheProofUnderTheLocalTokenAndBadRequestsAreRefused) {
  const std::string challenge = *host::NewChallenge();
  // With "local" the proof is made under the token itself and comes without a nonce, so this
  // exchange cannot lead to a session.
  auto proven = Post("/api/prove", {{"challenge", challenge}, {"key", "local"}}, 200);
  EXPECT_TRUE(host::IsProgramProof(kPlugin, challenge, proven["proof"].get<std::string>()));
  EXPECT_FALSE(proven.contains("nonce"));

  Post("/api/prove", {{"challenge", "short"}}, 400);
  Post("/api/prove", {{"challenge", challenge}, {"key", "other"}}, 400);
  Post("/api/prove", utils::Json::array(), 400);
  auto get = Do(server_->Port(), "GET", "/api/prove");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // A browser sends the preflight without a token, so it must be answered before any check of one,
  // and with the page's own origin echoed back.
  auto preflight = Do(server_->Port(), "OPTIONS", "/api/session", "Origin: http://127.0.0.1:9345\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->Header("access-control-allow-origin"), "http://127.0.0.1:9345");
}

}  // namespace
