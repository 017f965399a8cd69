// Starting the test helper program as a real second process.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "utils/cmdutil/command.h"
#include "utils/fs.h"

namespace testsupport {

inline std::string HelperPath() { return VELK_PROCESS_HELPER; }

// Our environment plus `extra` ("KEY=value"), which wins.
inline std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced |= kv.substr(0, kv.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Polls until `file` exists with content, or ~5 s pass.
inline std::string WaitForFile(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    if (auto text = utils::ReadFile(file); text && !text->empty()) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// A helper process that holds the instance lock of `config_dir` until it
// is killed.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& config_dir, const std::filesystem::path& ready_file) {
    cmdutil::Command c;
    c.path = HelperPath();
    c.args = {config_dir.string(), ready_file.string()};
    c.env = EnvWith({"VELK_HELPER_MODE=hold-lock", "MORVANE_CHILD="});
    c.stderr_fd = 2;
    proc_ = cmdutil::Start(c).value();
    held_ = WaitForFile(ready_file) == "1";
  }
  ~LockHolder() { Kill(); }
  bool held() const { return held_; }
  pid_t pid() const { return proc_.pid(); }
  void Kill() {
    if (done_) return;
    done_ = true;
    ::kill(proc_.pid(), SIGKILL);
    proc_.Wait();
  }
  // Waits for an end that someone else caused.
  cmdutil::ExitStatus Wait() {
    done_ = true;
    return proc_.Wait().value_or(cmdutil::ExitStatus{});
  }

 private:
  cmdutil::Process proc_;
  bool held_ = false;
  bool done_ = false;
};

}  // namespace testsupport
