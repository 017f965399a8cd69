// The single-instance lock (an flock on "instance.lock") together with the
// metadata its holder keeps. Only the supervisor holds one; it writes
// its in-memory metadata, never a re-read of the file, and refreshes the
// start-up heartbeat while its child starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/process/instance_files.h"
#include "utils/error.h"

namespace host {

class InstanceGuard {
 public:
  InstanceGuard(std::filesystem::path config_dir, int lock_fd, InstanceMetadata meta);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // child_pid and status "starting", then the first heartbeat.
  utils::Result<void> MarkChildStarting(int64_t child_pid);
  // Writes a fresh heartbeat while the file on disk still says "starting"
  // for this supervisor and `child_pid`. False means the heartbeat should
  // stop: the child is past starting, the lock is gone, or an error.
  utils::Result<bool> TouchStartingHeartbeat(int64_t child_pid);
  utils::Result<void> MarkStopping();
  // Closes the lock; a second call does nothing.
  utils::Result<void> Release();

 private:
  utils::Result<void> UpdateMetadata(const std::function<void(InstanceMetadata&)>& change);

  const std::filesystem::path meta_path_;
  const std::filesystem::path heartbeat_path_;
  const std::filesystem::path config_dir_;
  mutable std::mutex mu_;
  int lock_fd_;  // -1 once released
  InstanceMetadata meta_;
};

// Creates the configuration folder, takes the lock and writes the first
// metadata ("starting", child_pid 0). A lock held by another process is no
// error: the result is then null and neither JSON file is touched.
utils::Result<std::unique_ptr<InstanceGuard>> TryAcquireInstanceGuard(const std::filesystem::path& config_dir,
                                                                      const std::string& executable_path,
                                                                      int64_t supervisor_pid);

}  // namespace host
