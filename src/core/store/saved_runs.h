// What saved task runs and saved workflow runs have in common: a row per
// saved run, start-log rows that go with it, the same errors and log lines.
// A SavedRunKind names one kind's tables and words its texts; the two
// saved-run services keep only what differs (what a start does, and which
// scheduler jobs follow the rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/saved_run_repository.h"
#include "core/validator/cron_validator.h"
#include "utils/error.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/log.h"

namespace store {

struct SavedRunKind {
  std::string_view table;      // "task_runs"
  std::string_view log_table;  // "task_run_logs"
  std::string_view log_key;    // the log rows' column naming their saved run
  std::string_view noun;       // "task run", in errors
  std::string_view type;       // "TaskRun", in log lines
  std::string_view owner;      // "TaskID", what a saved run starts, in log lines
  std::string_view tag;        // "[TaskRunService]", in log lines
};

// Stores a new row, whose id it reads back.
template <class Row>
utils::Result<void> InsertSavedRun(const SavedRunKind& kind, Row& row, std::string_view owner_id) {
  // A schedule the scheduler would refuse must not be stored as if it ran.
  VELK_TRY(validator::ValidateCronExpression(row.cron));
  auto inserted = db::Run([&](db::Conn& c) { return db::Insert(c, row); });
  if (!inserted) return utils::Fail(utils::Errorf("failed to create %s: %v", kind.noun, inserted.error()));
  utils::Logf("%s Created %s ID=%d for %s=%s", kind.tag, kind.type, row.id, kind.owner, owner_id);
  return {};
}

// Newest creation first.
template <class Row>
utils::Result<std::vector<Row>> AllSavedRuns(const SavedRunKind& kind) {
  auto rows = db::ListSavedRuns<Row>();
  if (!rows) return utils::Fail(utils::Errorf("failed to get %ss: %v", kind.noun, rows.error()));
  return rows;
}

template <class Row>
utils::Result<Row> FindSavedRun(const SavedRunKind& kind, int64_t id) {
  auto row = db::FindSavedRunRow<Row>(id);
  if (!row) return utils::Fail(utils::Errorf("%s not found: %v", kind.noun, row.error()));
  return row;
}

// Latest start first.
template <class LogRow>
utils::Result<std::vector<LogRow>> SavedRunLogs(const SavedRunKind& kind, int64_t id) {
  auto rows = db::ListSavedRunLogs<LogRow>(kind.log_key, id);
  if (!rows) return utils::Fail(utils::Errorf("failed to get run logs: %v", rows.error()));
  return rows;
}

// A failed count reads as 0: the list is still worth showing.
int64_t CountRunLogs(const SavedRunKind& kind, int64_t id);

// Fails as "<noun> not found" (NotExist) when there is no such row.
utils::Result<void> UpdateSavedRun(const SavedRunKind& kind, int64_t id, std::string_view title,
                                   std::string_view client_name, std::string_view cron, std::string_view run_config);

// Removes the log rows first; a failure there is only logged.
utils::Result<void> DeleteSavedRun(const SavedRunKind& kind, int64_t id);

// The scheduler follows the rows as well as it can: a job it refuses
// (`verb` "update" or "remove") is only logged, and the row stands.
void LogScheduleFailure(const SavedRunKind& kind, std::string_view verb, const utils::Result<void>& scheduled);

// The run config when it is a JSON object, else nullopt, with a warning for
// anything but empty or null (`what` says what the object would hold).
std::optional<utils::Json> RunConfigObject(const SavedRunKind& kind, const std::string& run_config,
                                           std::string_view what);

}  // namespace store
