// Writing to a pipe whose reader has gone raises SIGPIPE, which would end
// the whole program. Writers to child processes hold the signal back on
// their thread for the length of the guard and handle EPIPE instead.
#pragma once

#include <signal.h>

namespace cmdutil {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace cmdutil
