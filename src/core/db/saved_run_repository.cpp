/*
 * Serves both kinds of saved run with one set of functions, so callers need no branch on the kind.
 * A caller passes one of the two tables defined here, and each function either calls through its
 * pointers, which convert between the kind-free row and the kind's own type, or runs one of its
 * SQL strings. Inserting a log uses the connection it is given, while the other operations go
 * through Run.
 */
#include "core/db/saved_run_repository.h"

#include <utility>

namespace db {

using utils::Result;

namespace {

// The kind-free rows in and out of a kind's row types R (a saved run) and L
// (its log row), which derive from them.
template <class R, class L>
struct KindRows {
  static Result<void> Insert(SavedRun& row) {
    // The generic Insert finds its table by the record's type, so the row is copied into R first.
    // Copying back hands the caller the id and times that Insert set; a failed insert returns
    // before that.
    R rec{row};
    VELK_TRY(db::Run([&](Conn& c) { return db::Insert(c, rec); }));
    row = std::move(rec);
    return {};
  }
  static Result<std::vector<SavedRun>> Select(Conn& c, std::string_view tail, const int64_t* id) {
    // A null id means that the tail has no placeholder, so nothing may be bound.
    auto rows = id ? db::Select<R>(c, tail, *id) : db::Select<R>(c, tail);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Each element is cut down to its SavedRun part; the move iterators let its strings be moved
    // instead of copied.
    return std::vector<SavedRun>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  static Result<void> InsertLog(Conn& c, SavedRunLog& log) {
    L rec{log};
    VELK_TRY(db::Insert(c, rec));
    log = std::move(rec);
    return {};
  }
  static Result<std::vector<SavedRunLog>> SelectLogs(Conn& c, std::string_view tail, int64_t id) {
    auto rows = db::Select<L>(c, tail, id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::vector<SavedRunLog>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
};

// R, L and the SQL must all belong to the same kind, as nothing here checks that they match. Being
// constexpr, it lets the constinit tables exist before any dynamic initialisation runs.
template <class R, class L>
constexpr SavedRunTables Mapped(SavedRunStatements sql) {
  using Rows = KindRows<R, L>;
  return {&Rows::Insert, &Rows::Select, &Rows::InsertLog, &Rows::SelectLogs, sql};
}

}  // namespace

constinit const SavedRunTables kTaskRunTables = Mapped<TaskRun, TaskRunLog>({
    .update = "UPDATE task_runs SET title = ?, client_name = ?, cron = ?, run_config = ?, updated_at = ? WHERE id = ?",
    .delete_run = "DELETE FROM task_runs WHERE id = ?",
    .delete_logs = "DELETE FROM task_run_logs WHERE task_run_id = ?",
    .count_logs = "SELECT COUNT(*) FROM task_run_logs WHERE task_run_id = ?",
    .logs_latest_first = "WHERE task_run_id = ? ORDER BY run_time DESC, id DESC",
});

constinit const SavedRunTables kWorkflowRunTables = Mapped<WorkflowRun, WorkflowRunLog>({
    .update =
        "UPDATE workflow_runs SET title = ?, client_name = ?, cron = ?, run_config = ?, updated_at = ? WHERE id = ?",
    .delete_run = "DELETE FROM workflow_runs WHERE id = ?",
    .delete_logs = "DELETE FROM workflow_run_logs WHERE workflow_run_id = ?",
    .count_logs = "SELECT COUNT(*) FROM workflow_run_logs WHERE workflow_run_id = ?",
    .logs_latest_first = "WHERE workflow_run_id = ? ORDER BY run_time DESC, id DESC",
});

Result<void> InsertSavedRun(const SavedRunTables& t, SavedRun& row) {
  // Both times alike, as the mapping would leave a set created_at.
  row.created_at = {};
  return t.insert(row);
}

// Runs created at the same time are ordered by id, so the list order is stable.
Result<std::vector<SavedRun>> ListSavedRuns(const SavedRunTables& t) {
  return Run([&](Conn& c) { return t.select(c, "ORDER BY created_at DESC, id DESC", nullptr); });
}

Result<SavedRun> FindSavedRun(const SavedRunTables& t, int64_t id) {
  return Run([&](Conn& c) -> Result<SavedRun> {
    VELK_ASSIGN_OR_RETURN(auto rows, t.select(c, "WHERE id = ? LIMIT 1", &id));
    // No row is not a store error, so the empty result is turned into the not-found error here.
    if (rows.empty()) return std::unexpected(ErrRecordNotFound());
    return std::move(rows.front());
  });
}

// Taking the connection lets the log row be committed or rolled back with the caller's other
// writes.
Result<void> InsertSavedRunLog(Conn& c, const SavedRunTables& t, SavedRunLog& log) {
  log.created_at = {};
  return t.insert_log(c, log);
}

Result<std::vector<SavedRunLog>> ListSavedRunLogs(const SavedRunTables& t, int64_t id) {
  return Run([&](Conn& c) { return t.select_logs(c, t.sql.logs_latest_first, id); });
}

Result<int64_t> CountSavedRunLogs(const SavedRunTables& t, int64_t id) {
  // COUNT(*) gives a row even when no log matches, so an unknown id also counts as 0.
  return Run([&](Conn& c) -> Result<int64_t> { return c.QueryInt(t.sql.count_logs, id).value_or(0); });
}

// The arguments must stay in the order of the placeholders in the update text, with id last. The
// generic Update is not involved, so updated_at is whatever the caller passes as now. An unknown
// id changes 0 rows and is no error.
Result<int> UpdateSavedRun(const SavedRunTables& t, int64_t id, std::string_view title, std::string_view client_name,
                           std::string_view cron, std::string_view run_config, const utils::Time& now) {
  return Run(
      [&](Conn& c) -> Result<int> { return c.Exec(t.sql.update, title, client_name, cron, run_config, now, id); });
}

Result<int> DeleteSavedRunLogs(const SavedRunTables& t, int64_t id) {
  return Run([&](Conn& c) -> Result<int> { return c.Exec(t.sql.delete_logs, id); });
}

// The statement names only the run's own table; its logs have their own call, DeleteSavedRunLogs.
Result<int> DeleteSavedRun(const SavedRunTables& t, int64_t id) {
  return Run([&](Conn& c) -> Result<int> { return c.Exec(t.sql.delete_run, id); });
}

}  // namespace db
