/*
 * Reads and writes settings, categories, run records, MCP servers and scheduled saved runs.
 * Database work happens in a lambda given to Run or, where several statements must take effect
 * together, to Transaction; either one supplies the connection and passes on the lambda's Result.
 * Saving or deleting an MCP server also raises a counter in memory, by which readers can tell that
 * a list they loaded has gone stale.
 */
#include "core/db/repository.h"

#include <atomic>

#include "core/db/repository_detail.h"

namespace db {

using utils::Result;

// Settings.

Result<void> SetConfig(std::string_view key, std::string_view value, std::string_view description) {
  return Run([&](Conn& c) -> Result<void> {
    // An upsert: excluded stands for the row that could not be inserted. The description is
    // replaced along with the value, so passing an empty one clears what was stored. The column
    // name is quoted because KEY is an SQL keyword.
    c.Exec(
        "INSERT INTO configs (\"key\", value, description, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (\"key\") DO UPDATE SET value = excluded.value, description = excluded.description, "
        "updated_at = excluded.updated_at",
        key, value, description, utils::Time::Now());
    return {};
  });
}

Result<std::string> GetConfig(std::string_view key) {
  return Run([&](Conn& c) -> Result<std::string> {
    // A failure from First leaves the lambda here, so no default is put in place of a setting that
    // could not be read.
    VELK_ASSIGN_OR_RETURN(Config row, First<Config>(c, "WHERE \"key\" = ?", key));
    return row.value;
  });
}

// Categories.

Result<Category> CreateCategory(std::string_view name) {
  return Run([&](Conn& c) -> Result<Category> {
    Category row;
    row.name = std::string(name);
    VELK_TRY(Insert(c, row));
    return row;
  });
}

Result<std::vector<Category>> GetCategories() {
  return Run([](Conn& c) { return Select<Category>(c, "WHERE deleted_at IS NULL ORDER BY sort_order ASC, id ASC"); });
}

Result<void> DeleteCategory(int64_t id) {
  return Run([&](Conn& c) -> Result<void> {
    // Removes the row itself instead of setting deleted_at, and an unknown id still succeeds.
    // Tasks and workflows refer to this id; the two count functions below tell how many live ones
    // do.
    c.Exec("DELETE FROM categories WHERE id = ?", id);
    return {};
  });
}

Result<void> UpdateCategory(int64_t id, std::string_view name) {
  return Run([&](Conn& c) -> Result<void> {
    // An unknown or deleted id matches no row and still returns success.
    c.Exec("UPDATE categories SET name = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL", name,
           utils::Time::Now(), id);
    return {};
  });
}

Result<void> UpdateCategoryOrder(const std::vector<int64_t>& ids) {
  return Transaction([&](Conn& c) -> Result<void> {
    utils::Time now = utils::Time::Now();
    // The position in the list becomes the sort order: for {7, 3}, category 7 gets 0 and category
    // 3 gets 1. Categories not listed keep their old number, and an id listed twice ends with its
    // later position.
    for (size_t i = 0; i < ids.size(); ++i)
      c.Exec("UPDATE categories SET sort_order = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
             static_cast<int64_t>(i), now, ids[i]);
    return {};
  });
}

Result<int64_t> CountTasksInCategory(int64_t id) {
  return Run([&](Conn& c) -> Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM tasks WHERE category_id = ? AND deleted_at IS NULL", id).value_or(0);
  });
}

Result<int64_t> CountWorkflowsInCategory(int64_t id) {
  return Run([&](Conn& c) -> Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM workflows WHERE category_id = ? AND deleted_at IS NULL", id).value_or(0);
  });
}

// Task executions.

Result<void> CleanupOldTaskExecutions(size_t keep) {
  return Transaction([&](Conn& c) -> Result<void> {
    int64_t live = c.QueryInt("SELECT COUNT(*) FROM task_executions WHERE deleted_at IS NULL").value_or(0);
    if (static_cast<int64_t>(keep) >= live) return {};
    // The newest run to go; everything at or below it goes with it.
    auto cutoff =
        c.QueryInt("SELECT id FROM task_executions WHERE deleted_at IS NULL ORDER BY id DESC LIMIT 1 OFFSET ?",
                   static_cast<int64_t>(keep));
    // With live ids 12, 9 and 5 and keep at 2, the offset skips 12 and 9 and the cutoff is 5.
    if (!cutoff) return {};
    // Logs go first because they refer to task_executions(id).
    c.Exec("DELETE FROM task_logs WHERE task_execution_id <= ?", *cutoff);
    // Goes by id alone, so runs already marked deleted at or below the cutoff are removed too,
    // though they were not counted in live.
    c.Exec("DELETE FROM task_executions WHERE id <= ?", *cutoff);
    return {};
  });
}

namespace {
// The query must return a text id and then a count. Ids without any run are absent from the
// result, not listed with zero.
Result<std::vector<std::pair<std::string, int64_t>>> GroupCount(Conn& c, const std::string& sql) {
  std::vector<std::pair<std::string, int64_t>> out;
  Stmt s = c.Prepare(sql);
  while (s.Step()) out.emplace_back(Text(s.Col(0)), Int(s.Col(1)));
  return out;
}
}  // namespace

Result<std::vector<std::pair<std::string, int64_t>>> CountTaskExecutionsByTask() {
  return Run([](Conn& c) {
    return GroupCount(c, "SELECT task_id, COUNT(*) FROM task_executions WHERE deleted_at IS NULL GROUP BY task_id");
  });
}

Result<std::vector<std::pair<std::string, int64_t>>> CountWorkflowExecutionsByWorkflow() {
  return Run([](Conn& c) {
    return GroupCount(c, "SELECT workflow_id, COUNT(*) FROM workflow_executions GROUP BY workflow_id");
  });
}

Result<std::optional<model::RecordedStatus>> FindTaskExecutionStatus(std::string_view task_id,
                                                                     std::string_view run_id) {
  return Run([&](Conn& c) -> Result<std::optional<model::RecordedStatus>> {
    // An empty task_id matches any task, which is why it is bound twice: once for the test against
    // '' and once for the comparison.
    Stmt s = c.Prepare(
        "SELECT status FROM task_executions WHERE (? = '' OR task_id = ?) AND run_id = ? AND deleted_at IS NULL "
        "ORDER BY id LIMIT 1");
    s.Bind(task_id, task_id, run_id);
    // No matching row is a successful, empty result, distinct from a failed query.
    if (!s.Step()) return std::nullopt;
    return model::RecordedStatus::Parse(Text(s.Col(0)));
  });
}

Result<std::map<std::string, model::RecordedStatus>> TaskRunLogStatuses(int64_t task_run_id) {
  return Run([&](Conn& c) -> Result<std::map<std::string, model::RecordedStatus>> {
    // Inner joins drop a start whose execution is gone, marked deleted or belongs to another task,
    // so a missing run_id in the map means no status is known.
    Stmt s = c.Prepare(
        "SELECT e.run_id, e.status FROM task_run_logs l JOIN task_runs r ON r.id = l.task_run_id "
        "JOIN task_executions e ON e.run_id = l.run_id AND e.task_id = r.task_id AND e.deleted_at IS NULL "
        "WHERE l.task_run_id = ?");
    s.Bind(task_run_id);
    std::map<std::string, model::RecordedStatus> out;
    while (s.Step()) out.emplace(Text(s.Col(0)), model::RecordedStatus::Parse(Text(s.Col(1))));
    return out;
  });
}

namespace {
Result<std::optional<TaskLog>> NewestLog(const char* where, std::string_view task_id, std::string_view run_id) {
  return Run([&](Conn& c) -> Result<std::optional<TaskLog>> {
    // The where text becomes part of the SQL, so it must be a fixed condition like those passed
    // below; values belong in Bind.
    Stmt s = c.Prepare(std::string("SELECT content, details FROM task_logs WHERE run_id = ? AND task_id = ? AND ") +
                       where + " ORDER BY id DESC LIMIT 1");
    s.Bind(run_id, task_id);
    if (!s.Step()) return std::nullopt;
    // Only content and details are filled. The rest keeps its initial values, so level reads
    // "info" even for an error line.
    TaskLog row;
    row.content = Text(s.Col(0));
    row.details = Text(s.Col(1));
    return row;
  });
}
}  // namespace

Result<std::optional<TaskLog>> NewestTaskErrorLog(std::string_view task_id, std::string_view run_id) {
  return NewestLog("level = 'error'", task_id, run_id);
}

Result<std::optional<TaskLog>> NewestFinisherLog(std::string_view task_id, std::string_view run_id) {
  return NewestLog("step_id IN ('finisher_ai_response_success', 'finisher_ai_response_error', 'finisher_skip')",
                   task_id, run_id);
}

// MCP server rows.

namespace {
// Lives in this process only and starts again at 0 with each start.
std::atomic<uint64_t> mcp_servers_version{0};
}  // namespace

uint64_t MCPServersVersion() { return mcp_servers_version.load(); }

Result<void> SaveMCPServer(MCPServer& row) {
  // Bumped once the write is done: a reader notes the version before it
  // loads, so a load that overlapped the write is loaded again.
  struct Bump {
    // Runs as the function returns, after Transaction has finished, and on failure too, which
    // costs readers no more than an extra load.
    ~Bump() { ++mcp_servers_version; }
  } bump;
  return Transaction([&](Conn& c) -> Result<void> {
    Stmt s = c.Prepare("SELECT id, created_at FROM mcp_servers WHERE \"key\" = ? LIMIT 1");
    s.Bind(row.key);
    if (!s.Step()) {
      row.id = 0;
      return Insert(c, row);
    }
    // Takes over the stored id and creation time, replacing whatever the caller had in row, so
    // that Update changes the existing row and keeps its created_at.
    row.id = Int(s.Col(0));
    VELK_ASSIGN_OR_RETURN(row.created_at, TimeOf(s.Col(1)));
    return Update(c, row);
  });
}

Result<std::vector<MCPServer>> GetAllMCPServers() {
  return Run([](Conn& c) { return Select<MCPServer>(c, "ORDER BY id"); });
}

Result<void> DeleteMCPServer(std::string_view key) {
  struct Bump {
    ~Bump() { ++mcp_servers_version; }
  } bump;
  return Run([&](Conn& c) -> Result<void> {
    c.Exec("DELETE FROM mcp_servers WHERE \"key\" = ?", key);
    return {};
  });
}

Result<void> ReplaceMCPServerEnv(std::string_view key, std::string_view old_env, std::string_view new_env) {
  return Run([&](Conn& c) -> Result<void> {
    // Replaces env only if it still equals old_env, so a change made in the meantime is not
    // overwritten. In that case no row matches and the call still succeeds.
    c.Exec("UPDATE mcp_servers SET env = ? WHERE \"key\" = ? AND env = ?", new_env, key, old_env);
    return {};
  });
}

// Saved runs.

Result<std::vector<TaskRun>> GetTaskRunsWithCron() {
  // NULL and empty text both mean that the run is not scheduled.
  return Run([](Conn& c) { return Select<TaskRun>(c, "WHERE cron IS NOT NULL AND cron <> '' ORDER BY id"); });
}

Result<std::vector<WorkflowRun>> GetWorkflowRunsWithCron() {
  return Run([](Conn& c) { return Select<WorkflowRun>(c, "WHERE cron IS NOT NULL AND cron <> '' ORDER BY id"); });
}

}  // namespace db
