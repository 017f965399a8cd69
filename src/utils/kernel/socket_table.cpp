/*
 * Lists TCP sockets by asking the kernel over netlink, and by parsing the /proc text when that
 * yields nullopt. Both ways fill the same structure, addresses in network order and ports in host
 * order, so one filter can serve both. An empty list counts as an answer and does not lead to the
 * text. The netlink socket and its sequence counter live on from question to question within a
 * thread, and the counter tells a late reply from a current one.
 */
#include "utils/kernel/socket_table.h"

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

namespace kernel {

namespace {

// The family is not compared, so callers choose it by the table they read. All four address words
// count, so an IPv4 end must keep its last three at zero to match.
bool SameEnd(const TcpEnd& a, const TcpEnd& b) {
  return a.port == b.port && std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

// An IPv4 end as an IPv6 socket that took it lists it.
TcpEnd Mapped(const TcpEnd& e) { return TcpEnd{AF_INET6, {0, 0, htonl(0xffff), e.addr[0]}, e.port}; }

// An exact query ignores the states and the local port. Otherwise the states are a mask: kListen
// is 10, so its bit is 1 << 10 = 1024, and local port 0 matches every port.
bool Picks(const TcpQuery& q, const TcpSocket& s) {
  if (q.exact) return SameEnd(s.local, q.exact->first) && SameEnd(s.remote, q.exact->second);
  return (q.states & StateBit(s.state)) != 0 && (q.local_port == 0 || s.local.port == q.local_port);
}

TcpSocket FromDiag(const nlmsghdr* h) {
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  TcpSocket s;
  s.local.family = s.remote.family = m->idiag_family;
  std::memcpy(s.local.addr, m->id.idiag_src, sizeof s.local.addr);
  std::memcpy(s.remote.addr, m->id.idiag_dst, sizeof s.remote.addr);
  s.local.port = ntohs(m->id.idiag_sport);
  s.remote.port = ntohs(m->id.idiag_dport);
  s.state = static_cast<TcpState>(m->idiag_state);
  s.uid = static_cast<uid_t>(m->idiag_uid);
  s.inode = m->idiag_inode;
  // The bytes left for attributes after the fixed part, which RTA_NEXT counts down. The caller has
  // checked that the message holds the fixed part, so this cannot start negative.
  int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
       RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
      s.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
  return s;
}

// A thread's netlink socket: the accepting threads ask once per
// connection, which must not cost a socket each time.
class DiagChannel {
 public:
  DiagChannel() = default;
  ~DiagChannel() { Reset(); }
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;

  std::optional<std::vector<TcpSocket>> Ask(const TcpQuery& q) {
    if (!Ready()) return std::nullopt;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up a single socket and sends one message; with it, a
    // series that NLMSG_DONE ends.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (q.exact ? 0 : NLM_F_DUMP);
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = static_cast<std::uint8_t>(q.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = q.exact ? kAllStates : q.states;
    if (q.exact) {
      const auto& [self, other] = *q.exact;
      msg.req.id.idiag_sport = htons(self.port);
      msg.req.id.idiag_dport = htons(other.port);
      std::memcpy(msg.req.id.idiag_src, self.addr, sizeof self.addr);
      std::memcpy(msg.req.id.idiag_dst, other.addr, sizeof other.addr);
    } else {
      msg.req.id.idiag_sport = htons(q.local_port);
    }
    // Tells the kernel not to compare cookies; zeros would be taken for a real cookie and an exact
    // lookup would fail.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof msg)) {
      Reset();
      return std::nullopt;
    }
    std::vector<TcpSocket> found;
    alignas(nlmsghdr) char buf[16384];
    // A dump may span several datagrams, each holding several messages, so reading goes on until a
    // message ends the answer.
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // What is left of the answer must not reach the next question.
        Reset();
        return std::nullopt;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;  // an earlier question's
        if (h->nlmsg_type == NLMSG_DONE) return found;
        if (h->nlmsg_type == NLMSG_ERROR) {
          // ENOENT: no such socket; anything else: no sock_diag here.
          const bool gone = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                            static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
          // An empty list here says the socket does not exist, which spares the caller the text
          // tables; nullopt sends it there.
          if (q.exact && gone) return found;
          return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        TcpSocket s = FromDiag(h);
        // Older kernels dump every port.
        if (q.exact || Picks(q, s)) found.push_back(s);
        // No NLMSG_DONE follows a single lookup, so reading on would wait out the receive timeout
        // and turn a good answer into nullopt.
        if (q.exact) return found;
      }
    }
  }

 private:
  bool Ready() {
    // A forked copy's socket may have been closed under it: it opens its own.
    if (fd_ >= 0 && owner_ != ::getpid()) fd_ = -1;
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // fd_ stays negative, so the next question tries to open a socket again.
    if (fd_ < 0) return false;
    owner_ = ::getpid();
    // The kernel answers at once; an answer that never ends must not hold
    // its caller.
    const timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
  }
  void Reset() {
    // In a forked copy the number may by now belong to another descriptor, so only the process
    // that opened the socket closes it.
    if (fd_ >= 0 && owner_ == ::getpid()) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  pid_t owner_ = 0;
  std::uint32_t seq_ = 0;
};

bool ReadProcEnd(const char* text, int family, TcpEnd& out) {
  unsigned port = 0;
  out.family = family;
  const bool read = family == AF_INET6 ? std::sscanf(text, "%8X%8X%8X%8X:%X", &out.addr[0], &out.addr[1], &out.addr[2],
                                                     &out.addr[3], &port) == 5
                                       : std::sscanf(text, "%8X:%X", &out.addr[0], &port) == 2;
  out.port = static_cast<std::uint16_t>(port);
  return read && port <= 0xffff;
}

}  // namespace

std::optional<std::vector<TcpSocket>> DiagTcpSockets(const TcpQuery& query) {
  // Being per thread, the channel needs no lock, and its destructor closes the socket when the
  // thread ends.
  thread_local DiagChannel channel;
  return channel.Ask(query);
}

std::vector<TcpSocket> ProcNetTcp(int family) {
  std::vector<TcpSocket> out;
  // A file that can't be opened makes both getline calls fail, so the result is an empty list.
  std::ifstream in(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // Room for the 63 characters the scan allows plus the terminator; an IPv6 end takes 32 + 1 + 4
    // = 37.
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %u %*s %lu", local, remote, &state, &uid, &inode) != 5)
      continue;
    TcpSocket s;
    if (!ReadProcEnd(local, family, s.local) || !ReadProcEnd(remote, family, s.remote)) continue;
    s.state = static_cast<TcpState>(state);
    s.uid = static_cast<uid_t>(uid);
    s.inode = inode;
    out.push_back(s);
  }
  return out;
}

std::vector<TcpSocket> TcpSockets(const TcpQuery& query) {
  if (auto asked = DiagTcpSockets(query)) return std::move(*asked);
  std::vector<TcpSocket> out;
  for (const TcpSocket& s : ProcNetTcp(query.family))
    if (Picks(query, s)) out.push_back(s);
  if (query.exact && query.family == AF_INET) {
    TcpQuery mapped = query;
    mapped.exact = {Mapped(query.exact->first), Mapped(query.exact->second)};
    for (const TcpSocket& s : ProcNetTcp(AF_INET6))
      if (Picks(mapped, s)) out.push_back(s);
  }
  return out;
}

}  // namespace kernel
