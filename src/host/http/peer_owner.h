// Who is at the other end of a loopback TCP connection. The kernel's
// socket table names the OS user who owns the peer's socket, so a local
// server can tell the user who runs the program from every other account
// on the machine before it reads a byte.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The uid owning the other end of the connected TCP socket `fd`, when that
// end is a live socket in this network namespace; nullopt when it can't be
// found (a closed or orphaned peer, a remote peer, no socket table). Asks
// the kernel's sock_diag interface, else reads /proc/net/tcp and tcp6.
std::optional<uid_t> PeerOwner(int fd);

// Who would take a connection to the loopback address `ip` ("127.0.0.1"
// or "::1") on `port`: the owner of the socket listening there, or on a
// wildcard address that covers it; nullopt when nothing listens. Where
// several could, another user's comes first. A client asks this before it
// sends anything that only the user's own program may read.
std::optional<uid_t> ListenerOwner(const std::string& ip, std::uint16_t port);

// A socket listening on a port: its owner and its inode, which names it
// among a process's descriptors.
struct PortListener {
  uid_t uid = 0;
  unsigned long inode = 0;
};

// Every socket listening on `port` on any address, the IPv4 ones first.
std::vector<PortListener> ListenersOn(std::uint16_t port);

}  // namespace host
