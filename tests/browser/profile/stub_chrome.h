// A stand-in for Chrome: a shell script on a private search path that
// appends its arguments (one per line, then "--END--") to a file and its
// process id to another, prints a line on each output stream, and ends, or
// stays like a browser does (kStays) until it is killed.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/cmdutil/process_tree.h"
#include "utils/fs.h"
#include "utils/kernel/process_table.h"

namespace profiletest {

class StubChrome {
 public:
  enum Lifetime { kEnds, kStays };

  // `name` is one of the names the launcher looks for.
  StubChrome(const std::filesystem::path& dir, const std::string& name = "chromium", Lifetime life = kEnds)
      : bin_(dir / "bin"), log_(dir / "argv.log"), pids_(dir / "pids.log"), life_(life) {
    std::filesystem::create_directories(bin_);
    exe_ = bin_ / name;
    std::ofstream(exe_) << "#!/bin/sh\n"
                           "{ printf '%s\\n' \"$@\"; echo --END--; } >> '" +
                               log_.string() + "'\necho $$ >> '" + pids_.string() +
                               "'\n"
                               "echo 'stub says hello'\n"
                               "echo 'VERBOSE1:chrome/updater noise' >&2\n" +
                               (life == kStays ? "while :; do sleep 1; done\n" : "");
    ::chmod(exe_.c_str(), 0755);
  }
  ~StubChrome() { KillAll(); }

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

  // Waits until `n` launches have written their arguments and, unless
  // they stay, have ended: a browser still running would spare the next
  // launch of its profile.
  std::vector<std::vector<std::string>> WaitLaunches(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto done = [&] {
      if (Launches().size() < n || Pids().size() < n) return false;
      for (pid_t pid : Pids())
        if (life_ == kEnds && Running(pid)) return false;
      return true;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Launches();
  }

  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pids_);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // How many processes run the stand-in now, whether or not they have
  // written their arguments yet: one that stays shows every launch at
  // once, so a launch that must not happen is checked without waiting.
  // The shell's own children (its `sleep`, between fork and exec) show the
  // script's arguments too, so only a stand-in whose parent is not one
  // counts.
  size_t RunningNow() const {
    std::vector<kernel::ProcessEntry> stubs;
    for (const auto& p : kernel::Processes()) {
      auto args = cmdutil::ProcStrings(p.pid, "cmdline");
      if (args && args->size() >= 2 && (*args)[1] == exe_.string()) stubs.push_back(p);
    }
    return std::count_if(stubs.begin(), stubs.end(), [&](const kernel::ProcessEntry& p) {
      return std::none_of(stubs.begin(), stubs.end(), [&](const kernel::ProcessEntry& q) { return q.pid == p.ppid; });
    });
  }

  // Returns once none of them runs: a kill is delivered, not done, when
  // kill() returns, and a count taken meanwhile still sees the process.
  void KillAll() const {
    const auto pids = Pids();
    for (pid_t pid : pids)
      if (Running(pid)) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : pids)
      while (Running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  // A zombie, reaped soon, shows no arguments.
  static bool Running(pid_t pid) {
    auto args = cmdutil::ProcStrings(pid, "cmdline");
    return args && !args->empty();
  }

  std::filesystem::path bin_, log_, pids_, exe_;
  Lifetime life_;
};

}  // namespace profiletest
