// Another local account for tests that run as root: a forked child that
// becomes "nobody", to listen where the program's clients knock or to
// knock where the program listens.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// nobody's uid, when the account exists.
inline std::optional<uid_t> NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

// In a forked child: drops to "nobody" for good; false when it can't.
inline bool BecomeNobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw && ::setgroups(0, nullptr) == 0 && ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
}

// A socket of "nobody" listening on `ip` ("127.0.0.1" or "::1") at `port`,
// in a child of its own until this goes away. It accepts every connection
// and counts what it is sent.
class OtherAccountListener {
 public:
  OtherAccountListener(const std::string& ip, std::uint16_t port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      Listen(ip, port, fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    reports_ = fds[0];
    int result = -1;
    if (::read(reports_, &result, sizeof result) == static_cast<ssize_t>(sizeof result)) bind_error_ = result;
    ::fcntl(reports_, F_SETFL, O_NONBLOCK);
  }
  ~OtherAccountListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (reports_ >= 0) ::close(reports_);
  }
  OtherAccountListener(const OtherAccountListener&) = delete;
  OtherAccountListener& operator=(const OtherAccountListener&) = delete;

  // 0 once it listens; else the errno of its bind or listen, or -1 when
  // the child could not become nobody.
  int BindError() const { return bind_error_; }

  // The bytes it was sent so far.
  std::size_t Received() {
    std::uint32_t n;
    while (::read(reports_, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) received_ += n;
    return received_;
  }

 private:
  static void Listen(const std::string& ip, std::uint16_t port, int out) {
    auto say = [out](std::uint32_t v) { (void)!::write(out, &v, sizeof v); };
    if (!BecomeNobody()) return say(static_cast<std::uint32_t>(-1));
    sockaddr_storage ss{};
    socklen_t len;
    const bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      len = sizeof a;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0)
      return say(static_cast<std::uint32_t>(errno));
    say(0);
    std::vector<pollfd> polled{{fd, POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      for (size_t i = 0; i < polled.size(); ++i) {
        if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          const int c = ::accept(fd, nullptr, nullptr);
          if (c >= 0) polled.push_back({c, POLLIN, 0});
          continue;
        }
        const ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
        if (n > 0) {
          say(static_cast<std::uint32_t>(n));
        } else {
          ::close(polled[i].fd);
          polled[i].fd = -1;
        }
      }
      std::erase_if(polled, [](const pollfd& p) { return p.fd < 0; });
    }
  }

  pid_t pid_ = -1;
  int reports_ = -1;
  int bind_error_ = -1;
  std::size_t received_ = 0;
};

}  // namespace testsupport
