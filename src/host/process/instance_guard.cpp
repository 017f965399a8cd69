/*
 * Takes the flock and keeps the metadata and heartbeat files for its holder. The open descriptor
 * is the ownership of the lock: TryAcquireInstanceGuard passes it to the guard, and Release or the
 * destructor closes it and leaves lock_fd_ at -1. mu_ covers both lock_fd_ and meta_, so updates,
 * heartbeats and a release from different threads run one after another. Releasing leaves both
 * JSON files on disk.
 */
#include "host/process/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "utils/format.h"
#include "utils/fs.h"

namespace host {

namespace fs = std::filesystem;

// Members are initialised in the order the class declares them. The two file paths must stay
// declared before config_dir_, because its initialiser moves the parameter they are built from.
InstanceGuard::InstanceGuard(fs::path config_dir, int lock_fd, InstanceMetadata meta)
    : meta_path_(config_dir / kInstanceMetaFile),
      heartbeat_path_(config_dir / kInstanceHeartbeatFile),
      config_dir_(std::move(config_dir)),
      lock_fd_(lock_fd),
      meta_(std::move(meta)) {}

InstanceGuard::~InstanceGuard() { Release(); }

// `change` runs with mu_ held, so it must not call back into the guard. A change stays in meta_
// even when the write fails, and the next write that succeeds carries it.
utils::Result<void> InstanceGuard::UpdateMetadata(const std::function<void(InstanceMetadata&)>& change) {
  std::lock_guard lock(mu_);
  change(meta_);
  meta_.updated_at = utils::Time::NowUtc();
  return WriteInstanceJson(meta_path_, ToJson(meta_));
}

utils::Result<void> InstanceGuard::MarkChildStarting(int64_t child_pid) {
  VELK_TRY(UpdateMetadata([child_pid](InstanceMetadata& m) {
    m.child_pid = child_pid;
    m.status = kStatusStarting;
  }));
  // Has to follow the metadata write, because it compares child_pid and status with the file. It
  // takes mu_ itself, after UpdateMetadata has let go. A false result is no failure here.
  VELK_TRY(TouchStartingHeartbeat(child_pid));
  return {};
}

utils::Result<bool> InstanceGuard::TouchStartingHeartbeat(int64_t child_pid) {
  std::lock_guard lock(mu_);
  if (lock_fd_ < 0) return false;
  // The child marks itself ready in the file only, so meta_ can still say "starting" when that is
  // over.
  auto on_disk = ReadInstanceMetadata(config_dir_);
  if (!on_disk) return utils::Fail(on_disk.error());
  if (on_disk->supervisor_pid != meta_.supervisor_pid || on_disk->child_pid != child_pid ||
      on_disk->status != kStatusStarting)
    return false;
  InstanceHeartbeat beat{meta_.supervisor_pid, child_pid, utils::Time::NowUtc()};
  VELK_TRY(WriteInstanceJson(heartbeat_path_, ToJson(beat)));
  return true;
}

utils::Result<void> InstanceGuard::MarkStopping() {
  return UpdateMetadata([](InstanceMetadata& m) { m.status = kStatusStopping; });
}

utils::Result<void> InstanceGuard::Release() {
  std::lock_guard lock(mu_);
  if (lock_fd_ < 0) return {};
  int fd = lock_fd_;
  // Cleared before the close, so a failed close is never repeated on a number that may by then
  // belong to another descriptor.
  lock_fd_ = -1;
  if (::close(fd) != 0)
    return utils::Fail(utils::Error::FromErrno("close " + (config_dir_ / kInstanceLockFile).string(), errno));
  return {};
}

utils::Result<std::unique_ptr<InstanceGuard>> TryAcquireInstanceGuard(const fs::path& config_dir,
                                                                      const std::string& executable_path,
                                                                      int64_t supervisor_pid) {
  if (auto r = utils::MakeDirs(config_dir, 0755); !r)
    return utils::Fail(utils::Errorf("create app config dir: %w", r.error()));

  fs::path lock_path = config_dir / kInstanceLockFile;
  // An flock lasts until the last copy of its descriptor is closed. O_CLOEXEC keeps programs
  // started later from inheriting one and holding the lock after the supervisor has ended.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return utils::Fail(utils::Error::FromErrno("open " + lock_path.string(), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceGuard>();
    return utils::Fail(utils::Error::FromErrno("lock " + lock_path.string(), err));
  }

  utils::Time now = utils::Time::NowUtc();
  InstanceMetadata meta{supervisor_pid, 0, executable_path, kStatusStarting, now, now};
  auto guard = std::make_unique<InstanceGuard>(config_dir, fd, meta);
  // The lock is given back when this write fails, or other launches would meet a holder that its
  // file doesn't describe.
  if (auto r = WriteInstanceJson(config_dir / kInstanceMetaFile, ToJson(meta)); !r) {
    guard->Release();
    return utils::Fail(r.error());
  }
  return guard;
}

}  // namespace host
