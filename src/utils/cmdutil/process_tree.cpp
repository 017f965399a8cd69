#include "utils/cmdutil/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/kernel/process_table.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace cmdutil {

namespace {

utils::Result<void> Failed(pid_t pid, const utils::Error& cause, const std::string& output) {
  utils::Logf("[KillProcessTree] Failed for PID %d: %v, output: %s", pid, cause, output);
  return utils::Fail(utils::Errorf("taskkill failed: %w, output: %s", cause, output));
}

}  // namespace

utils::Result<void> KillProcessTree(pid_t pid) {
  const pid_t self = ::getpid();
  if (pid <= 1 || pid == self)
    return Failed(pid, utils::Error(utils::Format("refusing to end process %d", pid), utils::ErrorKind::kInvalid), "");
  const pid_t own_group = ::getpgrp();
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    int err = errno;
    return Failed(pid, utils::Error::FromErrno(utils::Format("kill %d", pid), err),
                  err == ESRCH ? utils::Format("process %d not found", pid) : "");
  }
  const bool leads_group = group == pid && group != own_group;

  // Freeze the tree while it is walked so nothing forks past us; a stopped
  // process still dies on SIGKILL.
  if (::kill(pid, SIGSTOP) != 0) {
    int err = errno;
    return Failed(pid, utils::Error::FromErrno(utils::Format("kill %d", pid), err),
                  err == ESRCH ? utils::Format("process %d not found", pid) : "");
  }
  std::set<pid_t> tree{pid};
  std::set<pid_t> spared;
  for (int round = 0; round < 8; ++round) {
    const auto table = kernel::Processes();
    bool grew = false;
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& e : table) {
        if (e.pid == self || e.pid <= 1 || tree.contains(e.pid) || spared.contains(e.pid)) continue;
        if (tree.contains(e.ppid) || (leads_group && e.pgid == group)) {
          if (IsUserProcess(e.pid)) {
            spared.insert(e.pid);
            continue;
          }
          tree.insert(e.pid);
          ::kill(e.pid, SIGSTOP);
          changed = grew = true;
        }
      }
    }
    if (!grew) break;
  }

  std::string output;
  int first_err = 0;
  for (pid_t p : tree) {
    if (::kill(p, SIGKILL) == 0 || errno == ESRCH) continue;
    if (first_err == 0) first_err = errno;
    if (!output.empty()) output += "; ";
    output += utils::Format("process %d: %s", p, utils::Error::FromErrno("", errno).What());
  }
  if (leads_group && ::kill(-group, SIGKILL) != 0 && errno != ESRCH && first_err == 0) {
    first_err = errno;
    output = utils::Format("process group %d: %s", group, utils::Error::FromErrno("", errno).What());
  }
  if (first_err != 0) return Failed(pid, utils::Error::FromErrno(utils::Format("kill %d", pid), first_err), output);
  return {};
}

bool IsUserProcess(pid_t pid) {
  auto env = ProcStrings(pid, "environ");
  return env && std::ranges::find(*env, std::string(kUserProcessEnvVar) + "=1") != env->end();
}

utils::Result<std::vector<std::string>> ProcStrings(pid_t pid, const char* name) {
  VELK_ASSIGN_OR_RETURN(std::string text, utils::ReadFile(utils::Format("/proc/%d/%s", pid, name)));
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : kernel::Processes())
    if (e.ppid == pid) out.push_back(e.pid);
  return out;
}

}  // namespace cmdutil
