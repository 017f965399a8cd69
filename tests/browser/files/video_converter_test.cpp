/*
 * Runs ConvertWebMToMP4 against a shell script named ffmpeg, so the tests see the exact arguments,
 * the output path and the error text without encoding anything. The fixture puts
 * data/t1/run/clip.webm in a fresh temporary folder, and a test installs its script, or leaves it
 * out, before the call. PATH belongs to the whole process, so it is saved before each test and put
 * back after.
 */
#include "browser/files/video_converter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;

// Puts a stand-in ffmpeg first on PATH for the life of the test.
class VideoConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    fs::create_directories(bin_);
    run_ = dir_.path() / "data" / "t1" / "run";
    fs::create_directories(run_);
    ASSERT_TRUE(utils::WriteFile(run_ / "clip.webm", "webm"));
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void InstallFfmpeg(const std::string& body) {
    // The script needs its execute bit to be run, and its folder comes first on PATH so that it
    // wins over an installed ffmpeg.
    ASSERT_TRUE(utils::WriteFile(bin_ / "ffmpeg", "#!/bin/sh\n" + body, 0755));
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }

  testsupport::TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  fs::path bin_ = dir_.path() / "bin";
  fs::path run_;
  std::string old_path_;
};

TEST_F(VideoConverterTest, ConvertsBesideTheRunFolderWithFixedArguments) {
  fs::path args = dir_.path() / "args.txt";
  // Writes each argument on its own line; the loop then leaves the last one, the output path, in
  // out.
  InstallFfmpeg("printf '%s\\n' \"$@\" > '" + args.string() + "'\nfor a; do out=$a; done\nprintf mp4 > \"$out\"\n");

  auto r = browser::ConvertWebMToMP4(run_ / "clip.webm");
  ASSERT_TRUE(r) << r.error().What();
  fs::path mp4 = dir_.path() / "data" / "t1" / "videos" / "clip.mp4";
  EXPECT_EQ(*r, mp4);
  EXPECT_EQ(*utils::ReadFile(mp4), "mp4");
  EXPECT_TRUE(fs::exists(run_ / "clip.webm"));
  EXPECT_EQ(*utils::ReadFile(args), "-i\n" + (run_ / "clip.webm").string() +
                                        "\n-c:v\nlibx264\n-crf\n18\n-preset\nmedium\n-c:a\naac\n-b:a\n192k\n-y\n" +
                                        mp4.string() + "\n");
}

TEST_F(VideoConverterTest, FailureCarriesTheExitStatus) {
  InstallFfmpeg("echo broken >&2\nexit 3\n");
  auto r = browser::ConvertWebMToMP4(run_ / "clip.webm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "ffmpeg conversion failed: exit status 3");
}

TEST_F(VideoConverterTest, WithoutFfmpegNothingHappens) {
  // Only the empty bin folder is searched, so an ffmpeg installed on the machine isn't found
  // either.
  setenv("PATH", bin_.c_str(), 1);
  auto r = browser::ConvertWebMToMP4(run_ / "clip.webm");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, run_ / "clip.webm");
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "t1" / "videos"));

  // Still without ffmpeg: a missing input is an error, while an existing one came back
  // unconverted.
  auto missing = browser::ConvertWebMToMP4(run_ / "none.webm");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "input file does not exist: " + (run_ / "none.webm").string());
}

}  // namespace
