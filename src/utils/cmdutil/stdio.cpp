/*
 * Checks each standard descriptor with fcntl and then fstat, so a closed one is never written into
 * the command's stream fields.
 */
#include "utils/cmdutil/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cmdutil {

bool StdioUsable(int fd) {
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0;
}

void InheritStdio(Command& cmd) {
  if (StdioUsable(STDIN_FILENO)) cmd.stdin_fd = STDIN_FILENO;
  if (StdioUsable(STDOUT_FILENO)) cmd.stdout_fd = STDOUT_FILENO;
  if (StdioUsable(STDERR_FILENO)) cmd.stderr_fd = STDERR_FILENO;
}

}  // namespace cmdutil
