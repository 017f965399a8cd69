// Statements on saved runs (task runs and workflow runs) and their
// start-log rows, over the process-wide handle. Both kinds share one shape;
// each kind's SavedRunTables reads and writes its own row types through the
// table mapping and holds the statements the mapping does not make, each
// written whole. The kind is known only at run time, so the rows come and go
// as SavedRun and SavedRunLog whichever table holds them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/db/database.h"
#include "core/db/records.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

// The statements the table mapping does not make, each whole.
struct SavedRunStatements {
  const char* update;             // title, client_name, cron, run_config, updated_at; by id
  const char* delete_run;         // by id
  const char* delete_logs;        // by saved run id
  const char* count_logs;         // by saved run id
  const char* logs_latest_first;  // the tail selecting a saved run's log rows
};

struct SavedRunTables {
  // Rows through the table mapping of the kind's own row types.
  utils::Result<void> (*insert)(SavedRun& row);
  utils::Result<std::vector<SavedRun>> (*select)(Conn& c, std::string_view tail, const int64_t* id);
  utils::Result<void> (*insert_log)(Conn& c, SavedRunLog& log);
  utils::Result<std::vector<SavedRunLog>> (*select_logs)(Conn& c, std::string_view tail, int64_t id);
  SavedRunStatements sql;
};

extern const SavedRunTables kTaskRunTables;
extern const SavedRunTables kWorkflowRunTables;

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
