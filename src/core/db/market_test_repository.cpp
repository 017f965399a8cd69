/*
 * Keeps the progress of a test batch in market_test_logs, where a row is addressed by batch_id and
 * remote_id. A claim takes the pending row with the lowest id, later calls record its start,
 * status, local id and run id, and the requeue calls make rows claimable again. The updates don't
 * report whether a row matched; a SQLite failure is thrown, and Run or Transaction turns it into
 * an error result.
 */
#include "core/db/market_test_repository.h"

namespace db {

utils::Result<std::vector<MarketTestLog>> ListMarketTestLogs(Conn& c, const std::string& batch_id) {
  return Select<MarketTestLog>(c, "WHERE batch_id = ? ORDER BY id", batch_id);
}

utils::Result<MarketTestLog> FindMarketTestLog(Conn& c, const std::string& batch_id, const std::string& remote_id) {
  return First<MarketTestLog>(c, "WHERE batch_id = ? AND remote_id = ? ORDER BY id", batch_id, remote_id);
}

void RequeueUnfinishedMarketTests(Conn& c, const std::string& batch_id, const utils::Time& now) {
  // Only status and updated_at change, so the start time, local id and run id of the interrupted
  // try stay on the row.
  c.Exec(
      "UPDATE market_test_logs SET status = 'pending', updated_at = ? WHERE batch_id = ? AND status IN "
      "('downloading', 'running')",
      now, batch_id);
}

void FailUnfinishedMarketTests(Conn& c, const std::string& batch_id, const std::string& message,
                               const utils::Time& now) {
  c.Exec(
      "UPDATE market_test_logs SET status = 'failed', error_message = ?, end_time = ?, updated_at = ? "
      "WHERE batch_id = ? AND status IN ('downloading', 'running')",
      message, now, now, batch_id);
}

void RequeueMarketTest(Conn& c, const std::string& batch_id, const std::string& remote_id, const utils::Time& now) {
  // There is no condition on the status, so a row that has ended or is still running is requeued
  // too. Its old end_time stays until BeginMarketTest clears it or a later end overwrites it.
  c.Exec(
      "UPDATE market_test_logs SET status = 'pending', error_message = '', updated_at = ? "
      "WHERE batch_id = ? AND remote_id = ?",
      now, batch_id, remote_id);
}

utils::Result<std::optional<MarketTestLog>> ClaimPendingMarketTest(Conn& c, const std::string& batch_id,
                                                                   const utils::Time& now) {
  VELK_ASSIGN_OR_RETURN(
      auto rows, Select<MarketTestLog>(c, "WHERE batch_id = ? AND status = 'pending' ORDER BY id LIMIT 1", batch_id));
  if (rows.empty()) return std::nullopt;
  c.Exec("UPDATE market_test_logs SET status = 'downloading', updated_at = ? WHERE id = ?", now, rows.front().id);
  // The row was read before the update, so the caller's copy still says pending while the stored
  // one says downloading.
  return std::move(rows.front());
}

int64_t CountPendingMarketTests(Conn& c, const std::string& batch_id) {
  return c.QueryInt("SELECT COUNT(*) FROM market_test_logs WHERE batch_id = ? AND status = 'pending'", batch_id)
      .value_or(0);
}

void BeginMarketTest(Conn& c, const std::string& batch_id, const std::string& remote_id, model::MarketTestStatus status,
                     const utils::Time& now) {
  // A repeated test would otherwise show the end of its previous try beside the new start.
  c.Exec(
      "UPDATE market_test_logs SET status = ?, start_time = ?, end_time = NULL, updated_at = ? "
      "WHERE batch_id = ? AND remote_id = ?",
      std::string(model::Format(status)), now, now, batch_id, remote_id);
}

void SetMarketTestStatus(Conn& c, const std::string& batch_id, const std::string& remote_id,
                         model::MarketTestStatus status, const std::string& local_id, const std::string& message,
                         const utils::Time& now) {
  // Values bind by position: local_id and message go in twice, for the empty test and as the
  // value, and `now` twice, for end_time and updated_at. A wrong count throws, but swapped values
  // of the right count go unnoticed. With local_id "" and message "timeout", the stored local id
  // stays and the message is replaced; an empty message can't clear an old error, which
  // RequeueMarketTest does.
  c.Exec(
      "UPDATE market_test_logs SET status = ?, "
      "local_id = CASE WHEN ? = '' THEN local_id ELSE ? END, "
      "error_message = CASE WHEN ? = '' THEN error_message ELSE ? END, "
      "end_time = CASE WHEN ? THEN ? ELSE end_time END, updated_at = ? "
      "WHERE batch_id = ? AND remote_id = ?",
      std::string(model::Format(status)), local_id, local_id, message, message, model::IsEnded(status), now, now,
      batch_id, remote_id);
}

void SetMarketTestRunID(Conn& c, const std::string& batch_id, const std::string& remote_id, const std::string& run_id,
                        const utils::Time& now) {
  c.Exec("UPDATE market_test_logs SET run_id = ?, updated_at = ? WHERE batch_id = ? AND remote_id = ?", run_id, now,
         batch_id, remote_id);
}

std::string NewestTaskErrorContent(Conn& c, const std::string& run_id) {
  // Newest means the highest id. A line with empty or NULL content reads the same as no error
  // line.
  Stmt s = c.Prepare("SELECT content FROM task_logs WHERE run_id = ? AND level = 'error' ORDER BY id DESC LIMIT 1");
  s.Bind(run_id);
  return s.Step() ? Text(s.Col(0)) : std::string();
}

}  // namespace db
