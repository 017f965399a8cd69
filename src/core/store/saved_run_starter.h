// What starting a saved run does for one kind: a saved task run opens its
// browser profile when needed and dispatches the task, a saved workflow run
// starts the engine. The kind also decides where a start's status lives: a
// task start shows its run's execution row, a workflow start keeps its own
// in its log row. The task-run and workflow areas implement it; the
// saved-run service holds it and records each start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "core/model/sentence.h"
#include "utils/error.h"

namespace store {

struct SavedRunStart {
  std::string run_id;
  std::string client;  // the client the start's log row names
  // Set when the start could not be made but is kept as a failed start
  // (a kind whose log rows keep a status): the run's failure and the row's reason.
  model::RunError refused;
};

class SavedRunStarter {
 public:
  virtual ~SavedRunStarter() = default;
  // Starts what the stored row names, with its run config; fails in the
  // kind's own words and records nothing.
  virtual utils::Result<SavedRunStart> Start(const db::SavedRun& run) = 0;
  // Sets the status of a start's new log row, inside the transaction that
  // stores it. A kind whose rows keep no status leaves it.
  virtual void SetStartStatus(db::Conn& /*c*/, const SavedRunStart& /*started*/, db::SavedRunLog& /*log*/) {}
  // Fills in the statuses of a saved run's log rows as read, for a kind
  // whose rows keep none.
  virtual void FillStatuses(int64_t /*saved_run_id*/, std::vector<db::SavedRunLog>& /*logs*/) {}
};

}  // namespace store
