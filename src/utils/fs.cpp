/*
 * Reads, writes, appends and syncs files through POSIX calls, and answers questions about paths
 * and permissions. Failures come back as Error values that name the step and the path.
 * WriteFileAtomic ties several helpers together: it clears old temporaries, writes a uniquely
 * named one, sets its mode, syncs it, renames it over the target and syncs the folder. The start
 * umask held in g_start_umask links KeepNewFilesPrivate to CreationMode, so the former has to run
 * before modes are worked out.
 */
#include "utils/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace utils {

// Reads until read returns 0 instead of asking for the size first, so a file that grows meanwhile
// or reports no length still comes back whole.
Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's own error is kept first.
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
// write may take fewer bytes than asked; off moves on by what was taken until all are out. Empty
// data makes no call and succeeds.
Result<void> WriteAll(int fd, std::string_view data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

Result<void> AppendFile(const fs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  struct stat st {};
  auto r = ::fstat(fd, &st) == 0 ? WriteAll(fd, data, path.string())
                                 : Result<void>(Fail(Error::FromErrno("stat " + path.string(), errno)));
  if (!r && st.st_size >= 0) (void)::ftruncate(fd, st.st_size);
  // close can report a late write failure. It counts only when nothing failed before, so the first
  // error is the one returned.
  if (::close(fd) != 0 && r) return Fail(Error::FromErrno("close " + path.string(), errno));
  return r;
}

Result<void> AppendToFd(int fd, std::string_view data, const std::string& name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    // The part written goes again: the file ends with a whole line.
    struct stat st {};
    // Relies on the bytes just written being the file's last. With 10 of 25 bytes added to a file
    // of 100, the size is now 110 and is cut back to 100.
    if (off > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(off))
      (void)::ftruncate(fd, st.st_size - static_cast<off_t>(off));
    return Fail(Error::FromErrno("write " + name, err));
  }
  return {};
}

Result<void> WriteFile(const fs::path& path, std::string_view data, unsigned mode, WriteStep* failed_step) {
  // Set ahead of each step, so it has meaning only after a failure: a successful call leaves it at
  // kWrite.
  if (failed_step) *failed_step = WriteStep::kOpen;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  if (failed_step) *failed_step = WriteStep::kWrite;
  auto r = WriteAll(fd, data, path.string());
  if (::close(fd) != 0 && r) return Fail(Error::FromErrno("close " + path.string(), errno));
  return r;
}

Result<void> SyncDir(const fs::path& dir) {
  // parent_path() of a bare file name is empty, which stands for the current folder.
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + d.string(), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems can't sync a folder; there is nothing more to do.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(Error::FromErrno("sync " + d.string(), err));
  return {};
}

namespace {

// A part no earlier process can have used: the pid and a counter repeat
// across restarts and in pid namespaces (pid 1 in every container).
std::string UniqueSuffix() {
  static std::atomic<unsigned long> next{0};
  uint64_t r = 0;
  // GRND_NONBLOCK makes the call fail rather than wait for the kernel's pool early in boot; the
  // clock mixed with the pid then takes its place.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
  return std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1, std::memory_order_relaxed)) + "-" + hex;
}

// Paths whose leftovers this process has already looked for: a leftover
// only comes from a process that died mid-write, so once is enough.
bool FirstAtomicWriteOf(const fs::path& path) {
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  std::lock_guard lock(mu);
  // insert reports true for the first caller with this spelling of the path; the lock lets just
  // one of several threads win.
  return seen.insert(path.string()).second;
}

}  // namespace

size_t RemoveAtomicWriteLeftovers(const fs::path& path, std::chrono::seconds min_age) {
  const std::string prefix = path.filename().string() + ".tmp-";
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // Ours only: "<file>.tmp-<pid>-...", a plain file.
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        !std::isdigit(static_cast<unsigned char>(name[prefix.size()])))
      continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A younger one may be another writer's, about to be renamed.
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A modification time in the future gives a negative age, so with the default min_age that
    // file stays.
    if (now - written < min_age) continue;
    if (::unlink(e.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode, AtomicWriteStep* failed_step) {
  if (failed_step) *failed_step = AtomicWriteStep::kWrite;
  if (FirstAtomicWriteOf(path)) RemoveAtomicWriteLeftovers(path, kAtomicWriteLeftoverAge);
  // A name of this writer's own: with one shared name, a second writer (a
  // thread, or another process on the same file) could have its half-written
  // file renamed into place by the first.
  fs::path tmp = path;
  tmp += ".tmp-" + UniqueSuffix();
  // O_EXCL refuses a name that already exists, so this writer never opens another's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp.string(), errno));
  auto r = WriteAll(fd, data, tmp.string());
  // The umask may have taken bits off the mode given to open; fchmod sets the mode outright, less
  // what CreationMode removes.
  if (r && ::fchmod(fd, CreationMode(mode)) != 0) r = Fail(Error::FromErrno("chmod " + tmp.string(), errno));
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an empty or partial file.
  if (r && ::fsync(fd) != 0) r = Fail(Error::FromErrno("sync " + tmp.string(), errno));
  ::close(fd);
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (failed_step) *failed_step = AtomicWriteStep::kRename;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    r = Fail(Error::FromErrno("rename " + tmp.string() + " " + path.string(), errno));
    ::unlink(tmp.c_str());
    return r;
  }
  // The new content is already in place here, so an error from this step means that the rename may
  // not outlast a crash.
  return SyncDir(path.parent_path());
}

Result<void> MakeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path parent = path.parent_path();
  // Parents come first: for "a/b/c" with none present, mkdir runs for "a", then "a/b", then
  // "a/b/c". The root is its own parent, which ends the recursion.
  if (!parent.empty() && parent != path) {
    auto r = MakeDirs(parent, mode);
    if (!r) return r;
  }
  // EEXIST is let through because another process may have made the folder since the check above;
  // the next check tells a folder from a file of that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(Error::FromErrno("mkdir " + path.string(), errno));
  if (!fs::is_directory(path, ec)) return Fail(Error::FromErrno("mkdir " + path.string(), ENOTDIR));
  return {};
}

bool IsPlainPathElement(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

Result<void> CheckPathElement(std::string_view what, std::string_view id) {
  if (IsPlainPathElement(id)) return {};
  return Fail("invalid " + std::string(what) + ": " + std::string(id), ErrorKind::kInvalid);
}

std::string LastPathElement(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  // Walks back to the last separator: "a/b\c/" has lost its end slash by now and gives "c"; "//"
  // gives "".
  size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

bool IsWithin(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  // Compares whole elements, so "/data/ab" is not inside "/data/a" though the texts start alike.
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

fs::path TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

fs::path XdgHome(const char* var, const fs::path& under_home) {
  const char* xdg = std::getenv(var);
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) / under_home : fs::path();
}

fs::path ConfigHome() { return XdgHome("XDG_CONFIG_HOME", ".config"); }

namespace {
std::atomic<int> g_start_umask{-1};
}  // namespace

void KeepNewFilesPrivate() {
  const mode_t was = ::umask(077);
  int expected = -1;
  // Only the first call stores its value; a second would read back 077 and hide the real start
  // umask.
  g_start_umask.compare_exchange_strong(expected, static_cast<int>(was));
}

int StartUmask() { return g_start_umask.load(); }

// After KeepNewFilesPrivate 0644 becomes 0600 and 0755 becomes 0700; before it the mode passes
// unchanged.
unsigned CreationMode(unsigned mode) { return StartUmask() < 0 ? mode : mode & ~0077u; }

Result<bool> MakePathPrivate(const fs::path& p) {
  struct stat st {};
  // Gone meanwhile: open to nobody.
  if (::lstat(p.c_str(), &st) != 0)
    return errno == ENOENT ? Result<bool>(false) : Fail(Error::FromErrno("stat " + p.string(), errno));
  if (S_ISLNK(st.st_mode) || (st.st_mode & 0077) == 0) return false;
  if (::chmod(p.c_str(), st.st_mode & 0700) != 0)
    return errno == ENOENT ? Result<bool>(false) : Fail(Error::FromErrno("chmod " + p.string(), errno));
  return true;
}

Result<size_t> MakePrivate(const fs::path& dir) {
  size_t changed = 0;
  // The top folder is closed first, so other users are shut out while the walk goes on below it.
  VELK_ASSIGN_OR_RETURN(bool top, MakePathPrivate(dir));
  changed += top;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    VELK_ASSIGN_OR_RETURN(bool one, MakePathPrivate(it->path()));
    changed += one;
  }
  if (ec) return Fail(Error::FromErrno("walk " + dir.string(), ec.value()));
  return changed;
}

}  // namespace utils
