/*
 * Asks the kernel's socket table which user owns a socket: the far end of a connection for
 * PeerOwner, a listener that would accept a given address for ListenerOwner. ReadEnd turns a
 * socket address into the form the table is searched by, while Covers decides whether a listener
 * found on the port reaches the wanted address. No result is kept here between calls, so an answer
 * describes the moment it was asked.
 */
#include "host/http/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "utils/kernel/socket_table.h"

namespace host {

namespace {

using kernel::TcpEnd;

// Addresses stay in network byte order and ports are turned to host order. False for a family
// other than IPv4 or IPv6.
bool ReadEnd(const sockaddr_storage& ss, TcpEnd& out) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    out.addr[0] = a.sin_addr.s_addr;
    out.port = ntohs(a.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    out.port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // The peer's socket is keyed by the IPv4 address, whatever its family.
      out.family = AF_INET;
      std::memcpy(&out.addr[0], &a.sin6_addr.s6_addr[12], 4);
      return true;
    }
    out.family = AF_INET6;
    std::memcpy(out.addr, &a.sin6_addr, 16);
    return true;
  }
  return false;
}

// Whether a socket listening at `l` takes connections to `target`.
bool Covers(const kernel::TcpSocket& l, const TcpEnd& target) {
  // The first three 32-bit words of ::ffff:a.b.c.d, in network order like the addresses they are
  // compared with.
  static const std::uint32_t kMappedPrefix[3] = {0, 0, htonl(0xffff)};
  const TcpEnd& a = l.local;
  if (a.family == AF_INET) {
    return target.family == AF_INET && (a.addr[0] == 0 || a.addr[0] == target.addr[0]);
  }
  const bool any6 = a.addr[0] == 0 && a.addr[1] == 0 && a.addr[2] == 0 && a.addr[3] == 0;
  if (target.family == AF_INET6) return any6 || std::memcmp(a.addr, target.addr, sizeof a.addr) == 0;
  // An IPv4 connection reaches a dual-stack socket on :: and one bound to
  // the address's mapped form.
  if (any6) return !l.v6only;
  return std::memcmp(a.addr, kMappedPrefix, sizeof kMappedPrefix) == 0 &&
         (a.addr[3] == 0 || a.addr[3] == target.addr[0]);
}

std::vector<kernel::TcpSocket> Listening(int family, std::uint16_t port) {
  return kernel::TcpSockets(
      {.family = family, .states = kernel::StateBit(kernel::TcpState::kListen), .local_port = port});
}

}  // namespace

std::vector<PortListener> ListenersOn(std::uint16_t port) {
  std::vector<PortListener> out;
  for (const int family : {AF_INET, AF_INET6})
    for (const auto& l : Listening(family, port)) out.push_back({l.uid, l.inode});
  return out;
}

std::optional<uid_t> ListenerOwner(const std::string& ip, std::uint16_t port) {
  TcpEnd target;
  target.port = port;
  if (::inet_pton(AF_INET, ip.c_str(), &target.addr[0]) == 1)
    target.family = AF_INET;
  else if (::inet_pton(AF_INET6, ip.c_str(), target.addr) == 1)
    target.family = AF_INET6;
  else
    return std::nullopt;

  std::optional<uid_t> mine, foreign;
  for (const int family : {AF_INET, AF_INET6}) {
    // An IPv4 socket can't take an IPv6 connection, but an IPv6 socket may take an IPv4 one, so an
    // IPv4 target is looked up in both families.
    if (target.family == AF_INET6 && family == AF_INET) continue;
    for (const auto& l : Listening(family, port)) {
      if (!Covers(l, target)) continue;
      if (l.uid == ::geteuid())
        mine = l.uid;
      else if (!foreign)
        foreign = l.uid;
    }
  }
  // If listeners of uid 1000, our own, and uid 1001 both cover the target, the answer is 1001. Our
  // own uid comes back only when every listener that covers the target is ours.
  return foreign ? foreign : mine;
}

std::optional<uid_t> PeerOwner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  TcpEnd local, peer;
  // The search below uses one family for both ends, so ends that differ even after the mapped form
  // is reduced to IPv4 can't be looked up.
  if (!ReadEnd(ours, local) || !ReadEnd(theirs, peer) || local.family != peer.family) return std::nullopt;
  // The peer's own socket: its end is the peer's address, its other end ours.
  const auto found = kernel::TcpSockets({.family = peer.family, .exact = std::pair{peer, local}});
  // A socket no process holds any more is listed as root's.
  if (found.empty() || found.front().inode == 0) return std::nullopt;
  return found.front().uid;
}

}  // namespace host
