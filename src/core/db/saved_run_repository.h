// Statements on saved runs (task runs and workflow runs) and their
// start-log rows, over the process-wide handle. Both kinds share one shape
// and differ in their tables' names, which SavedRunTables gives; the kind is
// known only at run time, so the rows come and go as SavedRun and
// SavedRunLog whichever table holds them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

struct SavedRunTables {
  std::string_view table;         // "task_runs"
  std::string_view owner_column;  // "task_id": what a saved run starts
  std::string_view log_table;     // "task_run_logs"
  std::string_view log_key;       // "task_run_id": the log rows' column naming their saved run
  bool log_status = false;        // whether the log rows have a status column
};

// Stores a new row: its id and both times are set.
utils::Result<void> InsertSavedRun(const SavedRunTables& t, SavedRun& row);
// Newest creation first.
utils::Result<std::vector<SavedRun>> ListSavedRuns(const SavedRunTables& t);
// The not-found error when there is no such row.
utils::Result<SavedRun> FindSavedRun(const SavedRunTables& t, int64_t id);

// Inside the caller's transaction; its id and created_at are set.
utils::Result<void> InsertSavedRunLog(Conn& c, const SavedRunTables& t, SavedRunLog& log);
// Latest start first.
utils::Result<std::vector<SavedRunLog>> ListSavedRunLogs(const SavedRunTables& t, int64_t id);
utils::Result<int64_t> CountSavedRunLogs(const SavedRunTables& t, int64_t id);

// Each returns the rows it changed.
utils::Result<int> UpdateSavedRun(const SavedRunTables& t, int64_t id, std::string_view title,
                                  std::string_view client_name, std::string_view cron, std::string_view run_config,
                                  const utils::Time& now);
utils::Result<int> DeleteSavedRunLogs(const SavedRunTables& t, int64_t id);
utils::Result<int> DeleteSavedRun(const SavedRunTables& t, int64_t id);

}  // namespace db
