// Points the process-wide line logger (utils/log.h) at app.log in the
// configuration folder, rotated at 10 MiB, and at standard output when the
// process has one and is not quiet (console.h).
#pragma once

#include <filesystem>
#include <string_view>

namespace host {

// An empty folder changes nothing. When app.log can't be opened the failure
// is logged and lines keep going to standard error.
void SetupLogging(const std::filesystem::path& config_dir);

// Writes the whole line to standard output, retrying short writes; a
// closed output drops it.
void WriteStdout(std::string_view line);

}  // namespace host
