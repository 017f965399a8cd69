// Ending a process together with everything it started, for the supervisor
// (its child, an unhealthy earlier instance) and the agent runners (a
// cancelled turn).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/error.h"

namespace cmdutil {

// Sends SIGKILL to `pid`, to every descendant found under it in /proc and,
// when `pid` leads its own process group, to that group, so members whose
// parent already died go too. The tree is stopped first so it cannot fork
// past the walk. A user's process found under `pid` (IsUserProcess) is left
// running, with everything it started. Refuses pid <= 1, ourselves and our
// own group. Returns once the signals are sent; failures read "taskkill
// failed: <cause>, output: <details>" and are logged.
utils::Result<void> KillProcessTree(pid_t pid);

// Whether `pid` was started as the user's (Owner::kUser) or by one that was.
bool IsUserProcess(pid_t pid);

// The processes whose parent is `pid` now.
std::vector<pid_t> ChildrenOf(pid_t pid);

// The NUL-separated entries of `pid`'s /proc file `name` ("cmdline",
// "environ"); a process that has ended, a zombie included, has none.
utils::Result<std::vector<std::string>> ProcStrings(pid_t pid, const char* name);

}  // namespace cmdutil
