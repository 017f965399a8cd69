// Statements on saved runs (task runs and workflow runs) and their
// start-log rows, over the process-wide handle. Both kinds share one shape;
// the callers name a kind's tables, and the log rows' column naming their
// saved run, from constants of their own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/db/database.h"
#include "core/db/table.h"
#include "utils/error.h"
#include "utils/time.h"

namespace db {

// Newest creation first.
template <class Row>
utils::Result<std::vector<Row>> ListSavedRuns() {
  return Run([](Conn& c) { return Select<Row>(c, "ORDER BY created_at DESC, id DESC"); });
}

template <class Row>
utils::Result<Row> FindSavedRunRow(int64_t id) {
  return Run([&](Conn& c) { return First<Row>(c, "WHERE id = ?", id); });
}

// Latest start first.
template <class LogRow>
utils::Result<std::vector<LogRow>> ListSavedRunLogs(std::string_view log_key, int64_t id) {
  const std::string where = "WHERE " + std::string(log_key) + " = ? ORDER BY run_time DESC, id DESC";
  return Run([&](Conn& c) { return Select<LogRow>(c, where, id); });
}

utils::Result<int64_t> CountSavedRunLogs(std::string_view log_table, std::string_view log_key, int64_t id);
// Each returns the rows it changed.
utils::Result<int> UpdateSavedRunRow(std::string_view table, int64_t id, std::string_view title,
                                     std::string_view client_name, std::string_view cron, std::string_view run_config,
                                     const utils::Time& now);
utils::Result<int> DeleteSavedRunLogs(std::string_view log_table, std::string_view log_key, int64_t id);
utils::Result<int> DeleteSavedRunRow(std::string_view table, int64_t id);

}  // namespace db
