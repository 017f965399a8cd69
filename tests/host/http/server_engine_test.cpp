#include "host/http/server_engine.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "host/http/held_ports.h"
#include "host/http/http_client.h"
#include "support/in_child.h"
#include "support/other_account.h"

namespace {

using namespace std::chrono_literals;
using testhttp::Conn;

// Runs `body` on a thread of its own; true when it ended in time. A body
// that hangs is left behind (with whatever it holds), so the failure is
// reported instead of hanging the test program.
bool EndsWithin(std::chrono::seconds limit, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// The sweeper holds the engine's lock while it looks at the connections;
// one that ends under its eyes must not end on the sweeper's thread while
// that lock is held. Sweeping without pause while connections come and go
// makes the sweeper hold the last reference many times over.
TEST(ServerEngine, ConnectionsEndWhileTheSweeperScans) {
  host::EngineOptions o;
  o.io_threads = 2;
  o.sweep_period = 0ms;
  struct Running {
    std::unique_ptr<host::ServerEngine> engine;
    std::shared_ptr<host::Listener> listener;
    std::thread serve;
  };
  // Left behind, threads and all, when the engine hangs.
  auto* run = new Running;
  run->engine = std::make_unique<host::ServerEngine>(
      o, [](host::ResponseWriter& w, const host::Request&) { w.Write("ok"); }, nullptr);
  auto listener = run->engine->Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  run->listener = *listener;
  const std::uint16_t port = run->listener->Port();
  run->serve = std::thread([run] { run->engine->Serve(*run->listener); });

  ASSERT_TRUE(EndsWithin(30s, [port] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t)
      churn.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          std::vector<std::unique_ptr<Conn>> crowd;
          for (int i = 0; i < 32; ++i) crowd.push_back(std::make_unique<Conn>(port));
        }
      });
    for (auto& t : churn) t.join();
  })) << "the engine stopped accepting";
  auto answer = std::make_shared<std::optional<testhttp::Reply>>();
  ASSERT_TRUE(EndsWithin(15s, [port, answer] { *answer = testhttp::Do(port, "GET", "/"); }))
      << "the engine stopped answering";
  ASSERT_TRUE(*answer) << "the engine stopped answering";
  EXPECT_EQ((*answer)->body, "ok");

  ASSERT_TRUE(EndsWithin(20s, [run] {
    run->listener->Close();
    run->serve.join();
    run->engine.reset();
  })) << "the engine did not stop";
  delete run;
}

// A connection to [::1]:port, or -1.
int ConnectV6(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// What a request over [::1] gets back: the whole answer, "" when the
// connection closed unanswered.
std::string AskV6(std::uint16_t port) {
  const int fd = ConnectV6(port);
  if (fd < 0) return "no connection";
  const std::string req = "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A port free on 127.0.0.1 just now.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Clients that name localhost try ::1 first: a loopback listener holds
// that side of its port too and lets only the user in there; where another
// account holds it already, it serves on 127.0.0.1 and notes whose it is.
TEST(ServerEngine, ALoopbackListenerHoldsItsIPv6Side) {
  host::EngineOptions o;
  o.io_threads = 2;
  host::ServerEngine engine(
      o, [](host::ResponseWriter& w, const host::Request&) { w.Write("ok"); }, nullptr);
  auto listener = engine.ListenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().What();
  const std::uint16_t port = (*listener)->Port();
  std::thread serve([&] { engine.Serve(**listener); });
  const std::string answer = AskV6(port);
  if (answer == "no connection") {
    (*listener)->Close();
    serve.join();
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;

  if (::geteuid() == 0) {
    const auto nobody = testsupport::NobodyUid();
    ASSERT_TRUE(nobody);
    // Another account can neither take the port's IPv6 side nor be served
    // there.
    auto tried = testsupport::InChild([port]() -> std::string {
      if (!testsupport::BecomeNobody()) return "not nobody";
      const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return "bound";
      const bool in_use = errno == EADDRINUSE;
      return std::string(in_use ? "in use" : "other error") + ", " + (AskV6(port).empty() ? "closed" : "answered");
    });
    EXPECT_EQ(tried.report, "in use, closed");

    // Held first by another account.
    const std::uint16_t taken = FreePort();
    testsupport::OtherAccountListener squatter("::1", taken);
    ASSERT_EQ(squatter.BindError(), 0);
    auto beside = engine.ListenLoopback(taken);
    ASSERT_TRUE(beside) << beside.error().What();
    EXPECT_EQ((*beside)->Port(), taken);
    const auto held = (*beside)->HeldTwin();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->port, taken);
    EXPECT_EQ(held->uid, *nobody);
    EXPECT_FALSE((*listener)->HeldTwin()) << "a listener whose [::1] side is ours";
    EXPECT_NE(host::HeldPortWarning({taken, *nobody}).find("(nobody, uid "), std::string::npos);
    std::thread serve_beside([&] { engine.Serve(**beside); });
    auto reply = testhttp::Do(taken, "GET", "/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    (*beside)->Close();
    serve_beside.join();
  }
  (*listener)->Close();
  serve.join();
}

}  // namespace
