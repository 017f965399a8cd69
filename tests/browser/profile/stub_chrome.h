// A stand-in for Chrome: a shell script on a private search path that
// appends its arguments (one per line, then "--END--") to a file and
// prints a line on each output stream.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/fs.h"

namespace profiletest {

class StubChrome {
 public:
  // `name` is one of the names the launcher looks for.
  StubChrome(const std::filesystem::path& dir, const std::string& name = "chromium")
      : bin_(dir / "bin"), log_(dir / "argv.log") {
    std::filesystem::create_directories(bin_);
    exe_ = bin_ / name;
    std::ofstream(exe_) << "#!/bin/sh\n"
                           "{ printf '%s\\n' \"$@\"; echo --END--; } >> '" +
                               log_.string() +
                               "'\n"
                               "echo 'stub says hello'\n"
                               "echo 'VERBOSE1:chrome/updater noise' >&2\n";
    ::chmod(exe_.c_str(), 0755);
  }

  std::string SearchPath() const { return bin_.string(); }
  std::string Exe() const { return exe_.string(); }

  // The argument lists of the launches so far, in order.
  std::vector<std::vector<std::string>> Launches() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_);
    std::vector<std::string> cur;
    for (std::string line; std::getline(in, line);) {
      if (line == "--END--") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

  // Waits until `n` launches have written their arguments.
  std::vector<std::vector<std::string>> WaitLaunches(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto got = Launches();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = Launches();
    }
    return got;
  }

 private:
  std::filesystem::path bin_, log_, exe_;
};

}  // namespace profiletest
