/*
 * Looks a port up in the kernel's socket tables and puts what holds it into a sentence for error
 * messages. WithPortHolders takes the port from the error, and FindPortBlocker tries a listener
 * first, then another bound socket, then connections in TIME-WAIT. DescribeOwner words the first
 * two from the socket's uid and inode. The tables are read anew on each call, so the holder may
 * have changed since the bind failed.
 */
#include "host/process/port_holder.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/http/peer_owner.h"
#include "host/process/process_identity.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/kernel/process_table.h"
#include "utils/kernel/socket_table.h"

namespace host {

namespace {

// Prefers the file name of the program image, since the kernel cuts comm to 15 characters. comm
// serves when the image link can't be read, and general words when both fail.
std::string ProcessName(pid_t pid) {
  if (auto exe = ProcessExecutablePath(pid)) return utils::LastPathElement(*exe);
  auto comm = utils::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm && !comm->empty() ? *comm : "a program";
}

// The socket's owner in words. The socket's uid is the effective user of
// the process that made it, so ours is compared by geteuid.
std::string DescribeOwner(std::uint16_t port, uid_t uid, unsigned long inode) {
  // A socket of another account is described by its uid alone, without a search for its process.
  if (uid != ::geteuid()) return PortHeldByAnotherUser(port, uid);
  if (const auto pid = kernel::SocketHolder(inode))
    return utils::Format("port %d is held by %s (pid %d)", port, ProcessName(*pid), *pid);
  return utils::Format("port %d is held by another program of this user", port);
}

}  // namespace

std::string PortHeldByAnotherUser(std::uint16_t port, std::optional<uid_t> uid) {
  if (!uid) return utils::Format("port %d is held by another user (uid unknown)", port);
  return utils::Format("port %d is held by another user (uid %d)", port, *uid);
}

std::string DescribePortHolder(std::uint16_t port) {
  const auto listeners = ListenersOn(port);
  if (listeners.empty()) return "";
  // Several sockets can listen on one port, for instance one per address family; only the first is
  // named.
  return DescribeOwner(port, listeners.front().uid, listeners.front().inode);
}

PortBlocker FindPortBlocker(std::uint16_t port) {
  PortBlocker out;
  // A listener settles the answer, and time_wait then stays 0 because the other sockets aren't
  // counted.
  if (std::string holder = DescribePortHolder(port); !holder.empty()) {
    out.kind = PortBlocker::Kind::kListener;
    out.sentence = std::move(holder);
    return out;
  }
  std::optional<kernel::TcpSocket> held;
  for (const int family : {AF_INET, AF_INET6}) {
    for (const auto& s : kernel::TcpSockets({.family = family, .local_port = port})) {
      // Sockets with inode 0 have no open file and so no process to name. They are passed over
      // unless they are in TIME-WAIT, which is counted.
      if (s.state == kernel::TcpState::kTimeWait)
        ++out.time_wait;
      else if (s.inode != 0 && !held)
        held = s;
    }
  }
  // A live socket outranks TIME-WAIT: one open connection beside three closed ones gives kSocket,
  // with time_wait still 3.
  if (held) {
    out.kind = PortBlocker::Kind::kSocket;
    out.sentence = DescribeOwner(port, held->uid, held->inode);
  } else if (out.time_wait > 0) {
    out.kind = PortBlocker::Kind::kTimeWait;
    out.sentence = utils::Format(
        "port %d is blocked by %d connection%s that another program closed without letting the port be reused; the "
        "system releases them within a minute",
        port, out.time_wait, out.time_wait == 1 ? "" : "s");
  }
  return out;
}

utils::Error WithPortHolders(const utils::Error& err) {
  const std::uint16_t port = err.ListenPort();
  if (port == 0) return err;
  std::string sentence = FindPortBlocker(port).sentence;
  // Only "address in use" proves that something holds the port when the tables show nothing. Any
  // other error is returned unchanged.
  if (sentence.empty() && err.Errno() == EADDRINUSE)
    sentence = utils::Format("port %d is bound by a socket that doesn't listen, which the system doesn't name", port);
  if (sentence.empty()) return err;
  // The old text stays in front, so the search in IsFixedPortConflict still finds its words.
  return utils::Error::WithCause(err.What() + " (" + sentence + ")", err);
}

}  // namespace host
