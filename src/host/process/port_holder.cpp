#include "host/process/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "host/process/process_identity.h"
#include "host/process/startup_failure.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace host {

namespace {

constexpr unsigned kListenState = 0x0A;

struct PortListener {
  uid_t uid = 0;
  unsigned long inode = 0;
};

// The kernel's socket tables list each listening socket with its owner.
std::optional<PortListener> FindListener(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      char local[64];
      unsigned st = 0, uid = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line.c_str(), " %*s %63s %*s %x %*s %*s %*s %u %*s %lu", local, &st, &uid, &inode) != 4) continue;
      const std::string text(local);
      const auto colon = text.rfind(':');
      if (st != kListenState || colon == std::string::npos) continue;
      if (std::strtoul(text.c_str() + colon + 1, nullptr, 16) != port) continue;
      return PortListener{static_cast<uid_t>(uid), inode};
    }
  }
  return std::nullopt;
}

// The process holding the socket, among those whose descriptors this user
// may read.
std::optional<pid_t> SocketProcess(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds)) {
      char target[128];
      const std::string link = fd_dir + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::string ProcessName(pid_t pid) {
  if (auto exe = ProcessExecutablePath(pid)) return utils::LastPathElement(*exe);
  auto comm = utils::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm && !comm->empty() ? *comm : "a program";
}

}  // namespace

std::string DescribePortHolder(std::uint16_t port) {
  const auto listener = FindListener(port);
  if (!listener) return "";
  if (listener->uid != ::getuid())
    return utils::Format("port %d is held by another user (uid %d)", port, listener->uid);
  if (const auto pid = SocketProcess(listener->inode))
    return utils::Format("port %d is held by %s (pid %d)", port, ProcessName(*pid), *pid);
  return utils::Format("port %d is held by another program of this user", port);
}

utils::Error WithPortHolders(const utils::Error& err) {
  if (!IsFixedPortConflict(err)) return err;
  const std::string text = err.What();
  std::string holders;
  for (std::uint16_t port : kFixedPorts) {
    if (text.find(utils::Format("listen on :%d", port)) == std::string::npos) continue;
    const std::string holder = DescribePortHolder(port);
    if (holder.empty()) continue;
    holders += (holders.empty() ? "" : "; ") + holder;
  }
  if (holders.empty()) return err;
  return utils::Error::WithCause(text + " (" + holders + ")", err);
}

}  // namespace host
