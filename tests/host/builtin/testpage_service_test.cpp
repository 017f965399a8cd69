/*
 * Checks how request paths become pages of a work folder laid out in a temporary directory. Each
 * path goes through OpenTestPage, and the outcome is compared by the bytes read from the opened
 * descriptor or by the error text and refusal kind.
 */
#include "host/builtin/testpage_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/i18n/i18n.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;

// What the opened page holds, read from its descriptor.
std::string Content(const host::ServableFile& page) {
  std::string out(page.Size(), '\0');
  // Reading at offset 0 leaves the descriptor's position alone; a failed read (n = -1) gives an
  // empty string.
  ssize_t n = ::pread(page.file->fd(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(TestPageService, OpensPagesInsideTheWorkFolderOnly) {
  testsupport::TempDir dir;
  fs::path work = dir / "work";
  ASSERT_TRUE(utils::MakeDirs(work / "notes"));
  ASSERT_TRUE(utils::MakeDirs(work / "sub"));
  ASSERT_TRUE(utils::WriteFile(work / "index.html", "index"));
  ASSERT_TRUE(utils::WriteFile(work / "notes" / "a.html", "a"));
  ASSERT_TRUE(utils::WriteFile(dir / "secret.txt", "secret"));
  // The link's name lies inside the work folder but its target does not, so the name alone can't
  // decide the refusal.
  fs::create_symlink(dir / "secret.txt", work / "leak.html");
  host::TestPageService pages(work);

  struct Case {
    std::string path;
    std::string want;  // the page, or the error text
    bool ok;
  };
  const std::string invalid = i18n::T("testpage.invalidFilename");
  // Extra slashes and a single dot are tolerated, but ".." is refused even where it would stay
  // inside, as in a/../index.html. The not-found text names the path without its leading slash.
  const Case cases[] = {
      {"", "index", true},
      {"/", "index", true},
      {"notes/a.html", "a", true},
      {"/notes/a.html", "a", true},
      {"notes//./a.html", "a", true},
      {"a/../index.html", invalid, false},
      {"../secret.txt", invalid, false},
      {"leak.html", invalid, false},
      {"missing.html", i18n::T("testpage.pageNotFound", "missing.html"), false},
      {"/notes/missing.html", i18n::T("testpage.pageNotFound", "notes/missing.html"), false},
  };
  for (const auto& c : cases) {
    auto r = pages.OpenTestPage(c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? Content(*r) : r.error().error.What(), c.want) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r.error().why, host::TestPageService::Refusal::kNotFound) << c.path;
    }
  }

  // A folder that exists gets its own kind, which tells it apart from a missing page.
  auto folder = pages.OpenTestPage("sub");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().why, host::TestPageService::Refusal::kNotServable);
  EXPECT_EQ(folder.error().error.What(), "Path is a directory, not a file");
}

}  // namespace
