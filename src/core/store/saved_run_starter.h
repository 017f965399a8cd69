// What starting a saved run does for one kind: a saved task run opens its
// browser profile when needed and dispatches the task, a saved workflow run
// starts the engine. The task-run and workflow areas implement it; the
// saved-run service holds it and records each start.
#pragma once

#include <string>

#include "core/db/saved_run_repository.h"
#include "utils/error.h"

namespace store {

struct SavedRunStart {
  std::string run_id;
  std::string client;  // the client the start's log row names
  // Set when the start could not be made but is kept as a failed start
  // (a kind whose log rows keep a status): the run's failure and the row's reason.
  std::string refused;
};

class SavedRunStarter {
 public:
  virtual ~SavedRunStarter() = default;
  // Starts what the stored row names, with its run config; fails in the
  // kind's own words and records nothing.
  virtual utils::Result<SavedRunStart> Start(const db::SavedRun& run) = 0;
};

}  // namespace store
