// The writer behind every log the program keeps (app.log, ws.log,
// mcp_builtin.log, mcp_debug.log, logs/crash.log): appends, and when a
// write would take the file past its limit, first moves it aside to
// "<path>.1" (replacing the older one) and starts a new file. One write is
// never split across files. Secrets of a known shape are masked in what is
// written (utils::MaskSecrets). New files are the user's alone; a link in
// the file's place is not followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/error.h"

namespace host {

class RotatingFile {
 public:
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Without an open file (a failed rotation) each write tries to open it
  // again; bytes that still find no file, and bytes after Close, are
  // dropped and reported as written, so logging never fails its callers.
  utils::Result<size_t> Write(std::string_view bytes);
  void Close();

 private:
  friend utils::Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::filesystem::path& path,
                                                                       uint64_t limit);
  RotatingFile(std::filesystem::path path, uint64_t limit, int fd, uint64_t size)
      : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}
  void RotateLocked();
  void ReopenLocked();

  std::mutex mu_;
  const std::filesystem::path path_;
  const uint64_t limit_;
  int fd_;         // -1 when there is no open file
  uint64_t size_;  // size found at open plus everything written since
  bool closed_ = false;
};

inline constexpr uint64_t kAppLogLimit = 10 * 1024 * 1024;

// Opens `path` for appending (created when missing) and reads its size.
utils::Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::filesystem::path& path, uint64_t limit);

}  // namespace host
