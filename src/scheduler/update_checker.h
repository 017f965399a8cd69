// What the scheduler's hourly update job calls. The update service
// implements it.
#pragma once

namespace scheduler {

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // Looks for a newer version without asking the user; reports on its own.
  virtual void SilentCheckForUpdates() = 0;
};

}  // namespace scheduler
