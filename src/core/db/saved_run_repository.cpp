#include "core/db/saved_run_repository.h"

#include <string>

namespace db {

using utils::Result;

Result<int64_t> CountSavedRunLogs(std::string_view log_table, std::string_view log_key, int64_t id) {
  const std::string sql = "SELECT COUNT(*) FROM " + std::string(log_table) + " WHERE " + std::string(log_key) + " = ?";
  return Run([&](Conn& c) -> Result<int64_t> { return c.QueryInt(sql, id).value_or(0); });
}

Result<int> UpdateSavedRunRow(std::string_view table, int64_t id, std::string_view title, std::string_view client_name,
                              std::string_view cron, std::string_view run_config, const utils::Time& now) {
  const std::string sql = "UPDATE " + std::string(table) +
                          " SET title = ?, client_name = ?, cron = ?, run_config = ?, updated_at = ? WHERE id = ?";
  return Run([&](Conn& c) -> Result<int> { return c.Exec(sql, title, client_name, cron, run_config, now, id); });
}

Result<int> DeleteSavedRunLogs(std::string_view log_table, std::string_view log_key, int64_t id) {
  const std::string sql = "DELETE FROM " + std::string(log_table) + " WHERE " + std::string(log_key) + " = ?";
  return Run([&](Conn& c) -> Result<int> { return c.Exec(sql, id); });
}

Result<int> DeleteSavedRunRow(std::string_view table, int64_t id) {
  const std::string sql = "DELETE FROM " + std::string(table) + " WHERE id = ?";
  return Run([&](Conn& c) -> Result<int> { return c.Exec(sql, id); });
}

}  // namespace db
