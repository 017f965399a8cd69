// Statements on saved runs (task runs and workflow runs) and their
// start-log rows, over the process-wide handle. Both kinds share one shape
// and differ in their tables' names, which SavedRunTables gives; the rows
// come back in one form for both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.h"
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

// A row of either kind; `owner_id` is the task's or the workflow's id.
struct SavedRunRow {
  int64_t id = 0;
  std::string title;
  std::string owner_id;
  std::string client_name;
  std::string cron;  // empty: not scheduled
  std::string run_config;
  utils::Time created_at, updated_at;
};

struct SavedRunLogRow {
  int64_t id = 0;
  int64_t saved_run_id = 0;
  std::string run_id;
  std::string client_name;
  utils::Time run_time;
  std::string status;  // empty where the table has no status column
  utils::Time created_at;
};

// Stores a new row: its id and both times are set.
utils::Result<void> InsertSavedRun(const SavedRunTables& t, SavedRunRow& row);
// Newest creation first.
utils::Result<std::vector<SavedRunRow>> ListSavedRuns(const SavedRunTables& t);
// The not-found error when there is no such row.
utils::Result<SavedRunRow> FindSavedRun(const SavedRunTables& t, int64_t id);

// Inside the caller's transaction; its id and created_at are set.
utils::Result<void> InsertSavedRunLog(Conn& c, const SavedRunTables& t, SavedRunLogRow& log);
// Latest start first.
utils::Result<std::vector<SavedRunLogRow>> ListSavedRunLogs(const SavedRunTables& t, int64_t id);
utils::Result<int64_t> CountSavedRunLogs(const SavedRunTables& t, int64_t id);

// Each returns the rows it changed.
utils::Result<int> UpdateSavedRunRow(const SavedRunTables& t, int64_t id, std::string_view title,
                                     std::string_view client_name, std::string_view cron, std::string_view run_config,
                                     const utils::Time& now);
utils::Result<int> DeleteSavedRunLogs(const SavedRunTables& t, int64_t id);
utils::Result<int> DeleteSavedRunRow(const SavedRunTables& t, int64_t id);

}  // namespace db
