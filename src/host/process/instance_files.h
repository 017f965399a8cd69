// The instance files beside the single-instance lock: who holds the lock,
// in which state the application is, and whether the holder is still alive
// while its child starts. The supervisor writes them through its
// InstanceGuard; the child marks the instance "ready" and "stopping"; a
// second launch reads them to decide whether to hand over, wait or recover.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace host {

inline constexpr const char* kInstanceLockFile = "instance.lock";
inline constexpr const char* kInstanceMetaFile = "instance-meta.json";
inline constexpr const char* kInstanceHeartbeatFile = "instance-heartbeat.json";

// InstanceStatus values.
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusStopping = "stopping";

struct InstanceMetadata {
  int64_t supervisor_pid = 0;
  int64_t child_pid = 0;  // 0 until the first child starts
  std::string executable_path;
  std::string status;
  utils::Time acquired_at;
  utils::Time updated_at;
};

struct InstanceHeartbeat {
  int64_t supervisor_pid = 0;
  int64_t child_pid = 0;
  utils::Time timestamp;
};

utils::Result<void> ReadJson(const utils::Json& v, InstanceMetadata& out);
utils::Result<void> ReadJson(const utils::Json& v, InstanceHeartbeat& out);
utils::Json ToJson(const InstanceMetadata& m);
utils::Json ToJson(const InstanceHeartbeat& h);

// Two-space JSON through a temporary file and a rename, so readers never see a
// half-written file.
utils::Result<void> WriteInstanceJson(const std::filesystem::path& path, const utils::Json& value);

// A missing file gives an error of kind NotExist.
utils::Result<InstanceMetadata> ReadInstanceMetadata(const std::filesystem::path& config_dir);
utils::Result<InstanceHeartbeat> ReadInstanceHeartbeat(const std::filesystem::path& config_dir);

// Read-modify-write of the metadata by a process that holds no guard (the
// child). A file that does not read is left alone and its error returned.
utils::Result<void> UpdateMetadataFile(const std::filesystem::path& config_dir,
                                       const std::function<void(InstanceMetadata&)>& change);
// child_pid = pid, status "ready".
utils::Result<void> MarkInstanceReady(const std::filesystem::path& config_dir, int64_t pid);
// child_pid = pid when pid > 0, status "stopping".
utils::Result<void> MarkInstanceStopping(const std::filesystem::path& config_dir, int64_t pid);

// What the files say about a lock holder that is starting.
enum class HolderHealth { kNoVerdict, kHealthy, kUnhealthy };

inline constexpr int64_t kMaxStartingAgeSeconds = 120;
inline constexpr int64_t kMaxHeartbeatAgeSeconds = 6;

// Only a "starting" holder gets a verdict: unhealthy when it took the lock
// more than 120 s before `now`; otherwise healthy exactly when the
// heartbeat names the same supervisor and child and is at most 6 s old; no
// verdict when the heartbeat does not read.
HolderHealth JudgeHolderHealth(const std::filesystem::path& config_dir, const InstanceMetadata& meta,
                               const utils::Time& now);

}  // namespace host
