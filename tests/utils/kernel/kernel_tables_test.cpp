/*
 * Compares what the socket and process tables report with what system calls say about this
 * process, its own sockets and a forked child. The tables are those of the live system, so rows
 * are picked by port, inode or pid, and other entries don't matter. Connected supplies the
 * sockets, and Inode and WithInode lead from a descriptor to its row. Tests that need sock_diag
 * skip where it can't be asked.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "utils/kernel/process_table.h"
#include "utils/kernel/socket_table.h"

namespace kernel {
namespace {

unsigned long Inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TcpEnd LoopbackEnd(std::uint16_t port) {
  TcpEnd e;
  e.family = AF_INET;
  // The address is kept in network byte order but the port in host order, as LocalPort returns it.
  e.addr[0] = htonl(INADDR_LOOPBACK);
  e.port = port;
  return e;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listener on a port of the system's choosing and one connection to it,
// both ends of which this process holds.
struct Connected {
  Connected() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 so that bind lets the system choose one. The getsockname call after it
    // stores the choice in a, which connect and port depend on.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen backlog, so connect returns before
    // accept4 is called and one thread can do both.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    port = ntohs(a.sin_port);
  }
  ~Connected() {
    for (int fd : {listener, client, server}) ::close(fd);
  }
  int listener = -1, client = -1, server = -1;
  std::uint16_t port = 0;
};

std::optional<TcpSocket> WithInode(const std::vector<TcpSocket>& all, unsigned long inode) {
  auto it = std::find_if(all.begin(), all.end(), [&](const TcpSocket& s) { return s.inode == inode; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

// Both readers of the socket table tell the same: each socket's state,
// owner and inode, found by port or by the exact pair of ends.
TEST(SocketTable, SockDiagAndTheTextTableAgree) {
  Connected c;
  ASSERT_GT(c.server, 0);
  // The listener and the accepted end share this local port, so the filter must return both.
  const auto diag = DiagTcpSockets({.family = AF_INET, .local_port = c.port});
  if (!diag) GTEST_SKIP() << "no sock_diag here";
  const auto text = ProcNetTcp(AF_INET);
  struct Case {
    const char* what;
    int fd;
    TcpState state;
  } cases[] = {{"the listener", c.listener, TcpState::kListen}, {"the accepted end", c.server, TcpState::kEstablished}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& table : {*diag, text}) {
      const auto found = WithInode(table, Inode(k.fd));
      ASSERT_TRUE(found);
      EXPECT_EQ(found->state, k.state);
      EXPECT_EQ(found->uid, ::geteuid());
      EXPECT_EQ(found->local.port, c.port);
    }
  }
  EXPECT_FALSE(WithInode(*diag, Inode(c.client))) << "the client's own port is another";

  // The pair is given from the client's side, local end first. The accepted socket has the same
  // ends the other way round and must not match, which leaves one row.
  const auto client =
      TcpSockets({.family = AF_INET, .exact = std::pair{LoopbackEnd(LocalPort(c.client)), LoopbackEnd(c.port)}});
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(client.front().inode, Inode(c.client));

  // The accepted end has the same local port, so only the state filter narrows this down to the
  // listener.
  const auto listening = TcpSockets({.family = AF_INET, .states = StateBit(TcpState::kListen), .local_port = c.port});
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening.front().inode, Inode(c.listener));
}

// The kernel answers "no such socket", which is not "can't ask".
TEST(SocketTable, AnExactPairNobodyHoldsIsNoSocket) {
  const auto found = DiagTcpSockets({.family = AF_INET, .exact = std::pair{LoopbackEnd(1), LoopbackEnd(1)}});
  if (!found) GTEST_SKIP() << "no sock_diag here";
  EXPECT_TRUE(found->empty());
}

// The process list: ourselves as the kernel knows us, a child under us,
// and the process that holds a socket.
TEST(ProcessTable, ListsProcessesAndFindsASocketsHolder) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The list is taken while the child is paused and sure to be alive. The child is killed and
  // reaped before the first check of the entries, since a failed ASSERT returns at once and would
  // leave it running.
  const auto all = Processes();
  auto entry = [&](pid_t pid) {
    auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
    return it == all.end() ? std::optional<ProcessEntry>() : *it;
  };
  const auto self = entry(::getpid());
  const auto kid = entry(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_EQ(self->uid, ::geteuid());
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->ppid, ::getpid());
  EXPECT_EQ(ProcessOwner(::getpid()), ::geteuid());

  // Opened only after the child is gone: a child forked later would inherit the descriptors and be
  // a second holder.
  Connected c;
  EXPECT_EQ(SocketHolder(Inode(c.listener)), ::getpid());
  // No socket has inode 0, so there is no holder to find.
  EXPECT_FALSE(SocketHolder(0));
}

}  // namespace
}  // namespace kernel
