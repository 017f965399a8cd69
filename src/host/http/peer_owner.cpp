#include "host/http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace host {

namespace {

// One end of a connection, as the socket table keys it.
struct End {
  int family = 0;              // AF_INET or AF_INET6
  std::uint32_t addr[4] = {};  // network order; an IPv4 address in addr[0]
  std::uint16_t port = 0;      // host order
};

bool ReadEnd(const sockaddr_storage& ss, End& out) {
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

struct Owner {
  uid_t uid = 0;
  unsigned inode = 0;  // 0: no process holds the socket any more
};

// A netlink socket per thread: the accepting threads each keep theirs.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;

  enum class Answer { kFound, kGone, kNoAnswer };
  // The owner of the socket whose own end is `self` and whose peer is
  // `other`, into `out`; kNoAnswer when the kernel can't be asked here.
  Answer Find(const End& self, const End& other, Owner& out) {
    if (fd_ < 0) return Answer::kNoAnswer;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = static_cast<std::uint8_t>(self.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(self.port);
    msg.req.id.idiag_dport = htons(other.port);
    std::memcpy(msg.req.id.idiag_src, self.addr, sizeof self.addr);
    std::memcpy(msg.req.id.idiag_dst, other.addr, sizeof other.addr);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg))
      return Answer::kNoAnswer;
    // The kernel answers within the send, so the reply is already queued.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return Answer::kNoAnswer;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;  // a reply to an earlier question that gave up
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // ENOENT: the socket is gone; anything else: no sock_diag here.
          const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
          if (error == -ENOENT) return Answer::kGone;
          return Answer::kNoAnswer;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return Answer::kNoAnswer;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        out = Owner{static_cast<uid_t>(m->idiag_uid), m->idiag_inode};
        return Answer::kFound;
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

// The address as the socket table's text shows it: the 32-bit words in
// this machine's order, then the port.
std::string ProcText(const End& e) {
  char out[64];
  if (e.family == AF_INET) {
    std::snprintf(out, sizeof out, "%08X:%04X", e.addr[0], e.port);
  } else {
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", e.addr[0], e.addr[1], e.addr[2], e.addr[3], e.port);
  }
  return out;
}

std::optional<Owner> FindInProc(const End& self, const End& other) {
  const std::string local = ProcText(self), remote = ProcText(other);
  for (const bool v6 : {false, true}) {
    // An IPv4 peer may be an IPv6 socket, which tcp6 lists by its mapped
    // address.
    std::string want_local = local, want_remote = remote;
    if (self.family == AF_INET6 && !v6) continue;
    if (self.family == AF_INET && v6) {
      End s6{AF_INET6, {0, 0, htonl(0xffff), self.addr[0]}, self.port};
      End o6{AF_INET6, {0, 0, htonl(0xffff), other.addr[0]}, other.port};
      want_local = ProcText(s6);
      want_remote = ProcText(o6);
    }
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      char l[64], r[64];
      unsigned st = 0, uid = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u %*s %lu", l, r, &st, &uid, &inode) != 5) continue;
      if (want_local == l && want_remote == r) return Owner{static_cast<uid_t>(uid), static_cast<unsigned>(inode)};
    }
  }
  return std::nullopt;
}

// A listening socket as the socket table shows it.
struct Listening {
  End at;
  uid_t uid = 0;
  unsigned long inode = 0;
  bool v6only = false;  // unknown counts as dual-stack
};

// Every TCP socket of `family` listening on `port`; nullopt when the
// kernel can't be asked here.
std::optional<std::vector<Listening>> DumpListeners(int family, std::uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel answers at once; a reply that never ends must not hold a
  // launch forever.
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
  msg.req.id.idiag_sport = htons(port);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::vector<Listening>> out;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    std::vector<Listening> found;
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          out = std::move(found);
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) != port) continue;  // older kernels dump every port
        Listening l;
        l.at.family = m->idiag_family;
        std::memcpy(l.at.addr, m->id.idiag_src, sizeof l.at.addr);
        l.at.port = port;
        l.uid = static_cast<uid_t>(m->idiag_uid);
        l.inode = m->idiag_inode;
        int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (auto* a =
                 reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
             RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
          if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
            l.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        found.push_back(l);
      }
    }
  }
  ::close(fd);
  return out;
}

// The same from the socket table's text, where the kernel can't be asked.
std::vector<Listening> ReadListeners(int family, std::uint16_t port) {
  std::vector<Listening> out;
  std::ifstream in(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    char l[64];
    unsigned st = 0, uid = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %63s %*s %x %*s %*s %*s %u %*s %lu", l, &st, &uid, &inode) != 4 || st != 0x0A)
      continue;
    Listening found;
    found.at.family = family;
    unsigned p = 0;
    const bool read = family == AF_INET6 ? std::sscanf(l, "%8X%8X%8X%8X:%X", &found.at.addr[0], &found.at.addr[1],
                                                       &found.at.addr[2], &found.at.addr[3], &p) == 5
                                         : std::sscanf(l, "%8X:%X", &found.at.addr[0], &p) == 2;
    if (!read || p != port) continue;
    found.at.port = port;
    found.uid = uid;
    found.inode = inode;
    out.push_back(found);
  }
  return out;
}

// Whether a socket listening at `at` takes connections to `target`.
bool Covers(const Listening& l, const End& target) {
  static const std::uint32_t kMappedPrefix[3] = {0, 0, htonl(0xffff)};
  const End& a = l.at;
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

std::vector<Listening> AllListeners(int family, std::uint16_t port) {
  auto listeners = DumpListeners(family, port);
  return listeners ? std::move(*listeners) : ReadListeners(family, port);
}

}  // namespace

std::vector<PortListener> ListenersOn(std::uint16_t port) {
  std::vector<PortListener> out;
  for (const int family : {AF_INET, AF_INET6})
    for (const Listening& l : AllListeners(family, port)) out.push_back({l.uid, l.inode});
  return out;
}

std::optional<uid_t> ListenerOwner(const std::string& ip, std::uint16_t port) {
  End target;
  target.port = port;
  if (::inet_pton(AF_INET, ip.c_str(), &target.addr[0]) == 1)
    target.family = AF_INET;
  else if (::inet_pton(AF_INET6, ip.c_str(), target.addr) == 1)
    target.family = AF_INET6;
  else
    return std::nullopt;

  std::optional<uid_t> mine, foreign;
  for (const int family : {AF_INET, AF_INET6}) {
    if (target.family == AF_INET6 && family == AF_INET) continue;
    for (const Listening& l : AllListeners(family, port)) {
      if (!Covers(l, target)) continue;
      if (l.uid == ::geteuid())
        mine = l.uid;
      else if (!foreign)
        foreign = l.uid;
    }
  }
  return foreign ? foreign : mine;
}

std::optional<uid_t> PeerOwner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  End local, peer;
  if (!ReadEnd(ours, local) || !ReadEnd(theirs, peer) || local.family != peer.family) return std::nullopt;

  thread_local DiagSocket diag;
  // The table's text is read only where the kernel can't be asked: it
  // costs a pass over every socket, which a caller must not make us pay
  // per connection.
  Owner found;
  std::optional<Owner> owner;
  switch (diag.Find(peer, local, found)) {
    case DiagSocket::Answer::kFound:
      owner = found;
      break;
    case DiagSocket::Answer::kGone:
      break;
    case DiagSocket::Answer::kNoAnswer:
      owner = FindInProc(peer, local);
      break;
  }
  // A socket no process holds any more is listed as root's.
  if (!owner || owner->inode == 0) return std::nullopt;
  return owner->uid;
}

}  // namespace host
