#include "utils/fs.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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

// Temporary files of `target` left in its folder.
int Leftovers(const fs::path& target) {
  int n = 0;
  std::error_code ec;
  const std::string prefix = target.filename().string() + ".tmp";
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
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
    auto step =
        c.step == utils::AtomicWriteStep::kWrite ? utils::AtomicWriteStep::kRename : utils::AtomicWriteStep::kWrite;
    EXPECT_FALSE(utils::WriteFileAtomic(c.target, "x", 0644, &step));
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(Leftovers(c.target), 0) << "the temporary file is removed";
  }
}

// Writers racing on one file (the supervisor and its child on the instance
// record, threads saving one file) each publish a whole file.
TEST(DurableWrites, RacingAtomicWritersEachPublishAWholeFile) {
  testsupport::TempDir tmp;
  const fs::path file = tmp / "instance.json";
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  std::atomic<int> failed{0}, torn{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto text = utils::ReadFile(file);
      if (text && !text->empty() && *text != a && *text != b) ++torn;
    }
  });
  {
    std::vector<std::jthread> writers;
    for (const std::string* data : {&a, &b, &a, &b})
      writers.emplace_back([&, data] {
        for (int i = 0; i < 50; ++i)
          if (!utils::WriteFileAtomic(file, *data, 0600)) ++failed;
      });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Leftovers(file), 0);
}

// A writer killed between its temporary file and the rename leaves the
// file behind; its name may come round again (the pid repeats after a
// restart, or in a container). The next writer of the file is not stopped
// by it and clears it, but leaves another writer's fresh one and files of
// other names alone.
TEST(DurableWrites, LeftoversOfAKilledWriterGoAtTheNextWrite) {
  testsupport::TempDir tmp;
  const fs::path file = tmp / "instance-meta.json";
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool stays;
  } cases[] = {
      {"instance-meta.json.tmp-" + pid + "-0", true, false},
      {"instance-meta.json.tmp-" + pid + "-1", true, false},
      {"instance-meta.json.tmp-1-0", true, false},
      {"instance-meta.json.tmp-1-0-3f2a9c0d11e4b7a8", true, false},
      {"instance-meta.json.tmp-77-4-00ff00ff00ff00ff", false, true},  // a live writer's
      {"instance-meta.json.tmp-notes", true, true},
      {"config.json.tmp-1-0", true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(utils::WriteFile(tmp / c.name, "{\"half"));
    if (c.old) fs::last_write_time(tmp / c.name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  ASSERT_TRUE(utils::WriteFileAtomic(file, "{}", 0600));
  EXPECT_EQ(utils::ReadFile(file).value_or(""), "{}");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), c.stays) << c.name;
}

}  // namespace
