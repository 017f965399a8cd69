#include "host/process/port_holder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// A loopback socket on a port of the system's choosing, listening or not.
struct Socket {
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

TEST(PortHolder, NamesTheProgramOrTheAccountThatListens) {
  Socket mine(true), idle(false);
  ASSERT_NE(mine.port, 0);
  ASSERT_NE(idle.port, 0);
  EXPECT_EQ(host::DescribePortHolder(mine.port),
            "port " + std::to_string(mine.port) + " is held by host_tests (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(host::DescribePortHolder(idle.port), "") << "a socket that doesn't listen holds no port";

  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "another account's listener needs root";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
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

}  // namespace
