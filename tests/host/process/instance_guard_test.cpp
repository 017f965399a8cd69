/*
 * Exercises the lock that lets one supervisor own a configuration folder, and the files its owner
 * keeps there. TryAcquireInstanceGuard has three outcomes: a guard, a null guard when the lock is
 * already held, and an error when the folder can't be prepared. The owner records itself in the
 * metadata, then its child, and refreshes a heartbeat while that child is starting. A launch that
 * loses the lock must leave both files as they were.
 */
#include "host/process/instance_guard.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "host/process/helper_process.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace host {
namespace {

// A held lock is a success with a null guard, so callers can expect nullptr without a failure
// here. Only a real error is recorded as one, and it returns null as well.
std::unique_ptr<InstanceGuard> Acquire(const std::filesystem::path& dir, int64_t pid = ::getpid()) {
  auto g = TryAcquireInstanceGuard(dir, "/opt/velk/velk-agent", pid);
  EXPECT_TRUE(g.has_value()) << g.error().What();
  return g ? std::move(*g) : nullptr;
}

TEST(InstanceGuardTest, TakingTheLockWritesTheFirstMetadata) {
  testsupport::TempDir tmp;
  auto dir = tmp / "nested" / "velk-agent";  // created on the way
  auto guard = Acquire(dir, 4321);
  ASSERT_TRUE(guard);
  auto m = ReadInstanceMetadata(dir);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->supervisor_pid, 4321);
  // Taking the lock comes before there is a child, so its id stays 0 until MarkChildStarting.
  EXPECT_EQ(m->child_pid, 0);
  EXPECT_EQ(m->executable_path, "/opt/velk/velk-agent");
  EXPECT_EQ(m->status, "starting");
  EXPECT_EQ(m->acquired_at, m->updated_at);
  // The lock file itself carries no data; who holds the lock is read from the metadata.
  EXPECT_EQ(std::filesystem::file_size(dir / kInstanceLockFile), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / kInstanceHeartbeatFile));
}

TEST(InstanceGuardTest, HeldLockIsNoErrorAndLeavesTheFilesAlone) {
  testsupport::TempDir dir;
  auto first = Acquire(dir.path());
  ASSERT_TRUE(first);
  // Writes the metadata and the first heartbeat, so both files have content to compare after the
  // failed attempt.
  ASSERT_TRUE(first->MarkChildStarting(77));
  std::string meta = *utils::ReadFile(dir / kInstanceMetaFile);
  std::string beat = *utils::ReadFile(dir / kInstanceHeartbeatFile);

  // If the loser wrote anything, its pid 999 would replace the holder's in the metadata.
  EXPECT_EQ(Acquire(dir.path(), 999), nullptr);
  EXPECT_EQ(*utils::ReadFile(dir / kInstanceMetaFile), meta);
  EXPECT_EQ(*utils::ReadFile(dir / kInstanceHeartbeatFile), beat);

  ASSERT_TRUE(first->Release());
  ASSERT_TRUE(first->Release());  // a second release does nothing
  EXPECT_NE(Acquire(dir.path()), nullptr);
}

TEST(InstanceGuardTest, LockHeldByAnotherProcessFreesWhenItDies) {
  testsupport::TempDir tmp;
  auto dir = tmp / "cfg";
  testsupport::LockHolder holder(dir, tmp / "ready");
  ASSERT_TRUE(holder.held());
  auto holder_meta = ReadInstanceMetadata(dir);
  ASSERT_TRUE(holder_meta.has_value());
  EXPECT_EQ(holder_meta->supervisor_pid, holder.pid());

  EXPECT_EQ(Acquire(dir), nullptr);
  // SIGKILL leaves the holder no chance to clean up, so the lock has to fall with the process.
  // Kill also waits for its end, which keeps the next attempt from racing with it.
  holder.Kill();
  auto guard = Acquire(dir);
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(ReadInstanceMetadata(dir)->supervisor_pid, ::getpid());
}

TEST(InstanceGuardTest, HeartbeatOnlyWhileStartingForThisChild) {
  testsupport::TempDir dir;
  auto guard = Acquire(dir.path());
  ASSERT_TRUE(guard);
  ASSERT_TRUE(guard->MarkChildStarting(50));
  auto beat = ReadInstanceHeartbeat(dir.path());
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->supervisor_pid, ::getpid());
  EXPECT_EQ(beat->child_pid, 50);

  // The result has two layers: an error if the metadata can't be read, otherwise whether a
  // heartbeat was written.
  auto again = guard->TouchStartingHeartbeat(50);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_GT(ReadInstanceHeartbeat(dir.path())->timestamp, beat->timestamp);

  // An earlier child's id no longer counts.
  EXPECT_FALSE(*guard->TouchStartingHeartbeat(49));

  // This changes the metadata through the folder, without the guard. The guard has to read the
  // file again to notice that the child is no longer starting.
  ASSERT_TRUE(MarkInstanceReady(dir.path(), 50));
  std::string before = *utils::ReadFile(dir / kInstanceHeartbeatFile);
  auto after_ready = guard->TouchStartingHeartbeat(50);
  ASSERT_TRUE(after_ready.has_value());
  EXPECT_FALSE(*after_ready);
  EXPECT_EQ(*utils::ReadFile(dir / kInstanceHeartbeatFile), before);

  ASSERT_TRUE(guard->MarkStopping());
  auto m = ReadInstanceMetadata(dir.path());
  EXPECT_EQ(m->status, "stopping");
  EXPECT_EQ(m->child_pid, 50);

  // Missing metadata is an error while the lock is held. After Release the same call returns a
  // plain false, though the file is still missing, because a guard without its lock has nothing to
  // refresh.
  std::filesystem::remove(dir / kInstanceMetaFile);
  EXPECT_FALSE(guard->TouchStartingHeartbeat(50).has_value());
  ASSERT_TRUE(guard->Release());
  auto released = guard->TouchStartingHeartbeat(50);
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(*released);
}

TEST(InstanceGuardTest, FolderThatCannotBeCreated) {
  testsupport::TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root.
  ASSERT_TRUE(utils::WriteFile(tmp / "file", "x"));
  auto g = TryAcquireInstanceGuard(tmp / "file" / "velk-agent", "/x", 1);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().What().rfind("create app config dir: ", 0), 0u) << g.error().What();
}

}  // namespace
}  // namespace host
