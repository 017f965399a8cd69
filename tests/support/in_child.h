// Runs a piece of a test in a forked child, for what changes the process
// for good (its user, its limits) and must not change it for other tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

struct ChildResult {
  std::string report;  // what the body returned
  int status = -1;     // as waitpid gives it; -1 when no child could be made
  bool Succeeded() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The body may end the child itself (_exit) to report a failure by status.
inline ChildResult InChild(const std::function<std::string()>& body) {
  ChildResult out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (child == 0) {
    ::close(fds[0]);
    const std::string report = body();
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  while (::waitpid(child, &out.status, 0) < 0) {
  }
  return out;
}

}  // namespace testsupport
