/*
 * Packs a folder into a zip and unpacks one through libzip. When packing, Walk goes down the tree
 * and feeds ZipWriter, which only queues entries; the final zip_close reads the queued files and
 * writes the archive. When unpacking, an entry's path and type are checked before anything is
 * created for it, and its content then streams through one shared buffer while a running total is
 * held against the limit. Archive handles sit in unique_ptrs, so an early return drops them
 * without writing.
 */
#include "cloud/task_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "utils/format.h"
#include "utils/fs.h"

namespace cloud {

namespace fs = std::filesystem;

namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A failed zip_open leaves no archive to ask, so the text comes from its code. It is copied before
// zip_error_fini frees it.
std::string ZipOpenError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Entries of `dir` in lexical order of their names.
utils::Result<std::vector<fs::directory_entry>> SortedEntries(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return utils::Fail(utils::Error::FromErrno("open " + dir.string(), ec.value()));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

class ZipWriter {
 public:
  explicit ZipWriter(zip_t* z) : z_(z) {}

  utils::Result<void> AddDir(const std::string& name, const struct stat& st) {
    zip_int64_t idx = zip_dir_add(z_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return Error(name);
    return Attributes(idx, st, S_IFDIR | 0755);
  }

  utils::Result<void> AddFile(const std::string& name, const fs::path& path, const struct stat& st) {
    // The content is read only at zip_close, from offset 0 to the end (-1), so the file must stay
    // in place until then.
    zip_source_t* src = zip_source_file(z_, path.c_str(), 0, -1);
    if (!src) return Error(name);
    zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // The archive takes the source over only when zip_file_add succeeds; otherwise it is still
      // ours to free.
      zip_source_free(src);
      return Error(name);
    }
    if (zip_set_file_compression(z_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) return Error(name);
    return Attributes(idx, st, S_IFREG | (st.st_mode & 0777));
  }

 private:
  utils::Result<void> Attributes(zip_int64_t idx, const struct stat& st, mode_t mode) {
    auto i = static_cast<zip_uint64_t>(idx);
    zip_file_set_mtime(z_, i, st.st_mtime, 0);
    // The upper 16 bits hold the Unix mode: a file with 0644 has 0100644, or 0x81A4, stored as
    // 0x81A40000. ExtractZipTo shifts it back to read the type.
    zip_file_set_external_attributes(z_, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16);
    return {};
  }
  utils::Result<void> Error(const std::string& name) {
    return utils::Fail(utils::Format("zip %s: %s", name, zip_strerror(z_)));
  }
  zip_t* z_;
};

// `name` is the entry's name without a folder's trailing "/".
utils::Result<void> Walk(ZipWriter& w, const fs::path& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return utils::Fail(utils::Error::FromErrno("lstat " + path.string(), errno));
  // Links could point anywhere on this machine; the attachment carries
  // only what is really in the folder.
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    // Added before its children, so an empty folder is kept too.
    VELK_TRY(w.AddDir(name + "/", st));
    VELK_ASSIGN_OR_RETURN(auto entries, SortedEntries(path));
    for (const auto& e : entries) VELK_TRY(Walk(w, e.path(), name + "/" + e.path().filename().string()));
    return {};
  }
  // Pipes, sockets and devices are passed over without an error; reading a pipe could block.
  if (!S_ISREG(st.st_mode)) return {};
  return w.AddFile(name, path, st);
}

}  // namespace

utils::Result<void> ZipSource(const fs::path& source, const fs::path& archive) {
  int err = 0;
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) return utils::Fail("zip: " + ZipOpenError(err));
  ZipWriter writer(z.get());
  // The last path element names the top entry, "/data/T1" giving "T1". The source must not end in
  // a slash, since that element would then be empty.
  VELK_TRY(Walk(writer, source, source.lexically_normal().filename().string()));
  if (zip_close(z.get()) != 0) return utils::Fail(utils::Format("zip close: %s", zip_strerror(z.get())));
  // A successful zip_close has freed the handle, so the deleter must not run; after a failed one
  // it still has to.
  z.release();
  return {};
}

utils::Result<void> ExtractZipTo(const fs::path& archive, const fs::path& target, const ZipLimits& limits) {
  int err = 0;
  std::unique_ptr<zip_t, ZipDiscard> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) return utils::Fail("zip: " + ZipOpenError(err));
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > limits.max_entries)
    return utils::Fail(utils::Format("zip: more than %d entries", limits.max_entries));

  const fs::path root = target.lexically_normal();
  std::string prefix = root.string();
  // The slash keeps siblings out: with target "/data/T1", a bare prefix test would accept
  // "/data/T10/x".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    std::string name = raw ? raw : "";
    // Resolved as text, before the disk is touched: below "/data/T1" the name "a/../../x" gives
    // "/data/x", and an absolute name replaces the root, so both are refused. So is "./", which is
    // the target itself.
    const fs::path dest = (root / name).lexically_normal();
    std::string dest_text = dest.string();
    while (dest_text.size() > 1 && dest_text.back() == '/') dest_text.pop_back();
    const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (!(dest_text + "/").starts_with(prefix) || dest_text + "/" == prefix || name.empty() ||
        fs::path(name).is_absolute())
      return utils::Fail(utils::Format("%s: illegal file path", dest_text));

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // The type bits are read only for entries marked as made on Unix. Type 0, where the packer
    // recorded none, passes; a link, S_IFLNK, fails.
    if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = (attr >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        return utils::Fail(utils::Format("%s: unsupported file type", dest_text));
    }

    if (is_dir) {
      (void)utils::MakeDirs(dest, 0755);
      continue;
    }
    // An archive may hold "a/b.json" without an entry for "a/".
    VELK_TRY(utils::MakeDirs(dest.parent_path(), 0755));
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), idx, 0));
    if (!f) return utils::Fail(utils::Format("open %s in zip: %s", name, zip_strerror(z.get())));
    // Never through a link, whatever the folder already held.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return utils::Fail(utils::Error::FromErrno("open " + dest_text, errno));
    ::fchmod(fd, utils::CreationMode(0644));
    while (true) {
      zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
      if (got < 0) {
        ::close(fd);
        return utils::Fail(utils::Format("read %s in zip: %s", name, zip_file_strerror(f.get())));
      }
      if (got == 0) break;
      // Counts bytes really unpacked over all entries, not the sizes the archive claims. With a
      // limit of 100 and 90 done, a chunk of 20 fails before it is written.
      total += static_cast<std::uint64_t>(got);
      if (total > limits.max_bytes) {
        ::close(fd);
        return utils::Fail(utils::Format("zip: more than %d bytes unpacked", limits.max_bytes));
      }
      for (zip_int64_t off = 0; off < got;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(got - off));
        if (w < 0) {
          int e = errno;
          ::close(fd);
          return utils::Fail(utils::Error::FromErrno("write " + dest_text, e));
        }
        off += w;
      }
    }
    if (::close(fd) != 0) return utils::Fail(utils::Error::FromErrno("close " + dest_text, errno));
  }
  return {};
}

// The pattern splits at its first "*": "task-*.zip" gives "task-XXXXXX.zip". Without one, the
// random characters go at the end.
utils::Result<fs::path> CreateTempFile(const std::string& pattern) {
  const auto star = pattern.find('*');
  const std::string head = pattern.substr(0, star);
  const std::string tail = star == std::string::npos ? "" : pattern.substr(star + 1);
  std::string path = (utils::TempDir() / (head + "XXXXXX" + tail)).string();
  // mkstemps needs the suffix length, 4 for ".zip", to find the X's, and writes the final name
  // into path. The file now exists and is the caller's to remove.
  int fd = ::mkstemps(path.data(), static_cast<int>(tail.size()));
  if (fd < 0) return utils::Fail(utils::Error::FromErrno("open " + path, errno));
  ::close(fd);
  return fs::path(path);
}

}  // namespace cloud
