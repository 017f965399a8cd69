/*
 * Appends timestamped lines to a private log file that stays open for the object's lifetime; a
 * negative fd_ turns Line into a no-op.
 */
#include "ai/mcp_debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/time.h"

namespace ai {

MCPDebugLog::MCPDebugLog(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::string path = (dir / kMCPDebugLogName).string();
  // O_NOFOLLOW makes the open fail when the log's name is a symbolic link.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The mode passed to open applies only on creation; an existing 0644 file is narrowed here.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd_, 0600);
}

MCPDebugLog::~MCPDebugLog() {
  if (fd_ >= 0) ::close(fd_);
}

void MCPDebugLog::Line(const std::string& text) {
  if (fd_ < 0) return;
  std::string line = utils::Time::Now().FormatLayout("%Y/%m/%d %H:%M:%S") + " " + text + "\n";
  // One write per line: O_APPEND keeps concurrent attempts' lines whole.
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace ai
