// A small file whose blocks are taken while the disk still has room, so
// that what must outlive the process can be written once the disk is full:
// every write goes into space the file already holds. The task logger keeps
// the run ends a full disk refused in one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

class ReservedFile {
 public:
  // Opens `path` (created 0600, never through a link) and fills it with
  // zeros up to `size` bytes where it is shorter; fails when the disk has
  // no room for that.
  static Result<ReservedFile> Open(const std::filesystem::path& path, size_t size);
  ReservedFile(ReservedFile&& o) noexcept;
  ReservedFile& operator=(ReservedFile&& o) noexcept;
  ReservedFile(const ReservedFile&) = delete;
  ReservedFile& operator=(const ReservedFile&) = delete;
  ~ReservedFile();

  // The text last written; empty for a new file.
  Result<std::string> Read() const;
  // Replaces the text in place. A text longer than the file, or holding a
  // NUL byte, fails and leaves the file as it was.
  Result<void> Write(std::string_view text);
  size_t capacity() const { return size_; }

 private:
  ReservedFile(int fd, size_t size, size_t used, std::string name)
      : fd_(fd), size_(size), used_(used), name_(std::move(name)) {}
  int fd_ = -1;
  size_t size_ = 0;
  size_t used_ = 0;  // bytes of the last text, zeroed when a shorter one replaces it
  std::string name_;
};

}  // namespace utils
