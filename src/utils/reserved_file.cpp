#include "utils/reserved_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace utils {

namespace {

Result<void> WriteAt(int fd, const char* data, size_t size, off_t at, const std::string& name) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + name, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> ReadAll(int fd, size_t size, const std::string& name) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + name, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  // The text ends where the zeros begin.
  if (const auto end = out.find('\0'); end != std::string::npos) out.resize(end);
  return out;
}

}  // namespace

Result<ReservedFile> ReservedFile::Open(const std::filesystem::path& path, size_t size) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + name, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("stat " + name, err));
  }
  const size_t had = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  if (had < size) {
    // Written out, not only allocated: a later write then needs no block.
    const std::string zeros(size - had, '\0');
    if (auto r = WriteAt(fd, zeros.data(), zeros.size(), static_cast<off_t>(had), name); !r) {
      (void)::ftruncate(fd, static_cast<off_t>(had));
      ::close(fd);
      return std::unexpected(r.error());
    }
  }
  ReservedFile file(fd, std::max(had, size), 0, name);
  auto text = file.Read();
  if (!text) return std::unexpected(text.error());
  file.used_ = text->size();
  return file;
}

ReservedFile::ReservedFile(ReservedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), used_(o.used_), name_(std::move(o.name_)) {}

ReservedFile& ReservedFile::operator=(ReservedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    used_ = o.used_;
    name_ = std::move(o.name_);
  }
  return *this;
}

ReservedFile::~ReservedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReservedFile::Read() const { return ReadAll(fd_, size_, name_); }

Result<void> ReservedFile::Write(std::string_view text) {
  if (text.size() > size_)
    return Fail(name_ + ": " + std::to_string(text.size()) + " bytes don't fit its reserved space");
  if (text.find('\0') != std::string_view::npos) return Fail(name_ + ": a text with a NUL byte can't be kept");
  // One write, the old text's tail zeroed with it.
  std::string block(text);
  if (used_ > block.size()) block.resize(used_, '\0');
  VELK_TRY(WriteAt(fd_, block.data(), block.size(), 0, name_));
  used_ = text.size();
  return {};
}

}  // namespace utils
