// The kernel's table of TCP sockets, read in one place: through sock_diag
// where the kernel answers it, else from the text of /proc/net/tcp and
// tcp6. Who owns a connection's other end, who listens on a port and what
// blocks a port are all answered from here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kernel {

// The kernel's numbering of TCP states.
enum class TcpState : int {
  kEstablished = 1,
  kSynSent,
  kSynRecv,
  kFinWait1,
  kFinWait2,
  kTimeWait,
  kClose,
  kCloseWait,
  kLastAck,
  kListen,
  kClosing,
};

constexpr unsigned StateBit(TcpState s) { return 1u << static_cast<int>(s); }
inline constexpr unsigned kAllStates = ~0u;

// One end of a socket as the table keys it.
struct TcpEnd {
  int family = 0;              // AF_INET or AF_INET6
  std::uint32_t addr[4] = {};  // network order; an IPv4 address in addr[0]
  std::uint16_t port = 0;      // host order
};

struct TcpSocket {
  TcpEnd local;
  TcpEnd remote;
  TcpState state = TcpState::kClose;
  // The kernel gives sockets no process holds any more (time-wait ones
  // among them) uid 0 and inode 0.
  uid_t uid = 0;
  unsigned long inode = 0;
  bool v6only = false;  // known through sock_diag only; false otherwise
};

// Which sockets to list: those of one family in the given states, on one
// local port when `local_port` is set. With `exact`, only the one socket
// whose own end is exact->first and whose peer is exact->second, asked
// without a pass over the table.
struct TcpQuery {
  int family = 0;
  unsigned states = kAllStates;
  std::uint16_t local_port = 0;
  std::optional<std::pair<TcpEnd, TcpEnd>> exact{};
};

// sock_diag's answer; nullopt when the kernel can't be asked here. Each
// thread keeps one netlink socket for its questions.
std::optional<std::vector<TcpSocket>> DiagTcpSockets(const TcpQuery& query);

// Every entry of /proc/net/tcp (AF_INET) or tcp6 (AF_INET6).
std::vector<TcpSocket> ProcNetTcp(int family);

// sock_diag's answer, else the entries of the text table the query picks.
// Asked for an exact IPv4 pair, the text's IPv6 table is read as well: an
// IPv6 socket that took an IPv4 connection is listed there by its mapped
// address.
std::vector<TcpSocket> TcpSockets(const TcpQuery& query);

}  // namespace kernel
