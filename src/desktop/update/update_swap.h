// Replacing the running executable with a new build. The program cannot
// overwrite itself while it runs, so a small sh script, started in a
// session of its own so it outlives us, waits for the program to end,
// keeps the old executable as "<name>.old", moves the new one in (putting
// the old one back when that fails) and starts the result. Paths reach the
// script as arguments, never as script text.
#pragma once

#include <filesystem>

#include "utils/cmdutil/command.h"
#include "utils/error.h"

namespace desktop {

// The script; $1 the ".old" path, $2 the executable, $3 the new file.
extern const char* const kSwapScript;

// The command that runs the script for these paths (for tests to inspect).
cmdutil::Command SwapCommand(const std::filesystem::path& new_file, const std::filesystem::path& executable);

// Starts the script and does not wait for it. "failed to start update
// script: ..." when it cannot be started.
utils::Result<int> StartSwap(const std::filesystem::path& new_file, const std::filesystem::path& executable);

}  // namespace desktop
