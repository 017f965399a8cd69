/*
 * Writes and reads the rows behind task runs, and closes the runs that an interrupted process left
 * open. A run's row is found by run_id: it starts as pending or running, may be revived by the
 * upsert, and is closed by EndTaskExecution. For the sweep of open runs, MaxTaskExecutionID can
 * fix an upper bound, OpenTaskExecutionsUpTo lists what lies below it, HasTaskLogAfter shows
 * whether a run is still logging, and FailTaskExecution closes a row by its id. Counts and text
 * lookups turn a missing result into 0 or an empty string, while the list reads return a Result.
 */
#include "core/db/task_log_repository.h"

namespace db {

namespace {

// Spliced into the SQL after "status IN", because one bound parameter can't stand for a list. The
// workflow sweeps below spell out their own states, so a change here doesn't reach them.
constexpr const char* kNonTerminal = "('running', 'starting', 'pending')";
// Each filter is bound twice: the first ? switches the clause off when the value is empty, the
// second does the comparison. Callers must pass six values in this order. With type "task" and the
// other two empty, just the type narrows the result.
constexpr const char* kFilterWhere =
    "WHERE deleted_at IS NULL AND (? = '' OR task_id = ?) AND (? = '' OR type = ?) AND (? = '' OR status = ?)";

std::string FirstText(Conn& c, const std::string& sql, const std::string& id) {
  Stmt st = c.Prepare(sql);
  st.Bind(id);
  return st.Step() ? Text(st.Col(0)) : std::string();
}

}  // namespace

// The conflict clause needs a unique index on run_id. An existing row is left untouched whatever
// its status, so a late dispatch can't push a running or ended run back to pending. The start time
// written here is provisional: UpsertRunningTaskExecution replaces it.
void EnsurePendingTaskExecution(Conn& c, const std::string& run_id, const std::string& task_id,
                                const std::string& client_id, const std::string& config_schema,
                                const utils::Time& now) {
  // One statement, so a dispatch and a "queued" report of the same run
  // can't both insert.
  c.Exec(
      "INSERT INTO task_executions (run_id, type, task_id, client_id, config_schema, status, start_time, "
      "created_at, updated_at) VALUES (?, 'task', ?, ?, ?, 'pending', ?, ?, ?) ON CONFLICT(run_id) DO NOTHING",
      run_id, task_id, client_id, config_schema, now, now, now);
}

void UpsertRunningTaskExecution(Conn& c, const std::string& run_id, const std::string& type, const std::string& task_id,
                                const std::string& client_id, const std::string& config_schema,
                                const utils::Time& now) {
  // On conflict, created_at and deleted_at are not in the update list. A soft-deleted run is
  // therefore marked running but stays hidden from the live reads.
  c.Exec(
      "INSERT INTO task_executions (run_id, type, task_id, client_id, config_schema, status, start_time, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?) ON CONFLICT(run_id) DO UPDATE SET "
      "client_id = excluded.client_id, status = excluded.status, start_time = excluded.start_time, "
      // A report without a schema keeps the one stored at dispatch.
      "type = excluded.type, config_schema = CASE WHEN excluded.config_schema = '' "
      "THEN task_executions.config_schema ELSE excluded.config_schema END, updated_at = excluded.updated_at",
      run_id, type, task_id, client_id, config_schema, now, now, now);
}

utils::Result<TaskExecution> FindLiveTaskExecution(Conn& c, const std::string& run_id) {
  return First<TaskExecution>(c, "WHERE run_id = ? AND deleted_at IS NULL", run_id);
}

// Ids stand in for time here, so the highest id is the newest row. A failed read gives the same
// empty string as no match.
std::string LastFailedStepID(Conn& c, const std::string& run_id) {
  auto row = First<TaskLog>(c, "WHERE run_id = ? AND level = 'error' AND step_id <> '' ORDER BY id DESC", run_id);
  return row ? row->step_id : std::string();
}

void EndTaskExecution(Conn& c, const std::string& run_id, const model::RecordedStatus& status, const utils::Time& now,
                      const model::RunError& error, const std::string& error_step_id) {
  // Overwrites any earlier end time and error, unlike FailTaskExecution, which keeps a recorded
  // end. An unknown or deleted run changes nothing, and the caller isn't told.
  c.Exec(
      "UPDATE task_executions SET status = ?, end_time = ?, updated_at = ?, error = ?, error_sentences = ?, "
      "error_step_id = ? WHERE run_id = ? AND deleted_at IS NULL",
      status, now, now, error.text, model::EncodeSentences(error.sentences), error_step_id, run_id);
}

int64_t CountLiveTasks(Conn& c) {
  return c.QueryInt("SELECT COUNT(*) FROM tasks WHERE deleted_at IS NULL").value_or(0);
}

int64_t CountLiveWorkflows(Conn& c) {
  return c.QueryInt("SELECT COUNT(*) FROM workflows WHERE deleted_at IS NULL").value_or(0);
}

// For example, 09:00+08:00 and 01:00Z are the same instant, though they differ as text. A start
// time SQLite can't read becomes NULL and isn't counted.
int64_t CountTaskExecutionsSince(Conn& c, const std::string& status, const utils::Time& since) {
  // Times carry their own offsets, so compare instants rather than text.
  return c
      .QueryInt(
          "SELECT COUNT(*) FROM task_executions WHERE status = ? AND julianday(start_time) >= julianday(?) "
          "AND deleted_at IS NULL",
          status, since)
      .value_or(0);
}

utils::Result<std::vector<TaskExecution>> RecentTaskExecutions(Conn& c, int64_t limit) {
  return Select<TaskExecution>(c, "WHERE deleted_at IS NULL ORDER BY julianday(start_time) DESC, id DESC LIMIT ?",
                               limit);
}

utils::Result<std::vector<WorkflowExecution>> RecentWorkflowExecutions(Conn& c, int64_t limit) {
  return Select<WorkflowExecution>(c, "ORDER BY julianday(start_time) DESC, id DESC LIMIT ?", limit);
}

std::string LiveTaskTitle(Conn& c, const std::string& task_id) {
  return FirstText(c, "SELECT title FROM tasks WHERE task_id = ? AND deleted_at IS NULL LIMIT 1", task_id);
}

std::string LiveWorkflowName(Conn& c, const std::string& workflow_id) {
  return FirstText(c, "SELECT name FROM workflows WHERE workflow_id = ? AND deleted_at IS NULL LIMIT 1", workflow_id);
}

int64_t CountTaskExecutions(Conn& c, const TaskExecutionFilter& f) {
  return c
      .QueryInt(std::string("SELECT COUNT(*) FROM task_executions ") + kFilterWhere, f.task_id, f.task_id, f.type,
                f.type, f.status, f.status)
      .value_or(0);
}

// Shares its WHERE clause with CountTaskExecutions, so totals and pages agree. Sorting on
// created_at keeps a run in its place when the upsert rewrites start_time.
utils::Result<std::vector<TaskExecution>> ListTaskExecutions(Conn& c, const TaskExecutionFilter& f, int64_t limit,
                                                             int64_t offset) {
  return Select<TaskExecution>(
      c, std::string(kFilterWhere) + " ORDER BY julianday(created_at) DESC, id DESC LIMIT ? OFFSET ?", f.task_id,
      f.task_id, f.type, f.type, f.status, f.status, limit, offset);
}

int64_t CountTaskLogs(Conn& c, const std::string& run_id) {
  return c.QueryInt("SELECT COUNT(*) FROM task_logs WHERE run_id = ?", run_id).value_or(0);
}

utils::Result<std::vector<TaskLog>> ListTaskLogs(Conn& c, const std::string& run_id, int64_t limit, int64_t offset) {
  return Select<TaskLog>(c, "WHERE run_id = ? ORDER BY julianday(timestamp) ASC, id ASC LIMIT ? OFFSET ?", run_id,
                         limit, offset);
}

// Pass the highest id already received to get the next batch: after 40, reading resumes at 41 or
// above. Unlike an offset, this position doesn't shift when rows are added or removed.
utils::Result<std::vector<TaskLog>> ListTaskLogsAfter(Conn& c, const std::string& run_id, int64_t last_id,
                                                      int64_t limit) {
  return Select<TaskLog>(c, "WHERE run_id = ? AND id > ? ORDER BY id ASC LIMIT ?", run_id, last_id, limit);
}

utils::Result<std::vector<TaskExecution>> ListNonTerminalTaskExecutions(Conn& c) {
  return Select<TaskExecution>(
      c, std::string("WHERE type = 'task' AND status IN ") + kNonTerminal + " AND deleted_at IS NULL");
}

int FailInterruptedWorkflowExecutions(Conn& c, const utils::Time& now, const model::RunError& error,
                                      const std::vector<std::string>& except) {
  // The excluded ids travel as one JSON array that json_each unrolls, so the SQL is the same for
  // any number of them, and an empty list excludes nothing. NULLIF turns an empty end time into
  // NULL so that COALESCE can fill in `now`; a recorded end stays.
  return c.Exec(
      "UPDATE workflow_executions SET status = 'failed', end_time = COALESCE(NULLIF(end_time, ''), ?), error = ?, "
      "error_sentences = ?, updated_at = ? WHERE status IN ('running', 'queued') "
      "AND run_id NOT IN (SELECT value FROM json_each(?))",
      now, error.text, model::EncodeSentences(error.sentences), now, utils::DumpJson(utils::Json(except)));
}

// `except` is matched against the node's own run_id, not its workflow_run_id, so it must hold node
// run ids. Nodes end as 'error' where workflows end as 'failed'.
int FailInterruptedWorkflowNodes(Conn& c, const utils::Time& now, const model::RunError& error,
                                 const std::vector<std::string>& except) {
  return c.Exec(
      "UPDATE workflow_node_executions SET status = 'error', end_time = COALESCE(NULLIF(end_time, ''), ?), error = ?, "
      "error_sentences = ? WHERE status IN ('running', 'queued') AND run_id NOT IN (SELECT value FROM json_each(?))",
      now, error.text, model::EncodeSentences(error.sentences), utils::DumpJson(utils::Json(except)));
}

int64_t MaxTaskExecutionID(Conn& c) { return c.QueryInt("SELECT MAX(id) FROM task_executions").value_or(0); }

// Takes runs of every type, while ListNonTerminalTaskExecutions is limited to 'task'.
std::vector<std::pair<int64_t, std::string>> OpenTaskExecutionsUpTo(Conn& c, int64_t last_id) {
  std::vector<std::pair<int64_t, std::string>> open;
  Stmt st = c.Prepare(std::string("SELECT id, run_id FROM task_executions WHERE status IN ") + kNonTerminal +
                      " AND deleted_at IS NULL AND id <= ?");
  st.Bind(last_id);
  while (st.Step()) open.emplace_back(Int(st.Col(0)), Text(st.Col(1)));
  return open;
}

bool HasTaskLogAfter(Conn& c, const std::string& run_id, const utils::Time& since) {
  // SQLite's time functions stop at milliseconds, so the query only narrows
  // the candidates and the exact comparison is ours.
  Stmt logs = c.Prepare(
      "SELECT timestamp FROM task_logs WHERE run_id = ? AND julianday(timestamp) >= julianday(?) - 1.0 / 86400");
  // julianday counts in days, so 1.0 / 86400 widens the search by one second. A row 0.3 ms after
  // `since` may look equal to SQLite; it still gets through and the comparison below accepts it.
  // Timestamps that don't parse are skipped.
  logs.Bind(run_id, since);
  while (logs.Step()) {
    auto t = ParseTime(Text(logs.Col(0)));
    if (t && *t > since) return true;
  }
  return false;
}

// Doesn't check the current status, so the caller must pass a row it knows to be open.
int FailTaskExecution(Conn& c, int64_t id, const utils::Time& now, const model::RunError& error) {
  return c.Exec(
      "UPDATE task_executions SET status = 'failed', end_time = COALESCE(NULLIF(end_time, ''), ?), error = ?, "
      "error_sentences = ?, updated_at = ? WHERE id = ?",
      now, error.text, model::EncodeSentences(error.sentences), now, id);
}

}  // namespace db
