/*
 * Runs the extraction of embedded files into a fresh configuration folder and looks at what ends
 * up on disk. Each test first arranges the folder as an earlier start, a user or an older layout
 * might have left it, then extracts a small fixed tree and reads the files back. Repeated
 * extractions in the same folder show which copies are replaced, which are left alone and how old
 * pages are moved.
 */
#include "host/embed/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;

// One tree shared by the tests, with short contents that differ from file to file, so a copy put
// in the wrong place shows up by its text.
const embed::FileTree& Tree() {
  static const embed::FileTree tree({
      {"embed/browser-plugin/manifest.json", "manifest"},
      {"embed/browser-plugin/js/background.js", "background"},
      {"embed/pages/CLAUDE.md", "claude"},
      {"embed/pages/README.md", "readme"},
      {"embed/pages/index.html", "index"},
      {"embed/pages/assets/md-viewer.css", "css"},
      {"embed/pages/skills/one/SKILL.md", "skill one"},
      {"embed/pages/extra.txt", "not a seed entry"},
  });
  return tree;
}

class Extraction : public ::testing::Test {
 protected:
  fs::path cfg() const { return dir_.path(); }
  // A failed read comes back as the error text in angle brackets, so a missing file fails the
  // comparison with its reason instead of ending the test.
  std::string Read(const std::string& rel) {
    auto r = utils::ReadFile(cfg() / rel);
    return r ? *r : "<" + r.error().What() + ">";
  }
  // Creates the parent folders first, so tests can name nested files directly. The ASSERT macros
  // leave just this function on failure, which is why it returns void.
  void Write(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(utils::MakeDirs((cfg() / rel).parent_path()));
    ASSERT_TRUE(utils::WriteFile(cfg() / rel, data));
  }
  bool Exists(const std::string& rel) { return fs::exists(cfg() / rel); }

  // Each test gets its own fixture object and so its own folder; nothing carries over from one
  // test to the next.
  testsupport::TempDir dir_;
};

TEST_F(Extraction, FirstStartLaysOutEveryTarget) {
  host::ExtractEmbeddedFiles(Tree(), cfg());
  // Files from embed/pages land in work, while each skill is written twice, once for .claude and
  // once for .agents.
  const std::pair<std::string, std::string> want[] = {
      {"browser-plugin/manifest.json", "manifest"},
      {"browser-plugin/js/background.js", "background"},
      {"work/CLAUDE.md", "claude"},
      {"work/README.md", "readme"},
      {"work/index.html", "index"},
      {"work/assets/md-viewer.css", "css"},
      {"work/.claude/skills/one/SKILL.md", "skill one"},
      {"work/.agents/skills/one/SKILL.md", "skill one"},
  };
  for (const auto& [rel, data] : want) EXPECT_EQ(Read(rel), data) << rel;
  // A file under embed/pages is not copied merely for being there: extra.txt stays out.
  EXPECT_FALSE(Exists("work/extra.txt"));
  EXPECT_FALSE(Exists("pages"));
  struct stat st {};
  ASSERT_EQ(stat((cfg() / "work/CLAUDE.md").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, others may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Extraction, LaterStartOverwritesCopiesButKeepsAddedFiles) {
  host::ExtractEmbeddedFiles(Tree(), cfg());
  Write("work/CLAUDE.md", "user edit");
  Write("work/.claude/skills/one/SKILL.md", "user edit");
  Write("browser-plugin/manifest.json", "user edit");
  // A copy made read-only must still be replaced by the next start, although an ordinary user
  // could not open it for writing.
  ASSERT_EQ(chmod((cfg() / "browser-plugin/manifest.json").c_str(), 0444), 0);
  // These two have no counterpart in the tree, so the next start must neither remove nor change
  // them, even in folders it writes to.
  Write("work/.claude/skills/mine/SKILL.md", "mine");
  Write("browser-plugin/user.txt", "mine");

  host::ExtractEmbeddedFiles(Tree(), cfg());
  EXPECT_EQ(Read("work/CLAUDE.md"), "claude");
  EXPECT_EQ(Read("work/.claude/skills/one/SKILL.md"), "skill one");
  EXPECT_EQ(Read("browser-plugin/manifest.json"), "manifest");
  EXPECT_EQ(Read("work/.claude/skills/mine/SKILL.md"), "mine");
  EXPECT_EQ(Read("browser-plugin/user.txt"), "mine");
}

// Tells whether a file was written between two looks. Replacing it by a rename normally changes
// the inode, and rewriting it in place moves the change time, which programs can't set back as
// they can the modification time.
struct FileId {
  ino_t ino;
  timespec ctime;
  bool operator==(const FileId& o) const {
    return ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileId IdOf(const fs::path& p) {
  struct stat st {};
  // EXPECT is used because ASSERT can't return from a function with a result; on failure the
  // zeroed values are returned.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_ctim};
}

// A start that finds every copy as the last one wrote it writes nothing;
// a copy changed on disk in any way is written again, and only that one.
TEST_F(Extraction, OnlyCopiesChangedOnDiskAreWrittenAgain) {
  const std::string copies[] = {"browser-plugin/manifest.json", "browser-plugin/js/background.js", "work/CLAUDE.md",
                                "work/README.md", "work/.agents/skills/one/SKILL.md"};
  host::ExtractEmbeddedFiles(Tree(), cfg());
  std::map<std::string, FileId> before;
  for (const auto& rel : copies) before[rel] = IdOf(cfg() / rel);
  // Past the clock's tick, so a write would show in the change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  host::ExtractEmbeddedFiles(Tree(), cfg());
  for (const auto& rel : copies) EXPECT_EQ(IdOf(cfg() / rel), before[rel]) << rel << " was written again";

  struct Case {
    const char* what;
    std::string rel, want;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"edited, same size", "work/CLAUDE.md", "claude",
       [](const fs::path& p) { ASSERT_TRUE(utils::WriteFile(p, "CLAUDE")); }},
      {"removed", "work/.agents/skills/one/SKILL.md", "skill one", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) c.change(cfg() / c.rel);
  host::ExtractEmbeddedFiles(Tree(), cfg());
  for (const auto& c : cases) EXPECT_EQ(Read(c.rel), c.want) << c.what;
  // The two changed copies were rewritten in this run, but an untouched neighbour must keep its
  // identity.
  EXPECT_EQ(IdOf(cfg() / "browser-plugin/js/background.js"), before["browser-plugin/js/background.js"]);

  // Without its record every copy is written once more, then left alone.
  fs::remove(cfg() / "embedded-files.stamp");
  host::ExtractEmbeddedFiles(Tree(), cfg());
  EXPECT_EQ(Read("browser-plugin/js/background.js"), "background");
  EXPECT_TRUE(fs::exists(cfg() / "embedded-files.stamp"));
}

// With no work/pages yet, the old folder arrives with its subfolders and leaves nothing behind at
// its former place.
TEST_F(Extraction, LegacyPagesFolderMovesWhole) {
  Write("pages/a.txt", "a");
  Write("pages/sub/b.txt", "b");
  host::ExtractEmbeddedFiles(Tree(), cfg());
  EXPECT_EQ(Read("work/pages/a.txt"), "a");
  EXPECT_EQ(Read("work/pages/sub/b.txt"), "b");
  EXPECT_FALSE(Exists("pages"));
}

// When both folders exist they are merged file by file: for a.txt, present in both, the legacy
// text replaces the older one, and keep.txt, present just in the target, survives.
TEST_F(Extraction, LegacyPagesMergeIntoExistingFolderAndWin) {
  Write("pages/a.txt", "from legacy");
  Write("pages/sub/b.txt", "b");
  Write("work/pages/a.txt", "older");
  Write("work/pages/keep.txt", "keep");
  host::ExtractEmbeddedFiles(Tree(), cfg());
  EXPECT_EQ(Read("work/pages/a.txt"), "from legacy");
  EXPECT_EQ(Read("work/pages/sub/b.txt"), "b");
  EXPECT_EQ(Read("work/pages/keep.txt"), "keep");
  EXPECT_FALSE(Exists("pages"));
}

// The skills folder leaves work/pages while its neighbour notes.md stays. The moved skill joins
// the embedded one under .claude and is not copied to .agents.
TEST_F(Extraction, OldSkillsFolderMovesToClaudeSkills) {
  Write("work/pages/skills/old/SKILL.md", "old skill");
  Write("work/pages/notes.md", "notes");
  host::ExtractEmbeddedFiles(Tree(), cfg());
  EXPECT_EQ(Read("work/.claude/skills/old/SKILL.md"), "old skill");
  EXPECT_EQ(Read("work/.claude/skills/one/SKILL.md"), "skill one");
  EXPECT_FALSE(Exists("work/pages/skills"));
  EXPECT_EQ(Read("work/pages/notes.md"), "notes");
  EXPECT_FALSE(Exists("work/.agents/skills/old"));
}

// The extension comes first in name order; when it can't be written the
// rest waits for the next start, but the work folder's read-me is there.
TEST_F(Extraction, EarlyFailureStillLeavesWorkFolderReadme) {
  Write("browser-plugin", "a file where the folder belongs");
  host::ExtractEmbeddedFiles(Tree(), cfg());
  EXPECT_FALSE(Exists("work/CLAUDE.md"));
  EXPECT_EQ(Read("work/README.md"), "readme");
  // The blocking file is still there, so a second try fails too; unlike the call above, this one
  // is checked for its result.
  EXPECT_FALSE(host::ExtractFiles(Tree(), cfg()));
}

}  // namespace
