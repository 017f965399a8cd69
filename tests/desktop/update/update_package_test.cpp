/*
 * Builds small zip files with libzip and runs the package functions on them: telling a zip from a
 * bare program, unpacking with names, modes and size checked, and finding the program in the
 * result. Each test works in its own temporary folder, and the unpacked files are inspected on
 * disk.
 */
#include "desktop/update/update_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace desktop {
namespace {

struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // with the file type bits, as zip keeps them
};

// A zip with these entries; a name ending in "/" is a folder.
std::filesystem::path MakeZip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close,
      // so entries must stay alive until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << e.name;
    // Unix zips keep the mode in the upper 16 bits of the external attributes, hence the shift.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

TEST(UpdatePackage, RecognisesZipPackages) {
  testsupport::TempDir dir;
  auto plain = dir / "plain";
  auto signed_zip = dir / "sig";
  // The literal is split because "\x7fE" would be read as one longer hex escape.
  ASSERT_TRUE(utils::WriteFile(plain,
                               "\x7f"
                               "ELF...."));
  ASSERT_TRUE(utils::WriteFile(signed_zip, std::string("PK\x03\x04rest", 8)));
  // Any one sign is enough: a .zip ending in either case before a query or fragment, a zip content
  // type, or the PK signature in the file. A folder called zip in the address does not count.
  struct Case {
    std::string url, content_type;
    std::filesystem::path file;
    bool zip;
  } cases[] = {
      {"https://h/dl/velk-agent-3.2.7.ZIP?sig=abc", "", plain, true},
      {"https://h/dl/velk.zip#frag", "", plain, true},
      {"https://h/dl/velk-agent", "application/x-zip-compressed", plain, true},
      {"https://h/dl/velk-agent", "", signed_zip, true},
      {"https://h/dl/velk-agent", "application/octet-stream", plain, false},
      {"https://h/zip/velk-agent", "", plain, false},
      {"C:\\dl\\pkg.zip", "", plain, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsZipUpdatePackage(c.url, c.content_type, c.file), c.zip) << c.url;
}

TEST(UpdatePackage, RefusesEntriesThatLeaveTheFolder) {
  testsupport::TempDir dir;
  // The mode 0120777 marks a symbolic link, whose target is stored as the entry's data.
  const std::vector<std::pair<std::string, Entry>> bad = {
      {"climbs", {"../evil", "x"}},
      {"climbs inside", {"a/../../evil", "x"}},
      {"backslash climb", {"..\\evil", "x"}},
      {"absolute", {"/tmp/evil", "x"}},
      {"link", {"link", "/etc/passwd", 0120777}},
  };
  int n = 0;
  for (const auto& [what, entry] : bad) {
    // The good entry comes first, so finding it absent later shows that the names are checked
    // before anything is written.
    auto zip = MakeZip(dir / "bad.zip", {{"ok.txt", "fine"}, entry});
    auto out = dir / ("out-" + std::to_string(n++));
    auto r = ExtractZip(zip, out);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().What(), "invalid file path: " + entry.name) << what;
    EXPECT_FALSE(std::filesystem::exists(out / "ok.txt")) << what << ": nothing is written";
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil"));
}

TEST(UpdatePackage, ExtractsWithSafeModesAndFindsTheProgram) {
  testsupport::TempDir dir;
  auto zip = MakeZip(dir / "pkg.zip", {
                                          {"bin/", ""},
                                          {"bin/aaa-tool", "#!/bin/sh\n", 0104755},  // setuid
                                          {"bin/velk-agent", "new build", 0106755},
                                          {"docs/readme.txt", "hi"},
                                      });
  auto out = dir / "out";
  ASSERT_TRUE(ExtractZip(zip, out));
  struct stat st {};
  ASSERT_EQ(stat((out / "bin/velk-agent").c_str(), &st), 0);
  // The mask 07777 keeps the set-id bits in view: the entry's 06755 must come out as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((out / "docs/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*utils::ReadFile(out / "bin/velk-agent"), "new build");

  // The program's own name wins; else the first executable in walk order.
  EXPECT_EQ(*FindExecutable(out, "velk-agent"), out / "bin/velk-agent");
  EXPECT_EQ(*FindExecutable(out, "other-name"), out / "bin/aaa-tool");
  // docs holds only a 0644 file, so there is nothing to fall back on.
  auto none = FindExecutable(out / "docs", "velk-agent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "No executable file found in the zip package");

  // The limit is 5 bytes and the first script alone has 10.
  EXPECT_FALSE(ExtractZip(zip, dir / "small", 5)) << "content above the limit";
}

}  // namespace
}  // namespace desktop
