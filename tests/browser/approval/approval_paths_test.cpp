/*
 * Checks the path rules that approvals rest on, first how raw input becomes one normal form, then
 * how normalised paths are compared and reduced to a folder or top-level folder. Tables of cases
 * carry the pure text rules, while a temporary tree with a folder, a link and a file covers
 * answers that depend on what exists on disk. Expected values are built from the canonical
 * temporary root, since the results have links resolved.
 */
#include "browser/approval/approval_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace approvaltest {
namespace {

namespace fs = std::filesystem;
using browser::ApprovalDirectoryOf;
using browser::ApprovalTopDirectoryOf;
using browser::IsApprovalPathWithin;
using browser::NormalizeApprovalPath;

// Folds path and error into one string, so rows that succeed and rows that fail can share a table.
std::string Norm(const std::string& p) {
  auto r = NormalizeApprovalPath(p);
  return r ? *r : "error: " + r.error().What();
}

TEST(ApprovalPaths, Normalisation) {
  testsupport::TempDir tmp;
  // The temporary folder may itself be reached through a link. Without canonical() the expected
  // strings would keep that link while the results would not.
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp / "real/docs");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "error: file path is required"},
      {" \t\n", "error: file path is required"},
      {"  " + root + "/real/a.txt \n", root + "/real/a.txt"},
      {root + "//real/./docs/../a.txt", root + "/real/a.txt"},
      {root + "/real/docs/", root + "/real/docs"},
      // Letter case names another file here and is kept.
      {root + "/Real/A.txt", root + "/Real/A.txt"},
      // A link in the existing part is resolved even for a new file.
      {root + "/link/docs/new.txt", root + "/real/docs/new.txt"},
      {root + std::string("/real/a\0/../../etc", 18), "error: invalid file path: path contains a NUL byte"},
      {"/", "/"},
  };
  // The NUL row needs its explicit length: 7 characters, the NUL and 10 more make 18. Built from a
  // plain literal, the string would end at the NUL and the row would test an ordinary path.
  for (const auto& c : cases) EXPECT_EQ(Norm(c.in), c.want) << c.in;

  // Relative paths are taken from the current folder.
  EXPECT_EQ(Norm("some/../file.txt"), (fs::weakly_canonical(fs::current_path()) / "file.txt").string());
}

TEST(ApprovalPaths, ContainmentAndScopes) {
  struct Within {
    const char* dir;
    const char* path;
    bool want;
  } within[] = {
      {"/a/b", "/a/b", true},  {"/a/b", "/a/b/c/d.txt", true}, {"/a/b", "/a/bc", false},   {"/a/b", "/a", false},
      {"/a/b", "/x/y", false}, {"/", "/etc/passwd", true},     {"/a/b", "/a/b/..c", true}, {"", "/a", false},
  };
  // Whole components count, not text prefixes: "/a/bc" is outside "/a/b", while "..c" is an
  // ordinary name inside it. An empty folder contains nothing.
  for (const auto& c : within) EXPECT_EQ(IsApprovalPathWithin(c.dir, c.path), c.want) << c.dir << " " << c.path;

  testsupport::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp / "docs");
  std::ofstream(tmp / "docs/a.txt") << "x";
  EXPECT_EQ(ApprovalDirectoryOf(root + "/docs"), root + "/docs");
  EXPECT_EQ(ApprovalDirectoryOf(root + "/docs/a.txt"), root + "/docs");
  // Nothing exists at this path, so it is taken as a file and its parent is returned.
  EXPECT_EQ(ApprovalDirectoryOf(root + "/missing/b.txt"), root + "/missing");

  // For a root such as /tmp/x, relative_path() gives tmp/x, whose first component makes "/tmp".
  const std::string first = "/" + (*fs::path(root).relative_path().begin()).string();
  EXPECT_EQ(ApprovalTopDirectoryOf(root + "/docs/a.txt"), first);
  EXPECT_EQ(ApprovalTopDirectoryOf("/home/bob/docs/missing.txt"), "/home");
  EXPECT_EQ(ApprovalTopDirectoryOf("/a.txt"), "/");
  EXPECT_EQ(ApprovalTopDirectoryOf("/"), "/");
}

}  // namespace
}  // namespace approvaltest
