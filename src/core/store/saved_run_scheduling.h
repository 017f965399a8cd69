// Where the scheduler and the saved-run services meet, for both kinds of
// saved run: the scheduler fires a saved run's job through its kind's
// SavedRunRunner, and a saved-run service keeps the jobs in step with its
// rows through the SavedRunScheduler. The composition root wires both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace store {

enum class SavedRunType { kTask, kWorkflow };

class SavedRunRunner {
 public:
  virtual ~SavedRunRunner() = default;
  // Reads the saved run anew and starts it; returns the run id (a
  // workflow's root run id).
  virtual utils::Result<std::string> Run(int64_t saved_run_id) = 0;
};

class SavedRunScheduler {
 public:
  virtual ~SavedRunScheduler() = default;
  // An empty expression removes the saved run's job.
  virtual utils::Result<void> AddOrUpdateSavedRun(SavedRunType type, int64_t id, std::string_view cron) = 0;
  // A saved run without a job is no error.
  virtual utils::Result<void> RemoveSavedRun(SavedRunType type, int64_t id) = 0;
};

}  // namespace store
