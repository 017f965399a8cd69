// The kernel's process list as /proc shows it, read in one place: the
// supervisor and the agent runners end process trees from it, the browser
// service finds Chrome in it, the terminal ends a shell's session, and a
// refused start names the program holding a port.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace kernel {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  uid_t uid = 0;  // the effective user, as /proc/<pid> is owned
};

// Every process /proc lists now; processes that end while it is read are
// left out.
std::vector<ProcessEntry> Processes();

// The owner of `pid` (its effective user); nullopt when it is gone.
std::optional<uid_t> ProcessOwner(pid_t pid);

// The process holding the socket whose inode is `inode`, among those whose
// descriptors this user may read (all of them for root).
std::optional<pid_t> SocketHolder(unsigned long inode);

}  // namespace kernel
