#include "host/process/port_holder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "host/http/peer_owner.h"
#include "host/process/process_identity.h"
#include "host/process/startup_failure.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace host {

namespace {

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
  const auto listeners = ListenersOn(port);
  if (listeners.empty()) return "";
  const PortListener* listener = &listeners.front();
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
