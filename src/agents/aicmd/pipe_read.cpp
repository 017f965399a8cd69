/*
 * Reads one chunk into the caller's string, retrying only when a signal interrupts the read.
 */
#include "agents/aicmd/pipe_read.h"

#include <unistd.h>

#include <cerrno>

namespace aicmd {

bool ReadOnce(int fd, std::string& into, std::size_t keep_tail, const PipeRead& read) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read ? read(fd, buf, sizeof buf) : ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      if (keep_tail && into.size() > keep_tail) into.erase(0, into.size() - keep_tail);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means no data yet, so the stream is still open; zero bytes mean its end.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace aicmd
