/*
 * Copies the embedded tree into the configuration folder after moving older folder layouts into
 * their present places. The steps build on each other: moving "pages" under "work" puts its skills
 * where MigrateSkills looks for them, and extraction then runs over the moved files. File copies
 * go through ExtractCopyFile, which consults and updates the stamp; each pass loads the stamp from
 * disk and must save it for the next one to see.
 */
#include "host/embed/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "utils/file_stamp.h"
#include "utils/format.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace host {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStampFile = "embedded-files.stamp";

// Only these entries of "embed/pages" are laid out; a new one must be added here or it is skipped.
constexpr std::array<std::string_view, 5> kPagesEntries = {"skills", "index.html", "assets", "README.md", "CLAUDE.md"};

std::string Join(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

// What the extraction wrote last time: a file still as it was written needs
// no write, so a start with nothing changed only looks.
struct Extraction {
  // Both references must outlive the Extraction.
  const embed::FileTree& tree;
  const fs::path& root;
  utils::FileStamp stamp;
};

utils::Result<void> ExtractCopyFile(Extraction& x, std::string_view src, const fs::path& target) {
  VELK_ASSIGN_OR_RETURN(std::string_view data, x.tree.ReadFile(src));
  // The record's name is relative to the configuration folder, such as "work/README.md", so a
  // skill copied to two folders gets a record for each copy.
  const std::string name = target.lexically_relative(x.root).string();
  const uint64_t hash = utils::FileStamp::Hash(data);
  if (x.stamp.Current(name, target, hash)) return {};
  VELK_TRY(utils::MakeDirs(target.parent_path()));
  VELK_TRY(ForceWriteFile(target, data));
  // Recorded only once the write has succeeded, so a failed write leaves no new record.
  return x.stamp.Record(name, target, hash);
}

// Files in the target that the tree lacks stay where they are.
utils::Result<void> ExtractCopyDir(Extraction& x, std::string_view src, const fs::path& target) {
  VELK_ASSIGN_OR_RETURN(auto entries, x.tree.ReadDir(src));
  for (const auto& e : entries) {
    std::string child = Join(src, e.name);
    if (e.is_dir)
      VELK_TRY(ExtractCopyDir(x, child, target / e.name));
    else
      VELK_TRY(ExtractCopyFile(x, child, target / e.name));
  }
  return {};
}

utils::Result<void> ExtractEntry(Extraction& x, std::string_view src, bool is_dir, const fs::path& target) {
  if (is_dir) return ExtractCopyDir(x, src, target);
  return ExtractCopyFile(x, src, target);
}

// lstat looks at the entry itself, so a dangling link still counts as existing.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

utils::Error ErrnoError(std::string_view op, const fs::path& a, int err) {
  return utils::Error::FromErrno(std::string(op) + " " + a.string(), err);
}

// Moves `src` to `dst`: a rename when `dst` is free, otherwise a merge in
// which the files of `src` win; `src` is gone afterwards either way.
utils::Result<void> MoveOrMerge(const fs::path& src, const fs::path& dst) {
  if (!Exists(dst)) {
    if (::rename(src.c_str(), dst.c_str()) != 0)
      return utils::Fail(utils::Error::FromErrno("rename " + src.string() + " " + dst.string(), errno));
    return {};
  }
  // The whole listing is taken first, so moving files out doesn't disturb
  // the walk. Folders come before their contents.
  std::error_code ec;
  std::vector<fs::path> entries;
  // The iterator doesn't follow links to folders by default, so such a link is moved as a link and
  // its target isn't walked.
  fs::recursive_directory_iterator it(src, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return utils::Fail(utils::Errorf("walk %s: %s", src.string(), ec.message()));
  for (const fs::path& from : entries) {
    // For example, "pages/a/b.md" merged into "work/pages" goes to "work/pages/a/b.md".
    fs::path to = dst / from.lexically_relative(src);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return utils::Fail(ErrnoError("lstat", from, errno));
    if (S_ISDIR(st.st_mode)) {
      VELK_TRY(utils::MakeDirs(to, st.st_mode & 07777));
      continue;
    }
    // A missing target is fine. A folder in the file's place makes unlink fail and ends the merge;
    // files moved so far stay in `dst`, and the rest remain in `src` for the next run.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return utils::Fail(ErrnoError("remove", to, errno));
    if (::rename(from.c_str(), to.c_str()) != 0)
      return utils::Fail(utils::Error::FromErrno("rename " + from.string() + " " + to.string(), errno));
  }
  // The listed files have been moved out by now, which leaves the old folders to delete.
  fs::remove_all(src, ec);
  if (ec) return utils::Fail(utils::Errorf("remove %s: %s", src.string(), ec.message()));
  return {};
}

}  // namespace

// MigrateSkills moves old skills into the first entry, so the order matters.
std::vector<fs::path> SkillsTargetDirs(const fs::path& config_dir) {
  return {config_dir / "work" / ".claude" / "skills", config_dir / "work" / ".agents" / "skills"};
}

utils::Result<void> ForceWriteFile(const fs::path& path, std::string_view data) {
  auto first = utils::WriteFile(path, data, 0644);
  // Only a permission error is worth a second try. If chmod fails too, the caller gets the first
  // write's error.
  if (first || first.error().Errno() != EACCES) return first;
  if (::chmod(path.c_str(), 0644) != 0) return first;
  return utils::WriteFile(path, data, 0644);
}

utils::Result<void> ExtractFiles(const embed::FileTree& tree, const fs::path& config_dir) {
  Extraction x{tree, config_dir, utils::FileStamp::Load(config_dir / kStampFile)};
  // The steps run in a lambda so that an early return from VELK_TRY leaves only the lambda, and
  // the stamp below is still saved.
  auto extracted = [&]() -> utils::Result<void> {
    VELK_ASSIGN_OR_RETURN(auto top, tree.ReadDir("embed"));
    for (const auto& entry : top) {
      std::string src = Join("embed", entry.name);
      // Other entries go straight under the configuration folder, while those of "pages" go under
      // "work" without that name: "embed/pages/index.html" becomes "work/index.html".
      if (entry.name != "pages") {
        VELK_TRY(ExtractEntry(x, src, entry.is_dir, config_dir / entry.name));
        continue;
      }
      VELK_ASSIGN_OR_RETURN(auto pages, tree.ReadDir(src));
      for (const auto& page : pages) {
        if (std::find(kPagesEntries.begin(), kPagesEntries.end(), page.name) == kPagesEntries.end()) continue;
        std::vector<fs::path> targets;
        if (page.name == "skills")
          targets = SkillsTargetDirs(config_dir);
        else
          targets.push_back(config_dir / "work" / page.name);
        for (const auto& target : targets) VELK_TRY(ExtractEntry(x, Join(src, page.name), page.is_dir, target));
      }
    }
    return {};
  }();
  // What was written before a failure stays recorded.
  if (auto saved = x.stamp.Save(); !saved) utils::Logf("Warning: Failed to save %s: %v", kStampFile, saved.error());
  return extracted;
}

utils::Result<void> SetupWorkDirectory(const embed::FileTree& tree, const fs::path& config_dir) {
  fs::path work = config_dir / "work";
  VELK_TRY(utils::MakeDirs(work));
  // Loads the stamp afresh, so it sees what ExtractFiles saved; a README.md written there and
  // unchanged since needs no second write.
  Extraction x{tree, config_dir, utils::FileStamp::Load(config_dir / kStampFile)};
  VELK_TRY(ExtractCopyFile(x, "embed/pages/README.md", work / "README.md"));
  return x.stamp.Save();
}

utils::Result<void> MigrateLegacyPages(const fs::path& config_dir) {
  fs::path legacy = config_dir / "pages";
  struct stat st {};
  // Only ENOENT means there is nothing to migrate; another lstat error goes on to the move instead
  // of passing for an absent folder.
  if (::lstat(legacy.c_str(), &st) != 0 && errno == ENOENT) return {};
  VELK_TRY(utils::MakeDirs(config_dir / "work"));
  return MoveOrMerge(legacy, config_dir / "work" / "pages");
}

utils::Result<void> MigrateSkills(const fs::path& config_dir) {
  fs::path legacy = config_dir / "work" / "pages" / "skills";
  struct stat st {};
  if (::lstat(legacy.c_str(), &st) != 0 && errno == ENOENT) return {};
  // rename doesn't create parent folders, so ".claude" must exist before the move.
  VELK_TRY(utils::MakeDirs(config_dir / "work" / ".claude"));
  return MoveOrMerge(legacy, SkillsTargetDirs(config_dir).front());
}

void ExtractEmbeddedFiles(const embed::FileTree& tree, const fs::path& config_dir) {
  // With an empty path the targets would be relative to the process's current directory.
  if (config_dir.empty()) return;
  if (auto r = MigrateLegacyPages(config_dir); !r)
    utils::Logf("Warning: Failed to migrate legacy pages: %v", r.error());
  if (auto r = MigrateSkills(config_dir); !r) utils::Logf("Warning: Failed to migrate skills: %v", r.error());
  if (auto r = ExtractFiles(tree, config_dir); !r)
    utils::Logf("Warning: Failed to extract embedded files: %v", r.error());
  if (auto r = SetupWorkDirectory(tree, config_dir); !r)
    utils::Logf("Warning: Failed to setup work directory: %v", r.error());
}

}  // namespace host
