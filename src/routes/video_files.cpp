#include "routes/video_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/config/config.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace routes {

namespace fs = std::filesystem;

namespace {

bool PassesExtension(const std::string& name, ExtensionMatch match) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  return match == ExtensionMatch::kIgnoreCase ? utils::EqualFold(ext, ".mp4") : ext == ".mp4";
}

// Lexical cleaning: separators folded, "." dropped, ".." resolved, no
// trailing separator.
std::string CleanPath(std::string_view p) {
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

bool Inside(const std::string& root, const std::string& path) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

utils::Result<fs::path> DataDir() {
  auto cfg = config::GetAppConfigDir();
  if (!cfg) return std::unexpected(cfg.error());
  return *cfg / "work" / "data";
}

fs::path VideosDir(const fs::path& data_dir, std::string_view id) {
  if (!utils::IsPlainPathElement(id)) return {};
  return data_dir / std::string(id) / "videos";
}

std::string VideoURL(std::string_view id, std::string_view name) {
  return "http://127.0.0.1:6868/data/" + std::string(id) + "/videos/" + std::string(name);
}

utils::Result<std::vector<FoundVideo>> ScanVideoFiles(const fs::path& dir, ExtensionMatch match) {
  std::vector<FoundVideo> out;
  if (dir.empty()) return out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return utils::Fail(utils::Error::FromErrno("open " + dir.string(), errno));
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !PassesExtension(name, match)) continue;
    fs::path path = dir / name;
    struct stat fst {};
    // A file gone since the folder was read, or not a plain file, is skipped.
    if (::lstat(path.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    FoundVideo v;
    v.name = name;
    v.path = path;
    v.mod_time = utils::Time::FromUnix(fst.st_mtim.tv_sec, static_cast<int32_t>(fst.st_mtim.tv_nsec), 0).Local();
    v.created_at = v.mod_time.FormatLayout("%Y-%m-%d %H:%M:%S");
    out.push_back(std::move(v));
  }
  return out;
}

utils::Result<void> DeleteDataFile(const fs::path& data_dir, std::string_view video_path) {
  // The system calls would read only up to a NUL, not the path checked here.
  if (video_path.find('\0') != std::string_view::npos) return utils::Fail(kDeletionRefused);
  const std::string root = CleanPath(data_dir.string());
  const std::string target = CleanPath(video_path);
  if (target.empty() || target[0] != '/' || !Inside(root, target)) return utils::Fail(kDeletionRefused);

  // The text check alone would let a link inside the data folder lead out
  // of it, so the folder holding the target is resolved as well.
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return utils::Fail(kVideoMissing, utils::ErrorKind::kNotExist);
  const fs::path lexical(target);
  const fs::path real_parent = fs::canonical(lexical.parent_path(), ec);
  if (ec) return utils::Fail(kVideoMissing, utils::ErrorKind::kNotExist);
  const fs::path real_target = real_parent / lexical.filename();
  if (!Inside(real_root.string(), real_target.string())) return utils::Fail(kDeletionRefused);

  struct stat st {};
  if (::lstat(real_target.c_str(), &st) != 0) return utils::Fail(kVideoMissing, utils::ErrorKind::kNotExist);
  // A link is removed itself, never what it points to.
  if (!fs::remove(real_target, ec) || ec)
    return utils::Fail("Failed to delete video: remove " + target + ": " +
                       (ec ? ec.message() : std::string("not removed")));
  return {};
}

}  // namespace routes
