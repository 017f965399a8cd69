/*
 * Polls until this process holds the instance lock, another instance has taken the launch, or an
 * error ends the attempt. Each round of AcquirePrimaryInstance tries the lock first and reads the
 * holder's metadata only when that fails. It then hands over to a ready holder, waits, or ends the
 * holder's processes, at most once. After the lock is won, one more handoff covers an instance
 * that answers on the port without using the lock. The caller must keep the returned guard, since
 * destroying it frees the lock.
 */
#include "host/process/primary_instance.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include "host/process/message_box.h"
#include "host/process/process_identity.h"
#include "utils/cmdutil/process_tree.h"
#include "utils/format.h"
#include "utils/http_client.h"

namespace host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void ShowOlderInstanceMessage(const AcquireOptions& opts) {
  if (opts.show_message)
    opts.show_message(kOlderInstanceTitle, kOlderInstanceText);
  else
    host::ShowMessage(kOlderInstanceTitle, kOlderInstanceText);
}

bool ShouldKeepWaitingForPrimary(const fs::path& config_dir, Clock::time_point deadline,
                                 const InstanceMetadata& holder) {
  if (holder.status == kStatusStarting) {
    switch (JudgeHolderHealth(config_dir, holder, utils::Time::NowUtc())) {
      case HolderHealth::kUnhealthy:
        return false;
      // Holds even past `deadline`; the 120 s limit in JudgeHolderHealth is what ends this wait.
      case HolderHealth::kHealthy:
        return true;
      case HolderHealth::kNoVerdict:
        break;
    }
  }
  // Reached by holders that are ready or stopping, and by starting ones whose heartbeat doesn't
  // read.
  return Clock::now() <= deadline;
}

utils::Result<void> RecoverUnhealthyPrimary(const std::string& executable_path, const InstanceMetadata& holder) {
  // An empty recorded path passes here, but each process is still compared with executable_path
  // before it is ended.
  if (!holder.executable_path.empty() && !SameExecutablePath(holder.executable_path, executable_path))
    return utils::Fail(utils::Format("instance lock is held by unexpected executable: %s", holder.executable_path));

  std::vector<int64_t> pids;
  // Child 4300 and supervisor 4242 give {4300, 4242}. A child_pid of 0 is left out, and equal ids
  // are listed once.
  for (int64_t pid : {holder.child_pid, holder.supervisor_pid})
    if (pid > 0 && (pids.empty() || pids.front() != pid)) pids.push_back(pid);

  const int64_t self = ::getpid();
  for (int64_t pid : pids) {
    // The system reuses process ids, so an old record can name this very process.
    if (pid == self) continue;
    auto matches = ProcessMatchesExecutable(static_cast<pid_t>(pid), executable_path);
    if (!matches) {
      if (matches.error().Is(utils::ErrorKind::kNotExist)) continue;  // already gone
      return utils::Fail(utils::Errorf("inspect process %d: %w", pid, matches.error()));
    }
    // A reused id may now belong to an unrelated program. The recovery stops with an error, and
    // processes handled earlier in the loop stay ended.
    if (!*matches)
      return utils::Fail(
          utils::Format("refusing to recover pid %d because executable does not match %s", pid, executable_path));
    if (auto r = cmdutil::KillProcessTree(static_cast<pid_t>(pid)); !r)
      return utils::Fail(utils::Errorf("kill stale process tree %d: %w", pid, r.error()));
  }
  return {};
}

utils::Result<bool> HandleLegacyPrimaryWhileHoldingLock(const std::string& deep_link, const AcquireOptions& opts) {
  auto r = TryReachablePrimaryHandoff(deep_link, opts.target);
  // Other handoff errors count as nobody answering, and the start goes on. An older instance
  // counts as having taken the launch, after the user is told.
  if (!r && PortNotOurs(r.error())) return utils::Fail(r.error());
  if (!r || *r == HandoffResult::kNone) return false;
  if (*r == HandoffResult::kOlderInstance) ShowOlderInstanceMessage(opts);
  return true;
}

utils::Result<Acquisition> AcquirePrimaryInstance(const fs::path& config_dir, const std::string& executable_path,
                                                  const std::string& deep_link, const AcquireOptions& opts) {
  const auto start = Clock::now();
  auto wait_deadline = start + opts.wait;
  const auto metadata_deadline = start + opts.metadata_wait;
  bool recovered = false;

  Acquisition out;
  for (;;) {
    VELK_ASSIGN_OR_RETURN(out.guard, TryAcquireInstanceGuard(config_dir, executable_path, ::getpid()));
    if (out.guard) break;

    auto holder = ReadInstanceMetadata(config_dir);
    if (holder) {
      if (holder->status == kStatusReady) {
        // Without a client a silent holder can't be told from a hung one:
        // waiting it out would end a healthy instance.
        if (auto http = utils::HttpClientReady(); !http)
          return utils::Fail(utils::Errorf("cannot hand the launch to the running instance: %w", http.error()));
        auto r = TryReachablePrimaryHandoff(deep_link, opts.target);
        // With any other error, or no taker, the ready holder falls through to the deadline check
        // below and is given time to answer.
        if (!r && PortNotOurs(r.error())) return utils::Fail(r.error());
        if (r && *r != HandoffResult::kNone) {
          if (*r == HandoffResult::kOlderInstance) ShowOlderInstanceMessage(opts);
          out.handed_off = true;
          return out;
        }
      }
      if (!ShouldKeepWaitingForPrimary(config_dir, wait_deadline, *holder)) {
        if (!recovered) {
          VELK_TRY(RecoverUnhealthyPrimary(executable_path, *holder));
          // With the defaults, a ready holder that stays silent is recovered in the first round
          // after 8 s, and the lock then has 5 s more to come free.
          wait_deadline = Clock::now() + opts.recovery_wait;
          recovered = true;
        } else if (Clock::now() > wait_deadline) {
          // The file may still describe the ended holder and be judged unhealthy at once. The
          // clock check grants the whole recovery_wait regardless.
          return utils::Fail("instance lock is still held after recovery attempt");
        }
      }
    } else if (Clock::now() > metadata_deadline) {
      // A new holder takes the lock before it writes its file, so metadata that doesn't read is an
      // error only after metadata_wait.
      return utils::Fail(utils::Errorf("instance lock is held but metadata is unavailable: %w", holder.error()));
    }
    std::this_thread::sleep_for(opts.poll);
  }

  auto legacy = HandleLegacyPrimaryWhileHoldingLock(deep_link, opts);
  if (!legacy || *legacy) {
    // Released on handoff and on error alike, so guard and handed_off are never both set and the
    // next launch finds the lock free.
    out.guard->Release();
    out.guard.reset();
    if (!legacy) return utils::Fail(legacy.error());
    out.handed_off = true;
  }
  return out;
}

}  // namespace host
