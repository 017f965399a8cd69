/*
 * Uses real loopback sockets to check how DescribePortHolder names what sits on a port and how
 * OpenFixedPort reacts when it can't have one. Socket provides a bound port, PortInTimeWait one
 * with only a closed connection left, and a forked child a listener of another account. The
 * expected texts contain host_tests, so the test program must run under that name.
 */
#include "host/process/port_holder.h"

#include "host/process/fixed_ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/kernel/socket_table.h"

namespace {

// A loopback socket on a port of the system's choosing, listening or not.
struct Socket {
  // Port 0 is left in the address, so the kernel picks a free one and getsockname reads it back.
  // When a step fails, port stays 0, which the tests check for; the descriptor is closed by the
  // destructor either way.
  explicit Socket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && ::listen(fd, 1) != 0))
      return;
    port = ntohs(a.sin_port);
  }
  ~Socket() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

int TimeWaitOn(std::uint16_t port) {
  int n = 0;
  // The filter is on the local port, so only the server's end of a connection counts; the client's
  // end has a local port of its own.
  for (const auto& s : kernel::TcpSockets({.family = AF_INET, .local_port = port}))
    n += s.state == kernel::TcpState::kTimeWait;
  return n;
}

// A port left with nothing but a connection that its server closed first,
// from a socket without address reuse: the kernel keeps it for a minute.
std::uint16_t PortInTimeWait() {
  // Closed when the function returns, after the result has been computed, so the finished
  // connection is all that remains on the port.
  Socket listener(true);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  ::close(::accept(listener.fd, nullptr, nullptr));
  char c;
  // The side that closes first is the one that enters TIME_WAIT. Reading to the end of the stream
  // makes sure the server's close has arrived before the client closes too.
  while (::read(client, &c, 1) > 0) {
  }
  ::close(client);
  // The state change isn't immediate, so it is polled for up to 200 times 10 ms, about 2 s. A
  // result of 0 tells the caller that the state didn't come about.
  for (int i = 0; i < 200 && TimeWaitOn(listener.port) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return TimeWaitOn(listener.port) > 0 ? listener.port : 0;
}

TEST(PortHolder, NamesTheProgramOrTheAccountThatListens) {
  Socket mine(true), idle(false);
  ASSERT_NE(mine.port, 0);
  ASSERT_NE(idle.port, 0);
  EXPECT_EQ(host::DescribePortHolder(mine.port),
            "port " + std::to_string(mine.port) + " is held by host_tests (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(host::DescribePortHolder(idle.port), "") << "a socket that doesn't listen holds no port";

  const passwd* nobody = ::getpwnam("nobody");
  // The checks above have already run by now; only the part with another account is skipped.
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another account's listener needs root";
  // Carries the child's port number to the parent. The child writes it after its socket listens,
  // so the parent's read also waits for the listener to be there.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the user is no longer root, the process may not change
    // its group.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(1);
    Socket theirs(true);
    const std::uint16_t port = theirs.port;
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  std::uint16_t theirs = 0;
  ASSERT_EQ(::read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  EXPECT_EQ(host::DescribePortHolder(theirs),
            "port " + std::to_string(theirs) + " is held by another user (uid " + std::to_string(nobody->pw_uid) + ")");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A start that meets a port blocked only by closed connections waits for
// them, saying so once, and then names the cause; a port a program holds
// is refused at once, naming it. Either way the port travels as data.
TEST(FixedPort, WaitsForClosedConnectionsAndNamesAHolderAtOnce) {
  using namespace std::chrono_literals;
  // Lives outside the case's function, so that the listener stays open while OpenFixedPort runs.
  std::unique_ptr<Socket> held;
  struct Case {
    const char* what;
    std::function<std::uint16_t()> arrange;
    std::string names;  // after "port <n> is "
    int said;
    bool waited;
  };
  const Case cases[] = {
      {"closed connections", PortInTimeWait,
       "blocked by 1 connection that another program closed without letting the port be reused", 1, true},
      {"a listening program",
       [&] {
         held = std::make_unique<Socket>(true);
         return held->port;
       },
       "held by host_tests (pid " + std::to_string(::getpid()) + ")", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = c.arrange();
    ASSERT_NE(port, 0);
    std::vector<std::string> said;
    int polls = 0;
    host::FixedPortOptions opts;
    // Far shorter than the minute the kernel keeps a closed connection, so the waiting case ends
    // in an error too.
    opts.closed_wait = 600ms;
    opts.poll = 50ms;
    opts.say = [&](const std::string& line) { said.push_back(line); };
    opts.waiting = [&] { ++polls; };
    const auto begun = std::chrono::steady_clock::now();
    auto opened = host::OpenFixedPort(port, opts);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(opened);
    const std::string text = opened.error().What();
    const std::string p = std::to_string(port);
    // Only the start is compared. For port 40000 it would read: listen on :40000: bind: Address
    // already in use (port 40000 is, followed by the cause from the table.
    EXPECT_EQ(text.rfind("listen on :" + p + ": bind: Address already in use (port " + p + " is " + c.names, 0), 0u)
        << text;
    EXPECT_EQ(opened.error().ListenPort(), port);
    ASSERT_EQ(said.size(), static_cast<size_t>(c.said));
    if (c.waited) {
      EXPECT_GE(took, 600ms);
      // 600 ms at 50 ms a poll allows about twelve calls; asking for more than two keeps a busy
      // machine from failing the test.
      EXPECT_GT(polls, 2);
      EXPECT_NE(said.front().find("Port " + p + " is blocked by 1 connection"), std::string::npos) << said.front();
    } else {
      // A live holder gives no reason to wait, so the error must come before the waiting time
      // could have passed.
      EXPECT_LT(took, 600ms);
    }
  }
}

}  // namespace
