// A full disk fails every write alike: one line about it a while, not one
// per file or row that could not be written.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace utils {

// ENOSPC anywhere along the error's chain.
bool IsDiskFull(const Error& e);

// For a full disk: logs `what` with the error the first time, then at
// most once a minute for the whole program with how many writes were lost
// since, and returns true. Any other error returns false for the caller to
// log as before.
bool TellDiskFull(std::string_view what, const Error& e);

// Why a run whose start could not be stored is refused: a full disk reads
// "disk full: the run can't be recorded", any other error as it is.
Error RunNotRecorded(const Error& cause);

}  // namespace utils
