#include "core/db/saved_run_repository.h"

#include <utility>

namespace db {

using utils::Result;

namespace {

std::string S(std::string_view v) { return std::string(v); }

std::string RowColumns(const SavedRunTables& t) {
  return "id, title, " + S(t.owner_column) + ", client_name, cron, run_config, created_at, updated_at";
}

Result<std::vector<SavedRun>> SelectRuns(Conn& c, const SavedRunTables& t, const std::string& tail,
                                         const auto&... args) {
  Stmt s = c.Prepare("SELECT " + RowColumns(t) + " FROM " + S(t.table) + " " + tail);
  s.Bind(args...);
  std::vector<SavedRun> out;
  while (s.Step()) {
    SavedRun r;
    r.id = Int(s.Col(0));
    r.title = Text(s.Col(1));
    r.owner_id = Text(s.Col(2));
    r.client_name = Text(s.Col(3));
    r.cron = Text(s.Col(4));
    r.run_config = Text(s.Col(5));
    VELK_ASSIGN_OR_RETURN(r.created_at, TimeOf(s.Col(6)));
    VELK_ASSIGN_OR_RETURN(r.updated_at, TimeOf(s.Col(7)));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<void> InsertSavedRun(const SavedRunTables& t, SavedRun& row) {
  row.created_at = row.updated_at = utils::Time::Now();
  const std::string sql = "INSERT INTO " + S(t.table) + " (title, " + S(t.owner_column) +
                          ", client_name, cron, run_config, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
  return Run([&](Conn& c) -> Result<void> {
    c.Exec(sql, row.title, row.owner_id, row.client_name, row.cron, row.run_config, row.created_at, row.updated_at);
    row.id = c.LastInsertId();
    return {};
  });
}

Result<std::vector<SavedRun>> ListSavedRuns(const SavedRunTables& t) {
  return Run([&](Conn& c) { return SelectRuns(c, t, "ORDER BY created_at DESC, id DESC"); });
}

Result<SavedRun> FindSavedRun(const SavedRunTables& t, int64_t id) {
  return Run([&](Conn& c) -> Result<SavedRun> {
    VELK_ASSIGN_OR_RETURN(auto rows, SelectRuns(c, t, "WHERE id = ? LIMIT 1", id));
    if (rows.empty()) return std::unexpected(ErrRecordNotFound());
    return std::move(rows.front());
  });
}

Result<void> InsertSavedRunLog(Conn& c, const SavedRunTables& t, SavedRunLog& log) {
  log.created_at = utils::Time::Now();
  const std::string head = "INSERT INTO " + S(t.log_table) + " (" + S(t.log_key) + ", run_id, client_name, run_time, ";
  if (t.log_status)
    c.Exec(head + "status, error, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)", log.saved_run_id, log.run_id,
           log.client_name, log.run_time, log.status, log.error, log.created_at);
  else
    c.Exec(head + "created_at) VALUES (?, ?, ?, ?, ?)", log.saved_run_id, log.run_id, log.client_name, log.run_time,
           log.created_at);
  log.id = c.LastInsertId();
  return {};
}

Result<std::vector<SavedRunLog>> ListSavedRunLogs(const SavedRunTables& t, int64_t id) {
  const std::string sql = "SELECT id, " + S(t.log_key) + ", run_id, client_name, run_time, created_at" +
                          (t.log_status ? ", status, error" : "") + " FROM " + S(t.log_table) + " WHERE " +
                          S(t.log_key) + " = ? ORDER BY run_time DESC, id DESC";
  return Run([&](Conn& c) -> Result<std::vector<SavedRunLog>> {
    Stmt s = c.Prepare(sql);
    s.Bind(id);
    std::vector<SavedRunLog> out;
    while (s.Step()) {
      SavedRunLog r;
      r.id = Int(s.Col(0));
      r.saved_run_id = Int(s.Col(1));
      r.run_id = Text(s.Col(2));
      r.client_name = Text(s.Col(3));
      VELK_ASSIGN_OR_RETURN(r.run_time, TimeOf(s.Col(4)));
      VELK_ASSIGN_OR_RETURN(r.created_at, TimeOf(s.Col(5)));
      if (t.log_status) {
        r.status = Text(s.Col(6));
        r.error = Text(s.Col(7));
      }
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<int64_t> CountSavedRunLogs(const SavedRunTables& t, int64_t id) {
  const std::string sql = "SELECT COUNT(*) FROM " + S(t.log_table) + " WHERE " + S(t.log_key) + " = ?";
  return Run([&](Conn& c) -> Result<int64_t> { return c.QueryInt(sql, id).value_or(0); });
}

Result<int> UpdateSavedRun(const SavedRunTables& t, int64_t id, std::string_view title, std::string_view client_name,
                           std::string_view cron, std::string_view run_config, const utils::Time& now) {
  const std::string sql =
      "UPDATE " + S(t.table) + " SET title = ?, client_name = ?, cron = ?, run_config = ?, updated_at = ? WHERE id = ?";
  return Run([&](Conn& c) -> Result<int> { return c.Exec(sql, title, client_name, cron, run_config, now, id); });
}

Result<int> DeleteSavedRunLogs(const SavedRunTables& t, int64_t id) {
  const std::string sql = "DELETE FROM " + S(t.log_table) + " WHERE " + S(t.log_key) + " = ?";
  return Run([&](Conn& c) -> Result<int> { return c.Exec(sql, id); });
}

Result<int> DeleteSavedRun(const SavedRunTables& t, int64_t id) {
  const std::string sql = "DELETE FROM " + S(t.table) + " WHERE id = ?";
  return Run([&](Conn& c) -> Result<int> { return c.Exec(sql, id); });
}

}  // namespace db
