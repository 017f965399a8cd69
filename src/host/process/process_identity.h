// Telling whether a process id runs this same program, so that recovering
// from an unhealthy earlier instance never ends someone else's processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "utils/error.h"

namespace host {

// The program image of `pid` (/proc/<pid>/exe). A process that no longer
// exists (or is a zombie) gives an error of kind NotExist. An image that
// was replaced on disk since the process started still reads as its path.
utils::Result<std::string> ProcessExecutablePath(pid_t pid);

// Both paths name the same file once symbolic links are resolved, made
// absolute and cleaned. File names are case-sensitive here.
bool SameExecutablePath(const std::string& a, const std::string& b);

utils::Result<bool> ProcessMatchesExecutable(pid_t pid, const std::string& executable_path);

}  // namespace host
