/*
 * Maps the metadata and heartbeat structs to and from JSON and judges from them whether a starting
 * lock holder is alive. Both readers share one template that loads, parses and maps a file. The
 * two Mark functions go through UpdateMetadataFile, which rewrites the whole record with only the
 * wanted fields changed. Nothing is kept in memory between calls, so what each call sees is what
 * the files hold at that moment.
 */
#include "host/process/instance_files.h"

#include "utils/format.h"
#include "utils/fs.h"
#include "utils/json_fields.h"

namespace host {

namespace fs = std::filesystem;

namespace {

using namespace utils::field;

constexpr utils::JsonFields kInstanceMetadataFields{
    "InstanceMetadata",
    Put("supervisor_pid", &InstanceMetadata::supervisor_pid),
    Put("child_pid", &InstanceMetadata::child_pid),
    Put("executable_path", &InstanceMetadata::executable_path),
    Put("status", &InstanceMetadata::status),
    Put("acquired_at", &InstanceMetadata::acquired_at),
    Put("updated_at", &InstanceMetadata::updated_at),
};

constexpr utils::JsonFields kInstanceHeartbeatFields{
    "InstanceHeartbeat",
    Put("supervisor_pid", &InstanceHeartbeat::supervisor_pid),
    Put("child_pid", &InstanceHeartbeat::child_pid),
    Put("timestamp", &InstanceHeartbeat::timestamp),
};

}  // namespace

utils::Result<void> ReadJson(const utils::Json& v, InstanceMetadata& o) { return kInstanceMetadataFields.Read(v, o); }
utils::Result<void> ReadJson(const utils::Json& v, InstanceHeartbeat& o) { return kInstanceHeartbeatFields.Read(v, o); }

utils::Json ToJson(const InstanceMetadata& x) { return kInstanceMetadataFields.Write(x); }
utils::Json ToJson(const InstanceHeartbeat& x) { return kInstanceHeartbeatFields.Write(x); }

utils::Result<void> WriteInstanceJson(const fs::path& path, const utils::Json& value) {
  utils::AtomicWriteStep step{};
  auto r = utils::WriteFileAtomic(path, utils::DumpJsonIndent(value), 0644, &step);
  if (!r)
    return utils::Fail(
        utils::Errorf(step == utils::AtomicWriteStep::kRename ? "rename %s temp file: %w" : "write %s temp file: %w",
                      path.string(), r.error()));
  return {};
}

namespace {

// An error from ReadFile is passed on as it is, which keeps the kind NotExist for a missing file.
// Text that doesn't parse and fields that don't map get the "decode" prefix with the path instead.
template <class T>
utils::Result<T> ReadInstanceJson(const fs::path& path) {
  VELK_ASSIGN_OR_RETURN(std::string text, utils::ReadFile(path));
  auto json = utils::ParseJson(text);
  if (!json) return utils::Fail(utils::Errorf("decode %s: %w", path.string(), json.error()));
  T out;
  // T selects the ReadJson overload. When it fails, `out` is dropped, so a caller never gets a
  // partly filled struct.
  if (auto r = ReadJson(*json, out); !r) return utils::Fail(utils::Errorf("decode %s: %w", path.string(), r.error()));
  return out;
}

}  // namespace

utils::Result<InstanceMetadata> ReadInstanceMetadata(const fs::path& config_dir) {
  return ReadInstanceJson<InstanceMetadata>(config_dir / kInstanceMetaFile);
}

utils::Result<InstanceHeartbeat> ReadInstanceHeartbeat(const fs::path& config_dir) {
  return ReadInstanceJson<InstanceHeartbeat>(config_dir / kInstanceHeartbeatFile);
}

utils::Result<void> UpdateMetadataFile(const fs::path& config_dir,
                                       const std::function<void(InstanceMetadata&)>& change) {
  // Returns before `change` runs when the file can't be read, so defaults never replace a record
  // that is missing or damaged.
  VELK_ASSIGN_OR_RETURN(InstanceMetadata meta, ReadInstanceMetadata(config_dir));
  change(meta);
  // Stamped after `change`, so a callback can't leave its own time here.
  meta.updated_at = utils::Time::NowUtc();
  return WriteInstanceJson(config_dir / kInstanceMetaFile, ToJson(meta));
}

// Leaving "starting" on disk is also what ends the heartbeat: TouchStartingHeartbeat reads the
// status back and returns false.
utils::Result<void> MarkInstanceReady(const fs::path& config_dir, int64_t pid) {
  return UpdateMetadataFile(config_dir, [pid](InstanceMetadata& m) {
    m.child_pid = pid;
    m.status = kStatusReady;
  });
}

utils::Result<void> MarkInstanceStopping(const fs::path& config_dir, int64_t pid) {
  return UpdateMetadataFile(config_dir, [pid](InstanceMetadata& m) {
    // Without a pid the recorded child stays, since RecoverUnhealthyPrimary needs it to find the
    // process.
    if (pid > 0) m.child_pid = pid;
    m.status = kStatusStopping;
  });
}

HolderHealth JudgeHolderHealth(const fs::path& config_dir, const InstanceMetadata& meta, const utils::Time& now) {
  if (meta.status != kStatusStarting) return HolderHealth::kNoVerdict;
  constexpr int64_t kSecond = 1000000000;
  // Tested before the heartbeat, so a holder that keeps beating but never becomes ready is still
  // given up. Exactly 120 s passes; anything above doesn't.
  if (now.UnixNanos() - meta.acquired_at.UnixNanos() > kMaxStartingAgeSeconds * kSecond)
    return HolderHealth::kUnhealthy;
  auto beat = ReadInstanceHeartbeat(config_dir);
  if (!beat) return HolderHealth::kNoVerdict;
  // Both ids must agree, or a heartbeat left by an earlier holder or an earlier child would count
  // for this one.
  bool same = beat->supervisor_pid == meta.supervisor_pid && beat->child_pid == meta.child_pid;
  // A beat 5 s old is fresh and one 7 s old is not.
  bool fresh = now.UnixNanos() - beat->timestamp.UnixNanos() <= kMaxHeartbeatAgeSeconds * kSecond;
  return same && fresh ? HolderHealth::kHealthy : HolderHealth::kUnhealthy;
}

}  // namespace host
