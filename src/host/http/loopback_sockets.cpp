#include "host/http/loopback_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "utils/format.h"

namespace host {

namespace {

// What the kernel keeps for sockets the child takes over from a crashed
// one: connections made in between wait in this queue.
constexpr int kBacklog = SOMAXCONN;

// The loopback socket of `family` at `port`, listening; -1 with errno set
// and `step` naming what failed.
int ListenAt(int family, std::uint16_t port, const char*& step) {
  step = "socket";
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  // close() may overwrite errno, so the failing call's value is saved and put back.
  // OpenLoopbackSockets reads it after the return to build its message or choose the TwinState.
  auto fail = [fd, &step](const char* what) {
    const int err = errno;
    step = what;
    ::close(fd);
    errno = err;
    return -1;
  };
  const int on = 1;
  // Both options have to be set before bind: Linux refuses IPV6_V6ONLY on a bound socket, and
  // SO_REUSEADDR lets bind succeed while old connections on the port linger in TIME_WAIT.
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return fail("setsockopt");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(fd, kBacklog) != 0) return fail("listen");
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
}

struct Handed {
  std::uint16_t port = 0;
  bool v6 = false;
};

// A descriptor the supervisor may have handed over: a listening TCP socket
// of this user on the loopback.
std::optional<Handed> ReadHanded(int fd) {
  struct stat st {};
  // The number comes from the environment and may name anything by now. Descriptors 0 to 2 are the
  // standard streams, so they are refused before any check on the file itself.
  if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) return std::nullopt;
  // getsockopt writes the actual size back through `len`, so it is set again before each call.
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &len) != 0 || value != IPPROTO_TCP) return std::nullopt;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    if (a.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return std::nullopt;
    return Handed{ntohs(a.sin_port), false};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (!IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return std::nullopt;
    return Handed{ntohs(a.sin6_port), true};
  }
  return std::nullopt;
}

// The sockets this process was handed, until each port's server takes
// them: they came with the process, like its environment.
struct HandedTable {
  std::mutex mu;
  std::map<std::uint16_t, LoopbackSockets> ports;
};

// Built on first use and kept until the process exits, so a socket that no server takes stays open
// until then.
HandedTable& Table() {
  static HandedTable table;
  return table;
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this check a move onto itself would close the descriptor and then go on holding its
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

int OwnedFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

utils::Result<LoopbackSockets> OpenLoopbackSockets(std::uint16_t port) {
  LoopbackSockets out;
  const char* step = "";
  out.v4 = OwnedFd(ListenAt(AF_INET, port, step));
  if (!out.v4) {
    const int err = errno;
    return utils::Fail(
        utils::Error::ListenFailure(utils::Format("listen on :%d: %s: %s", port, step, std::strerror(err)), port, err));
  }
  out.port = LocalPort(out.v4.Get());
  out.v6 = OwnedFd(ListenAt(AF_INET6, out.port, step));
  // A missing [::1] side doesn't fail the call. errno still comes from ListenAt here, because
  // moving an empty OwnedFd closes nothing.
  if (out.v6) {
    out.twin = TwinState::kBound;
  } else if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
    out.twin = TwinState::kNoIPv6;
  } else if (errno == EADDRINUSE) {
    out.twin = TwinState::kTaken;
  } else {
    out.twin = TwinState::kFailed;
    out.twin_error = utils::Format("%s: %s", step, std::strerror(errno));
  }
  return out;
}

std::string ListenFdsValue(const std::vector<int>& fds) {
  std::string out;
  // {5, 7} becomes "5,7"; no descriptors give an empty string, which AdoptHandedSockets reads as
  // nothing handed over.
  for (const int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

void AdoptHandedSockets() {
  const char* value = std::getenv(kListenFdsEnvVar);
  // Copied before the variable is removed, since the pointer from getenv need not stay valid after
  // that.
  const std::string list = value ? value : "";
  ::unsetenv(kListenFdsEnvVar);
  HandedTable& table = Table();
  std::lock_guard lock(table.mu);
  for (size_t at = 0; at < list.size();) {
    // With no comma left, find gives npos and min turns it into the list's length. For "5,7" the
    // first item is "5" and `at` becomes 2; the second is "7" and `at` becomes 4, which ends the
    // loop.
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    at = comma + 1;
    char* end = nullptr;
    const long fd = std::strtol(item.c_str(), &end, 10);
    // Skips an empty item, one with trailing characters and one above 1048576. The upper limit
    // also catches the LONG_MAX that strtol returns on overflow, before the cast to int.
    if (item.empty() || *end != '\0' || fd > 1 << 20) continue;
    const auto handed = ReadHanded(static_cast<int>(fd));
    if (!handed) continue;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    // The first descriptor of a port creates the entry and one of the other family finds it again,
    // so the two sides meet in one LoopbackSockets whichever comes first.
    LoopbackSockets& sockets = table.ports[handed->port];
    sockets.port = handed->port;
    (handed->v6 ? sockets.v6 : sockets.v4) = OwnedFd(static_cast<int>(fd));
  }
  // A port needs its 127.0.0.1 side; [::1] alone is no listener of ours.
  std::erase_if(table.ports, [](const auto& p) { return !p.second.v4; });
  for (auto& [port, sockets] : table.ports) sockets.twin = sockets.v6 ? TwinState::kBound : TwinState::kUnknown;
}

std::optional<LoopbackSockets> TakeHandedSockets(std::uint16_t port) {
  HandedTable& table = Table();
  std::lock_guard lock(table.mu);
  auto it = table.ports.find(port);
  if (it == table.ports.end()) return std::nullopt;
  // The descriptors move out before the erase, because destroying the entry closes whatever it
  // still owns.
  LoopbackSockets out = std::move(it->second);
  table.ports.erase(it);
  return out;
}

}  // namespace host
