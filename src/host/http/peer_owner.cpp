#include "host/http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace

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
