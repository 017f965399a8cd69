// Starting Chrome for a browser profile: finding the executable, building
// the exact argument list and starting it detached, with its output handed
// to two writers. The browser service launches profiles through it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace browser {

// Receives Chrome's output in the chunks it arrives in; runs on a reader
// thread that may outlive the caller of Launch.
using OutputWriter = std::function<void(std::string_view chunk)>;

// The browser names looked for on the search path, in order.
const std::vector<std::string>& ChromeCandidates();

// The first candidate that is an executable file in a folder of
// `search_path` (colon-separated like PATH; empty means $PATH).
utils::Result<std::string> FindChromePath(std::string_view search_path = {});

struct LaunchParams {
  std::string exe_path;       // empty: FindChromePath(search_path)
  std::string user_data_dir;  // empty: Chrome's own default profile
  std::vector<std::string> extension_dirs;
  bool headless = false;
  bool no_sandbox = false;     // Chromium refuses to run as root without it
  OutputWriter stdout_writer;  // null: the output is dropped
  OutputWriter stderr_writer;
  std::string url;  // empty: none, or the extensions page for a new profile
  std::string search_path;
};

// The arguments after the program name. `new_profile` says the user-data
// folder did not exist yet. A start URL always comes last, behind "--",
// so it can never be read as a switch.
std::vector<std::string> BuildArgs(const LaunchParams& params, bool new_profile);

struct Launched {
  pid_t pid = -1;
  std::string exe_path;
  std::vector<std::string> args;
};

// Starts Chrome in a session of its own, not waited for: it outlives any
// call and is reaped on a background thread when it ends.
utils::Result<Launched> Launch(const LaunchParams& params);

}  // namespace browser
