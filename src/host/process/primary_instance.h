// Becoming the primary instance: take the single-instance lock, or hand the
// launch to the holder, wait for a holder that is still starting, or end
// the processes of a holder that stopped answering and take over.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "host/process/handoff.h"
#include "host/process/instance_guard.h"
#include "utils/error.h"

namespace host {

struct AcquireOptions {
  HandoffTarget target;
  ShowMessageFn show_message;                      // unset: host::ShowMessage
  std::chrono::milliseconds wait{8000};            // for a holder without a fresh heartbeat
  std::chrono::milliseconds metadata_wait{13000};  // for a holder whose metadata does not read
  std::chrono::milliseconds recovery_wait{5000};   // for the lock after a recovery
  std::chrono::milliseconds poll{300};
};

// Exactly one of: the lock is ours (guard set), or another instance took
// the launch (handed_off).
struct Acquisition {
  std::unique_ptr<InstanceGuard> guard;
  bool handed_off = false;
};

utils::Result<Acquisition> AcquirePrimaryInstance(const std::filesystem::path& config_dir,
                                                  const std::string& executable_path, const std::string& deep_link,
                                                  const AcquireOptions& opts = {});

// A "starting" holder is waited for while its files say it is healthy and
// given up at once when they say it is not; otherwise it is waited for
// until `deadline`.
bool ShouldKeepWaitingForPrimary(const std::filesystem::path& config_dir,
                                 std::chrono::steady_clock::time_point deadline, const InstanceMetadata& holder);

// Ends the holder's child and supervisor process trees, but only when they
// run this same program.
utils::Result<void> RecoverUnhealthyPrimary(const std::string& executable_path, const InstanceMetadata& holder);

// The box that tells the user an older instance runs and cannot be woken.
void ShowOlderInstanceMessage(const AcquireOptions& opts);

// With the lock held: an instance that does not use the lock may still
// answer on the port. True when the launch went to it; an error when the
// port is not the program's (PortNotOurs).
utils::Result<bool> HandleLegacyPrimaryWhileHoldingLock(const std::string& deep_link, const AcquireOptions& opts);

}  // namespace host
