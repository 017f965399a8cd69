/*
 * Answers questions about processes by reading /proc anew on each call, so it keeps no state and
 * needs no order of calls. The listing and the socket search share one walk over the numeric
 * entries, which a callback ends by returning false. A process may end between two reads, so a
 * failed read skips that process and the walk goes on.
 */
#include "utils/kernel/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "utils/fs.h"

namespace kernel {

namespace {

// Calls `each` with every process id /proc lists, and the entry's name,
// until it answers false.
void ForEachPid(const std::function<bool(pid_t, const char*)>& each) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // "self" parses to 0 and "12x" stops at the x, so both are skipped.
    if (pid <= 0 || *end != '\0') continue;
    if (!each(static_cast<pid_t>(pid), e->d_name)) break;
  }
  ::closedir(proc);
}

}  // namespace

std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> out;
  ForEachPid([&out](pid_t pid, const char* name) {
    auto stat = utils::ReadFile(std::string("/proc/") + name + "/stat");
    if (!stat) return true;
    // "pid (comm) state ppid pgrp session ..."; comm may hold blanks and
    // parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return true;
    char state;
    int ppid, pgid, sid;
    // Scanning starts past the last ')': "7 (a) b) S 1 7 7" gives S, 1, 7 and 7. The state is read
    // only to step over it.
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgid, &sid) != 4) return true;
    const auto uid = ProcessOwner(pid);
    if (!uid) return true;
    out.push_back({pid, ppid, pgid, sid, *uid});
    return true;
  });
  return out;
}

std::optional<uid_t> ProcessOwner(pid_t pid) {
  struct stat st {};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<pid_t> SocketHolder(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::optional<pid_t> found;
  ForEachPid([&](pid_t pid, const char* name) {
    const std::string fd_dir = std::string("/proc/") + name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) return true;
    while (const dirent* f = ::readdir(fds)) {
      char target[128];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      // readlinkat adds no terminator, so n bounds the text; "." and ".." are not links and fail
      // with -1.
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
    // False once found, which ends the outer walk too; the break above left only the inner loop,
    // so the directory was still closed.
    return !found;
  });
  return found;
}

}  // namespace kernel
