/*
 * Exercises ExtensionFileService on a real temporary directory tree: saving base64 data, moving
 * downloads into a task's run folder and writing output variables as JSON. The fixture makes a
 * home with a downloads folder and gives that folder to the service as a permitted source. Work
 * and Run spell out where results should land, so tests compare real paths and contents. Refusals
 * are checked by the start of the error text and, in several tests, by what is left on disk. The
 * last test sends the same operations as raw JSON messages through the ExtensionFiles interface.
 */
#include "browser/files/extension_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/file_size_cap.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;
using browser::ExtensionFileService;
using utils::Json;

// "hello" in base64, and a prefix long enough that the whole text passes
// the 100-character mark.
constexpr const char* kHello = "aGVsbG8=";

// Returns 120 characters: 90 bytes make 30 whole groups of three, each encoded as four characters,
// so no padding is needed. The decoded bytes go to plain, which must not be null.
std::string LongBase64(std::string* plain) {
  *plain = std::string(90, 'x');
  std::string b64;
  // 90 'x' bytes: 30 groups of "xxx" = "eHh4".
  for (int i = 0; i < 30; ++i) b64 += "eHh4";
  return b64;
}

class ExtensionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads_);
    // Records the path instead of converting anything, so tests can see which files were handed
    // over and in what order.
    files_.SetVideoConverter([this](const fs::path& p) { converted_.push_back(p); });
  }

  fs::path Work() const { return home_.AppDir() / "work"; }
  fs::path Run(const std::string& task = "t1") const { return Work() / "data" / task / "run"; }

  // Every regular file below the temporary home, as paths relative to it.
  std::vector<std::string> AllFiles() const {
    // Directories are left out, so an empty folder doesn't show in the result. The list is sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), home_.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first because downloads_ is built from its path and files_ from downloads_; members
  // are initialised in the order of declaration.
  testsupport::ConfigHome home_;
  fs::path downloads_ = home_.path() / "Downloads";
  ExtensionFileService files_{{downloads_}};
  std::vector<fs::path> converted_;
};

TEST_F(ExtensionFilesTest, SaveFileNamesAndPrefixes) {
  std::string plain;
  const std::string long_b64 = LongBase64(&plain);
  // Backslashes count as separators like slashes do, so "..\\..\\evil.png" leaves just evil.png. A
  // name of ".." leaves nothing usable and gets the same default as an empty one. The data-URL
  // case is 142 characters long with its comma at index 21, so the prefix is cut off before
  // decoding.
  struct Case {
    const char* label;
    std::string step_id, data, file_name;
    std::string expect_name;  // empty: any capture_<seconds>.png
    std::string expect_content;
  } cases[] = {
      {"plain", "", kHello, "a.txt", "a.txt", "hello"},
      {"data-URL prefix on long data", "", "data:image/png;base64," + long_b64, "p.png", "p.png", plain},
      {"backslash climb", "", kHello, "..\\..\\evil.png", "evil.png", "hello"},
      {"slash climb", "", kHello, "../../evil2.png", "evil2.png", "hello"},
      {"step name", "s1", kHello, "", "s1_screen.png", "hello"},
      {"no names", "", kHello, "", "", "hello"},
      {"dot-dot name", "", kHello, "..", "", "hello"},
      {"line breaks skipped", "", "aGVs\r\nbG8=", "wrapped.txt", "wrapped.txt", "hello"},
  };
  for (const auto& c : cases) {
    auto r = files_.SaveFile({.task_id = "t1", .step_id = c.step_id, .data = c.data, .file_name = c.file_name});
    ASSERT_TRUE(r) << c.label << ": " << r.error().What();
    fs::path path = (*r)["path"].get<std::string>();
    // Whatever the name contained, the result must lie directly in the run folder.
    EXPECT_EQ(path.parent_path(), Run()) << c.label;
    if (c.expect_name.empty()) {
      std::string name = path.filename().string();
      // The default name contains the time, so only its two ends can be checked.
      EXPECT_TRUE(name.starts_with("capture_") && name.ends_with(".png")) << c.label << ": " << name;
    } else {
      EXPECT_EQ(path.filename(), c.expect_name) << c.label;
    }
    EXPECT_EQ(*utils::ReadFile(path), c.expect_content) << c.label;
    // That is mode 0644: the owner may write, everyone may read, and nobody may execute.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST_F(ExtensionFilesTest, SaveFileRefusals) {
  std::string plain;
  const std::string long_b64 = LongBase64(&plain);
  // The short data URL has only 31 characters, below the 100 mark, so its prefix stays and the
  // colon isn't valid base64. In the next case the text is long enough, but its comma stands at
  // index 60, too late to end a prefix, and the error names that byte. "aGVsbG8" has seven
  // characters, which is not a multiple of four.
  struct Case {
    const char* label;
    std::string task_id, data;
    std::string error_prefix;
  } cases[] = {
      {"no task", "", kHello, "TaskID or Data is missing"},
      {"no data", "t1", "", "TaskID or Data is missing"},
      {"task climbs", "../t1", kHello, "TaskID or Data is missing"},
      {"task is a path", "a/b", kHello, "TaskID or Data is missing"},
      {"short data keeps its prefix", "t1", "data:text/plain;base64,aGVsbG8=", "Base64 decode failed: illegal base64"},
      {"comma after the 50th character", "t1", std::string(60, 'A') + "," + long_b64,
       "Base64 decode failed: illegal base64 data at input byte 60"},
      {"missing padding", "t1", "aGVsbG8", "Base64 decode failed: illegal base64"},
      {"padding inside", "t1", "aG==bG8=", "Base64 decode failed: illegal base64"},
  };
  for (const auto& c : cases) {
    auto r = files_.SaveFile({.task_id = c.task_id, .data = c.data, .file_name = "x.png"});
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().What().starts_with(c.error_prefix)) << c.label << ": " << r.error().What();
  }
  browser::SaveFileRequest huge{.task_id = "t1", .file_name = "x.png"};
  // One character over the limit, counted on the encoded text. The size error must come up rather
  // than a decoding error.
  huge.data.assign(browser::kMaxSaveFileData + 1, 'A');
  auto too_large = files_.SaveFile(huge);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().What(), "File too large (max 50MB)");
  // Looks through the whole home and not just the run folder, so a file written by a climbing task
  // id would be found as well.
  EXPECT_EQ(AllFiles(), std::vector<std::string>{}) << "nothing written";
}

TEST_F(ExtensionFilesTest, SaveFileDoesNotWriteThroughALink) {
  testsupport::TempDir outside;
  ASSERT_TRUE(utils::WriteFile(outside / "target.txt", "untouched"));
  ASSERT_TRUE(utils::MakeDirs(Run()));
  // The link bears the very name the save will use. An ordinary open for writing would follow it
  // and overwrite the target outside.
  fs::create_symlink(outside / "target.txt", Run() / "shot.png");

  auto r = files_.SaveFile({.task_id = "t1", .data = kHello, .file_name = "shot.png"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("Write file failed: ")) << r.error().What();
  EXPECT_EQ(*utils::ReadFile(outside / "target.txt"), "untouched");
}

TEST_F(ExtensionFilesTest, OnlyLowerCaseWebmIsConverted) {
  ASSERT_TRUE(files_.SaveFile({.task_id = "t1", .data = kHello, .file_name = "clip.webm"}));
  ASSERT_TRUE(files_.SaveFile({.task_id = "t1", .data = kHello, .file_name = "clip.WEBM"}));
  ASSERT_TRUE(utils::WriteFile(downloads_ / "rec.webm", "w"));
  ASSERT_TRUE(files_.MigrateDownloadedFile({.task_id = "t1", .source_path = (downloads_ / "rec.webm").string()}));
  // Both ways in, saving and moving, hand over the final path in the run folder, and clip.WEBM is
  // missing because the extension is matched by case.
  EXPECT_EQ(converted_, (std::vector<fs::path>{Run() / "clip.webm", Run() / "rec.webm"}));
}

TEST_F(ExtensionFilesTest, DownloadTargets) {
  // An unusable subfolder isn't an error; the file goes to the run folder instead. "a/../b"
  // reduces to b and is accepted, while "a/../../b" climbs out and is not. "v1..2" also falls
  // back, although it is a plain name that happens to hold two dots. An absolute path is accepted
  // below the downloads folder, but not if it leaves that folder again through "..".
  struct Case {
    std::string subdir;
    fs::path expect_dir;
  } cases[] = {
      {"", Run()},
      {"reports/2024", Run() / "reports" / "2024"},
      {"reports\\2025", Run() / "reports" / "2025"},
      {"../x", Run()},
      {"v1..2", Run()},
      {"a/../b", Run() / "b"},
      {"a/../../b", Run()},
      {(downloads_ / "keep").string(), downloads_ / "keep"},
      {(downloads_ / ".." / "escape").string(), Run()},
      {"/etc/velk-test", Run()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Several cases end in the same folder, so each gets its own file name and can't pass on the
    // result of an earlier one.
    std::string name = "f" + std::to_string(n++) + ".bin";
    ASSERT_TRUE(utils::WriteFile(downloads_ / name, "data"));
    auto r = files_.MigrateDownloadedFile(
        {.task_id = "t1", .subdir = c.subdir, .source_path = (downloads_ / name).string()});
    ASSERT_TRUE(r) << c.subdir << ": " << r.error().What();
    EXPECT_EQ((*r)["path"], (c.expect_dir / name).string()) << c.subdir;
    EXPECT_EQ(*utils::ReadFile(c.expect_dir / name), "data") << c.subdir;
    // A move, not a copy: the source has to be gone once the file is in place.
    EXPECT_FALSE(fs::exists(downloads_ / name)) << c.subdir;
  }
  EXPECT_FALSE(fs::exists("/etc/velk-test"));
  EXPECT_FALSE(fs::exists(home_.path() / "escape"));
}

TEST_F(ExtensionFilesTest, DownloadNames) {
  struct Case {
    std::string file_name, expect;
  } cases[] = {
      {"", "report.pdf"},
      {"renamed.pdf", "renamed.pdf"},
      {"../../up.pdf", "up.pdf"},
      {"..", "report.pdf"},
  };
  for (const auto& c : cases) {
    // Written again in each round because the move takes it away. The first and last cases both
    // end as report.pdf, so the last one also shows that an existing target is replaced.
    ASSERT_TRUE(utils::WriteFile(downloads_ / "report.pdf", "pdf"));
    auto r = files_.MigrateDownloadedFile(
        {.task_id = "t1", .source_path = (downloads_ / "report.pdf").string(), .file_name = c.file_name});
    ASSERT_TRUE(r) << c.file_name << ": " << r.error().What();
    EXPECT_EQ((*r)["path"], (Run() / c.expect).string()) << c.file_name;
  }
}

TEST_F(ExtensionFilesTest, DownloadSourceRefusals) {
  testsupport::TempDir outside;
  ASSERT_TRUE(utils::WriteFile(outside / "secret.txt", "s"));
  ASSERT_TRUE(utils::WriteFile(downloads_ / "real.txt", "r"));
  // The link lies in the downloads folder, but its target doesn't. It is refused as "not a regular
  // file", so the last part of the path is examined without following it.
  fs::create_symlink(outside / "secret.txt", downloads_ / "link.txt");
  fs::create_directories(downloads_ / "folder");
  // A folder link inside the downloads that leads out of them.
  fs::create_directory_symlink(outside.path(), downloads_ / "via");

  // "via/secret.txt" looks as if it were below the downloads folder, and only resolving the folder
  // link shows that it is outside. The sources are real files where the error isn't about the
  // source itself, so each case fails for the reason it names.
  struct Case {
    const char* label;
    std::string task_id, source;
    std::string error_prefix;
  } cases[] = {
      {"no task", "", (downloads_ / "real.txt").string(), "TaskID or SourcePath is missing"},
      {"no source", "t1", "", "TaskID or SourcePath is missing"},
      {"task climbs", "..", (downloads_ / "real.txt").string(), "TaskID or SourcePath is missing"},
      {"missing", "t1", (downloads_ / "none.txt").string(), "Source file not found: "},
      {"folder", "t1", (downloads_ / "folder").string(), "Source is a directory, not a file: "},
      {"link", "t1", (downloads_ / "link.txt").string(), "Source is not a regular file: "},
      {"outside", "t1", (outside / "secret.txt").string(), "Source is outside the download and work folders: "},
      {"outside through a folder link", "t1", (downloads_ / "via" / "secret.txt").string(),
       "Source is outside the download and work folders: "},
  };
  for (const auto& c : cases) {
    auto r = files_.MigrateDownloadedFile({.task_id = c.task_id, .source_path = c.source});
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().What().starts_with(c.error_prefix)) << c.label << ": " << r.error().What();
  }
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_TRUE(fs::exists(downloads_ / "real.txt"));
  // A refused request must not even create the run folder, which is a stronger check than finding
  // no files in it.
  EXPECT_FALSE(fs::exists(Run()));
}

TEST_F(ExtensionFilesTest, DownloadFromTheWorkFolderIsAllowed) {
  // The work folder is accepted as a source without being passed to the constructor, which was
  // given only the downloads folder.
  ASSERT_TRUE(utils::MakeDirs(Work() / "tmp"));
  ASSERT_TRUE(utils::WriteFile(Work() / "tmp" / "made.csv", "a,b"));
  auto r = files_.MigrateDownloadedFile({.task_id = "t2", .source_path = (Work() / "tmp" / "made.csv").string()});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*utils::ReadFile(Run("t2") / "made.csv"), "a,b");
}

TEST_F(ExtensionFilesTest, FailedMoveKeepsTheSource) {
  ASSERT_TRUE(utils::WriteFile(downloads_ / "clash", "original"));
  // Puts a directory that isn't empty where the file should go. It can't be replaced by a rename,
  // so the move fails whatever rights the test runs with.
  ASSERT_TRUE(utils::MakeDirs(Run() / "clash" / "occupied"));
  auto r = files_.MigrateDownloadedFile({.task_id = "t1", .source_path = (downloads_ / "clash").string()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("Create target failed: ")) << r.error().What();
  EXPECT_EQ(*utils::ReadFile(downloads_ / "clash"), "original");
}

// Across file systems the move becomes a copy followed by the deletion of
// the source.
TEST_F(ExtensionFilesTest, MoveAcrossFileSystemsCopies) {
  struct stat shm {
  }, home{};
  // rename works only within one file system, and equal device numbers would mean that the copying
  // path is never reached.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home_.path().c_str(), &home) != 0 || shm.st_dev == home.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/dev/shm/velk-dl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path other_downloads = tmpl;
  // A second service with its own downloads folder; the fixture's home still decides where the run
  // folder lies.
  ExtensionFileService files{{other_downloads}};
  ASSERT_TRUE(utils::WriteFile(other_downloads / "big.bin", std::string(200000, 'b')));

  auto r = files.MigrateDownloadedFile({.task_id = "t1", .source_path = (other_downloads / "big.bin").string()});
  EXPECT_TRUE(r) << r.error().What();
  EXPECT_EQ(utils::ReadFile(Run() / "big.bin")->size(), 200000u);
  EXPECT_FALSE(fs::exists(other_downloads / "big.bin"));

  // A copy cut short (a full disk) leaves no partial file and the source.
  ASSERT_TRUE(utils::WriteFile(other_downloads / "cut.bin", std::string(200000, 'c')));
  {
    // The cap is half the size of the source, so the copy starts and then fails partway. The inner
    // block confines it to this one call.
    testsupport::FileSizeCap cap(100000);
    auto cut = files.MigrateDownloadedFile({.task_id = "t1", .source_path = (other_downloads / "cut.bin").string()});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().What().starts_with("Copy file failed: write ")) << cut.error().What();
  }
  EXPECT_FALSE(fs::exists(Run() / "cut.bin"));
  // The source may be deleted only after a complete copy, so it must still have its full size
  // here.
  EXPECT_EQ(utils::ReadFile(other_downloads / "cut.bin")->size(), 200000u);
  fs::remove_all(other_downloads);
}

TEST_F(ExtensionFilesTest, OutputVariableFiles) {
  struct Case {
    std::string task_id, var;
    Json value;
    std::string expect;  // empty: nothing written
  } cases[] = {
      {"t1", "result", {{"x", 1}}, R"({"x":1})"},
      {"t1", "sorted", {{"b", 1}, {"a", "<tag>"}}, R"({"a":"\u003ctag\u003e","b":1})"},
      {"t1", "nothing", Json(), "null"},
      {"t1", "../evil", 1, ""},
      {"t1", "a/b", 1, ""},
      {"t1", "..", 1, ""},
      {"t1", "", 1, ""},
      {"../t1", "climb", 1, ""},
  };
  for (const auto& c : cases) {
    // The call's result isn't used, so a refused name can be noticed only by the missing file in
    // the listing below.
    files_.WriteOutputVarFile({.task_id = c.task_id, .output_var = c.var, .output_value = c.value});
    if (!c.expect.empty()) {
      EXPECT_EQ(*utils::ReadFile(Run() / (c.var + ".json")), c.expect) << c.var;
    }
  }
  // The listing covers the whole home, so a file that escaped the run folder would appear here as
  // an extra entry.
  EXPECT_EQ(AllFiles(), (std::vector<std::string>{"velk-agent/work/data/t1/run/nothing.json",
                                                  "velk-agent/work/data/t1/run/result.json",
                                                  "velk-agent/work/data/t1/run/sorted.json"}));
}

// The router hands over the extension's messages as they came.
TEST_F(ExtensionFilesTest, RouterMessages) {
  // Calls go through the base type to reach the versions that take raw JSON instead of request
  // structs.
  browser::ExtensionFiles& port = files_;
  auto saved = port.SaveFile(
      Json{{"type", "save_file"}, {"messageId", "m1"}, {"taskId", "t1"}, {"data", kHello}, {"fileName", "m.txt"}});
  ASSERT_TRUE(saved) << saved.error().What();
  EXPECT_EQ(*saved, Json({{"path", (Run() / "m.txt").string()}}));
  // A number as the task id is refused and not converted to text.
  EXPECT_FALSE(port.SaveFile(Json{{"taskId", 5}}));

  ASSERT_TRUE(utils::WriteFile(downloads_ / "d.txt", "d"));
  ASSERT_TRUE(port.MigrateDownloadedFile(Json{{"taskId", "t1"}, {"sourcePath", (downloads_ / "d.txt").string()}}));
  EXPECT_TRUE(fs::exists(Run() / "d.txt"));

  // The inner braces build the object {"n":2}, and the step message's type key plays no part in
  // what is written.
  port.WriteOutputVarFile(
      Json{{"type", "task_step_complete"}, {"taskId", "t1"}, {"outputVar", "v"}, {"outputValue", {{"n", 2}}}});
  EXPECT_EQ(*utils::ReadFile(Run() / "v.json"), R"({"n":2})");
}

}  // namespace
