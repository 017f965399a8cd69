#include "mcpclient/registry/mcp_debug_log.h"

#include <sys/stat.h>

#include "host/logging/rotating_file.h"
#include "utils/time.h"

namespace mcpclient {

MCPDebugLog::MCPDebugLog(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  const std::filesystem::path path = dir / kMCPDebugLogName;
  struct stat st {};
  // A link or another kind of file in its place leaves the log silent.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  if (auto file = host::OpenRotatingFile(path, host::kAppLogLimit)) file_ = std::move(*file);
}

MCPDebugLog::~MCPDebugLog() = default;

void MCPDebugLog::Line(const std::string& text) {
  if (!file_) return;
  (void)file_->Write(utils::Time::Now().FormatLayout("%Y/%m/%d %H:%M:%S") + " " + text + "\n");
}

}  // namespace mcpclient
