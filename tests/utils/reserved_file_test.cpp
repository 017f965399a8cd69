#include "utils/reserved_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

// The room is taken at the open and every write stays inside it; what was
// last written is what a later process reads, a shorter text leaving no
// tail of the longer one before it.
TEST(ReservedFile, WritesStayInTheRoomTakenAtTheOpen) {
  testsupport::TempDir dir;
  const auto path = dir / "held";
  {
    auto file = utils::ReservedFile::Open(path, 4096);
    ASSERT_TRUE(file) << file.error().What();
    EXPECT_EQ(file->Read().value_or("?"), "");
    ASSERT_TRUE(file->Write(std::string(3000, 'a')));
    ASSERT_TRUE(file->Write("[1,2]"));
    auto refused = file->Write(std::string(4097, 'b'));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().What().find("don't fit"), std::string::npos) << refused.error().What();
    EXPECT_FALSE(file->Write(std::string("a\0b", 3)));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_GE(st.st_blocks * 512, 4096) << "the room is not really taken";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = utils::ReservedFile::Open(path, 1024);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->capacity(), 4096u) << "a file already larger keeps its room";
  EXPECT_EQ(again->Read().value_or("?"), "[1,2]");
  ASSERT_TRUE(again->Write(""));
  EXPECT_EQ(again->Read().value_or("?"), "");
  EXPECT_EQ(utils::ReadFile(path).value_or(""), std::string(4096, '\0'));
}

}  // namespace
