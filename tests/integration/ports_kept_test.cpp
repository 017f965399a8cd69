// The fixed ports stay the program's while it runs, its child's crashes
// included: another account that tries to take them the moment the child
// dies gets none, and the program serves on all three again once the
// child is back.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "integration/program_fixture.h"
#include "support/other_account.h"
#include "support/proc_stats.h"
#include "utils/format.h"

namespace integration {
namespace {

// "nobody" trying to listen on the fixed ports, on both loopback addresses
// and with every reuse option, as fast as it can until told to stop.
class BindLoop {
 public:
  BindLoop() {
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(report[0]);
      const std::string said = Run(stop[0]);
      (void)!::write(report[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  ~BindLoop() { (void)Finish(); }

  // Stops it: "tries <n> took <ports...>", or what kept it from trying.
  std::string Finish() {
    if (pid_ <= 0) return "no loop";
    ::close(stop_);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return out;
  }

 private:
  static std::string Run(int stop) {
    if (!testsupport::BecomeNobody()) return "not nobody";
    long tries = 0;
    std::set<std::string> took;
    pollfd p{stop, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0) {
      for (const std::uint16_t port : {6868, 6869, 9345}) {
        for (const bool v6 : {false, true}) {
          const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
          const int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
          sockaddr_storage ss{};
          socklen_t len;
          if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto& a = reinterpret_cast<sockaddr_in6&>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            len = sizeof a;
          } else {
            auto& a = reinterpret_cast<sockaddr_in&>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
          }
          ++tries;
          if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, 8) == 0)
            took.insert(utils::Format(" %s:%d", v6 ? "[::1]" : "127.0.0.1", port));
          ::close(fd);
        }
      }
    }
    std::string out = utils::Format("tries %d took", tries);
    for (const auto& t : took) out += t;
    return out;
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

bool Answers(const std::string& url, long status) {
  utils::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::milliseconds(1000);
  req.use_env_proxy = false;
  auto r = utils::HttpDo(req);
  return r && r->status == status;
}

class PortsKeptTest : public ProgramTest {};

TEST_F(PortsKeptTest, AKilledChildFreesNoPort) {
  if (::geteuid() != 0 || !testsupport::NobodyUid()) GTEST_SKIP() << "another account needs root";
  Start();
  const pid_t child = testsupport::FirstChild(pid());
  ASSERT_GT(child, 0);

  BindLoop squatter;
  ::kill(child, SIGKILL);
  // The supervisor starts the child again a second later.
  ASSERT_TRUE(Eventually(
      [&] {
        const pid_t now = testsupport::FirstChild(pid());
        return now > 0 && now != child && Pinged();
      },
      std::chrono::seconds(30)))
      << ProgramLog();
  const std::string report = squatter.Finish();
  EXPECT_EQ(report.rfind("tries ", 0), 0u) << report;
  EXPECT_EQ(report.find(" took") + 5, report.size()) << "another account took a port: " << report;

  EXPECT_TRUE(Eventually([] { return Answers("http://127.0.0.1:9345/", 200); })) << ProgramLog();
  // Served, and refused for want of the MCP token.
  EXPECT_TRUE(Eventually([] { return Answers("http://127.0.0.1:6869/mcp", 401); })) << ProgramLog();
}

}  // namespace
}  // namespace integration
