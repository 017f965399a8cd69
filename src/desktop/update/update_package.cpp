/*
 * Recognises a zip download, unpacks it below a folder and picks the program out of the result.
 * Extraction makes two passes over the archive: the first only judges names and links, the second
 * writes, so a refused entry leaves nothing on disk. A failure in the second pass leaves the files
 * written so far, and the caller has to remove the folder.
 */
#include "desktop/update/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

#include "core/i18n/i18n.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace desktop {

namespace {

using utils::Lower;

// The URL's path when the text reads as "scheme://host/path...".
std::string_view UrlPath(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return text;
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return text;
  std::string_view path = rest.substr(slash);
  return path.empty() ? text : path;
}

// Both slashes separate elements here, because ExtractZip later turns "\" into "/". Only a whole
// element ".." is refused: "a/../b" fails, "a..b" passes.
bool SafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    std::string_view elem = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (unsigned char c : name)
    if (c < 0x20) return false;
  return true;
}

// The archive is only read, so it is discarded: that frees it without writing anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool HasZipExt(std::string_view text) {
  std::string_view path = UrlPath(text);
  auto sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  auto dot = base.rfind('.');
  // "pkg.tar.ZIP" passes, "pkg.zip.bak" does not.
  if (dot == std::string_view::npos) return false;
  return Lower(base.substr(dot + 1)) == "zip";
}

bool IsZipUpdatePackage(std::string_view url, std::string_view content_type, const std::filesystem::path& file) {
  if (HasZipExt(url)) return true;
  if (Lower(content_type).find("zip") != std::string::npos) return true;
  std::ifstream in(file, std::ios::binary);
  char head[4] = {};
  // A file shorter than four bytes is no zip, even if it starts with "PK".
  if (!in.read(head, 4)) return false;
  if (head[0] != 'P' || head[1] != 'K') return false;
  return (head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8);
}

utils::Result<void> ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& dir,
                               std::uint64_t max_bytes) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    // The text had to be copied first, since it may belong to `ze`.
    zip_error_fini(&ze);
    return utils::Fail("zip: " + text);
  }
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // Every name is checked before anything is written.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name || !SafeEntryName(name)) return utils::Fail(utils::Format("invalid file path: %s", name ? name : ""));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode: 0xA1FF0000
    // gives 0120777, a symbolic link.
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK(attr >> 16))
      return utils::Fail(utils::Format("invalid file path: %s", name));
  }
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::filesystem::path target = dir / name;
    if (name.back() == '/') {
      std::error_code ec;
      // An error is not reported here; a folder that is really missing shows up when a file below
      // it is written.
      std::filesystem::create_directories(target, ec);
      continue;
    }
    // An archive may list a file without an entry for its folder.
    VELK_TRY(utils::MakeDirs(target.parent_path()));
    mode_t mode = 0644;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // A stored mode of 0104755 becomes 0755. An entry without a Unix mode keeps 0644.
    if (zip_file_get_external_attributes(z.get(), idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        (attr >> 16) != 0)
      mode = static_cast<mode_t>((attr >> 16) & 0777);  // no set-id or sticky bits
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), idx, 0));
    if (!f) return utils::Fail(utils::Format("open %s in zip: %s", name, zip_strerror(z.get())));
    // A link already standing at the target is refused rather than followed. The umask may cut the
    // mode given here, so fchmod sets it again in full. When a name occurs twice, the later entry
    // overwrites the earlier one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return utils::Fail(utils::Error::FromErrno("open " + target.string(), errno));
    ::fchmod(fd, mode);
    while (true) {
      zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
      if (got < 0) {
        ::close(fd);
        return utils::Fail(utils::Format("read %s in zip: %s", name, zip_file_strerror(f.get())));
      }
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // Counts the bytes really unpacked, over all entries together, not the sizes the archive
      // states. Exactly `max_bytes` still passes.
      if (total > max_bytes) {
        ::close(fd);
        return utils::Fail("zip: content larger than allowed");
      }
      for (zip_int64_t off = 0; off < got;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(got - off));
        if (w < 0) {
          // Kept because close may change errno.
          int e = errno;
          ::close(fd);
          return utils::Fail(utils::Error::FromErrno("write " + target.string(), e));
        }
        off += w;
      }
    }
    if (::close(fd) != 0) return utils::Fail(utils::Error::FromErrno("close " + target.string(), errno));
  }
  return {};
}

// Looks through the whole tree for the name before it considers execute bits: "z/velk-agent"
// without an execute bit still wins over an executable "bin/tool" when the name asked for is
// "velk-agent".
utils::Result<std::filesystem::path> FindExecutable(const std::filesystem::path& dir, const std::string& program_name) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so links have to be ruled out first.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.push_back(it->path());
  }
  // The walk's lexical order: by path text below the folder.
  std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
    // Compares text, not path elements: "a-b/x" comes before "a/x" because "-" sorts before "/".
    return a.lexically_relative(dir).generic_string() < b.lexically_relative(dir).generic_string();
  });
  for (const auto& f : files)
    if (f.filename() == program_name) return f;
  for (const auto& f : files) {
    using std::filesystem::perms;
    const perms p = std::filesystem::status(f, ec).permissions();
    if (!ec && (p & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none) return f;
  }
  return utils::Fail(i18n::T("update.noExecutableInZip"));
}

}  // namespace desktop
