/*
 * Drives a size-limited log through real files in a temporary folder: a test opens it with a byte
 * limit, writes, then reads back app.log and the one older generation beside it, app.log.1. The
 * size check comes before a write, so a piece of text lands whole in one file and is not split
 * across two. The later tests cover what happens when rotation or reopening fails, after Close,
 * and when the text holds a secret.
 */
#include "host/logging/rotating_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;

// A failed read becomes nullopt, so a missing app.log.1 compares equal to an empty want_older.
std::optional<std::string> ReadIf(const fs::path& p) {
  auto r = utils::ReadFile(p);
  if (!r) return std::nullopt;
  return *r;
}

TEST(RotatingFile, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::optional<std::string> existing, existing_older;
    std::vector<std::string> writes;
    std::string want;
    std::optional<std::string> want_older;
  };
  // With limit 10, "12345" and "67890" make exactly 10 bytes and stay together, while "123456" and
  // "7890X" would make 11, so the first is moved aside. An empty file is not rotated, which is why
  // ten bytes go in whole under a limit of 4.
  const Case cases[] = {
      {"filling exactly to the limit", 10, {}, {}, {"12345", "67890"}, "1234567890", {}},
      {"passing the limit", 10, {}, {}, {"123456", "7890X"}, "7890X", "123456"},
      {"oversized write into an empty file", 4, {}, {}, {"0123456789"}, "0123456789", {}},
      {"write after an oversized one", 4, {}, {}, {"0123456789", "ab"}, "ab", "0123456789"},
      {"size found at open", 10, "12345678", {}, {"abc"}, "abc", "12345678"},
      {"older generation replaced", 3, {}, "old", {"aaa", "bbb"}, "bbb", "aaa"},
      {"appends to what is there", 10, "12", "old", {"34"}, "1234", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::path path = dir / "app.log";
    if (c.existing) {
      ASSERT_TRUE(utils::WriteFile(path, *c.existing));
    }
    if (c.existing_older) {
      ASSERT_TRUE(utils::WriteFile(dir / "app.log.1", *c.existing_older));
    }
    // The earlier files must exist before this call: the 8 bytes already in app.log count, so 8 +
    // 3 passes 10 at the first write.
    auto file = host::OpenRotatingFile(path, c.limit);
    ASSERT_TRUE(file) << file.error().What();
    for (const auto& w : c.writes) {
      auto n = (*file)->Write(w);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, w.size());
    }
    EXPECT_EQ(ReadIf(path), c.want);
    EXPECT_EQ(ReadIf(dir / "app.log.1"), c.want_older);
  }
}

// When the old file can't be moved aside the log starts over instead of
// growing without bound.
TEST(RotatingFile, StartsOverWhenTheOlderNameIsTaken) {
  testsupport::TempDir dir;
  ASSERT_TRUE(utils::MakeDirs(dir / "app.log.1"));
  // The entry inside keeps the folder from being replaced by a rename or taken away by a plain
  // remove.
  ASSERT_TRUE(utils::WriteFile(dir / "app.log.1" / "keep", "x"));
  auto file = host::OpenRotatingFile(dir / "app.log", 5);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("1234"));
  ASSERT_TRUE((*file)->Write("5678"));
  ASSERT_TRUE((*file)->Write("9"));
  // 4 + 4 passes 5, so "1234" is discarded; "5678" and "9" then fill exactly 5 bytes.
  EXPECT_EQ(ReadIf(dir / "app.log"), "56789");
  EXPECT_TRUE(fs::is_directory(dir / "app.log.1"));
}

// A rotation whose new file can't be opened (its folder is gone for a
// while) must not silence the log for good.
TEST(RotatingFile, ReopensAfterAFailedRotation) {
  testsupport::TempDir dir;
  const fs::path logs = dir / "logs";
  ASSERT_TRUE(utils::MakeDirs(logs));
  auto file = host::OpenRotatingFile(logs / "app.log", 10);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("0123456789"));
  fs::remove_all(logs);
  // 10 + 4 passes the limit and forces a rotation while the folder is gone; the text is dropped,
  // yet Write still reports success.
  ASSERT_TRUE((*file)->Write("lost"));
  ASSERT_TRUE(utils::MakeDirs(logs));
  ASSERT_TRUE((*file)->Write("back"));
  ASSERT_TRUE((*file)->Write("again"));
  EXPECT_EQ(ReadIf(logs / "app.log"), "backagain");
}

TEST(RotatingFile, DropsWritesAfterClose) {
  testsupport::TempDir dir;
  auto file = host::OpenRotatingFile(dir / "app.log", 4);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("abc"));
  (*file)->Close();
  auto n = (*file)->Write("defgh");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(ReadIf(dir / "app.log"), "abc");
  // 3 + 5 would pass the limit of 4, so the absent older file shows that a closed log does not
  // rotate either.
  EXPECT_FALSE(fs::exists(dir / "app.log.1"));
}

// Every log file is written through here, so whatever part of the program
// logs a secret of a known shape, the file never holds it.
TEST(RotatingFile, KeepsNoSecretOfAKnownShape) {
  testsupport::TempDir dir;
  auto file = host::OpenRotatingFile(dir / "app.log", 1 << 20);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("output={\"apikey\":\"sk-proj-AbC0123456789abcdefXYZ\"}\n"));
  ASSERT_TRUE((*file)->Write("plain line\n"));
  // Just the value is masked; the key, the quotes and the following line come through unchanged.
  EXPECT_EQ(ReadIf(dir / "app.log"), "output={\"apikey\":\"***\"}\nplain line\n");
}

TEST(RotatingFile, OpenFailsForAMissingFolder) {
  testsupport::TempDir dir;
  EXPECT_FALSE(host::OpenRotatingFile(dir / "no" / "app.log", 10));
}

}  // namespace
