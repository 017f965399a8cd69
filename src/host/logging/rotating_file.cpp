/*
 * Appends log text to a size-limited file under one mutex. Write masks secrets, reopens a missing
 * file if needed, rotates when the text wouldn't fit, then writes it all. The size is read from
 * the file at open and counted from then on, so no write has to ask the system for it.
 */
#include "host/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "utils/secret_shapes.h"

namespace host {
namespace {

int OpenAppend(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

utils::Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::filesystem::path& path, uint64_t limit) {
  int fd = OpenAppend(path);
  if (fd < 0) return utils::Fail(utils::Error::FromErrno("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd);
    return utils::Fail(utils::Error::FromErrno("stat " + path.string(), err));
  }
  return std::unique_ptr<RotatingFile>(new RotatingFile(path, limit, fd, static_cast<uint64_t>(st.st_size)));
}

RotatingFile::~RotatingFile() { Close(); }

utils::Result<size_t> RotatingFile::Write(std::string_view bytes) {
  // Every log file is written here: nothing of a secret's known shape gets
  // past, whichever part of the program logged it.
  std::string masked;
  // Masking comes before the size check, so the limit and the returned count go by the masked
  // length. The masked string is declared outside this block because the view points into it until
  // the write ends.
  if (utils::FindSecret(bytes).found()) {
    masked = utils::MaskSecrets(bytes);
    bytes = masked;
  }
  std::lock_guard lock(mu_);
  if (closed_) return bytes.size();
  if (fd_ < 0) ReopenLocked();
  // An exact fit stays: at a limit of 100 with 90 bytes written, 10 more are appended, while 11
  // rotate first. An empty file takes even a text larger than the limit, as rotating it would gain
  // no room.
  if (fd_ >= 0 && size_ > 0 && size_ + bytes.size() > limit_) RotateLocked();
  if (fd_ < 0) return bytes.size();
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // The part written before the failure is in the file and must count towards the limit.
      size_ += off;
      return utils::Fail(utils::Error::FromErrno("write " + path_.string(), err));
    }
    off += static_cast<size_t>(n);
  }
  size_ += off;
  return off;
}

void RotatingFile::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  std::filesystem::path older = path_;
  older += ".1";
  ::unlink(older.c_str());
  // When the old file can't be moved aside, starting it over still keeps
  // the log bounded.
  if (::rename(path_.c_str(), older.c_str()) != 0) ::truncate(path_.c_str(), 0);
  fd_ = OpenAppend(path_);
}

void RotatingFile::ReopenLocked() {
  fd_ = OpenAppend(path_);
  struct stat st {};
  size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace host
