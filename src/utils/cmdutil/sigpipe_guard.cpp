#include "utils/cmdutil/sigpipe_guard.h"

#include <pthread.h>
#include <time.h>

namespace cmdutil {

SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &s, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  // A SIGPIPE our writes raised is consumed, so it never fires once the
  // mask is lifted; one that was already pending is left alone.
  if (!was_pending_) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    timespec zero{};
    while (::sigtimedwait(&s, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace cmdutil
