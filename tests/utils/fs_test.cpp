#include "utils/fs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <utility>

#include "support/temp_dir.h"
#include "utils/crypto.h"

// Records which folders this program syncs, then syncs as usual. The
// definition takes the place of the C library's for the whole test program.
namespace {
std::mutex g_sync_mu;
std::set<std::pair<dev_t, ino_t>> g_synced_dirs;
}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::lock_guard lock(g_sync_mu);
    g_synced_dirs.insert({st.st_dev, st.st_ino});
  }
  return real(fd);
}

namespace {

namespace fs = std::filesystem;

bool WasSynced(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  std::lock_guard lock(g_sync_mu);
  return g_synced_dirs.count({st.st_dev, st.st_ino}) > 0;
}

// A rename or link is only durable once its folder is synced too.
TEST(DurableWrites, SyncTheFolderAfterTheRenameOrLink) {
  testsupport::TempDir tmp;
  const fs::path files = tmp / "files", keys = tmp / "keys";
  ASSERT_TRUE(utils::MakeDirs(files));
  ASSERT_TRUE(utils::MakeDirs(keys));

  ASSERT_TRUE(utils::WriteFileAtomic(files / "config.json", "{}", 0600));
  EXPECT_TRUE(WasSynced(files));

  utils::ResetKeyFileForTesting();
  utils::InitKeyFile(keys);
  ASSERT_TRUE(utils::GetKey());
  utils::ResetKeyFileForTesting();
  EXPECT_TRUE(WasSynced(keys));
}

TEST(DurableWrites, AtomicWriteNamesTheStepThatFailed) {
  testsupport::TempDir tmp;
  struct Case {
    const char* name;
    fs::path target;
    utils::AtomicWriteStep step;
  } cases[] = {
      {"no folder for the temporary file", tmp / "missing" / "a.json", utils::AtomicWriteStep::kWrite},
      {"a folder with content in the way", tmp / "taken", utils::AtomicWriteStep::kRename},
  };
  ASSERT_TRUE(utils::MakeDirs(tmp / "taken" / "inside"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = c.step == utils::AtomicWriteStep::kWrite ? utils::AtomicWriteStep::kRename
                                                         : utils::AtomicWriteStep::kWrite;
    EXPECT_FALSE(utils::WriteFileAtomic(c.target, "x", 0644, &step));
    EXPECT_EQ(step, c.step);
    fs::path temp = c.target;
    temp += ".tmp";
    EXPECT_FALSE(fs::exists(temp)) << "the temporary file is removed";
  }
}

}  // namespace
