/*
 * Records workflow runs and the node runs inside them, from insert to end, and reads them back. A
 * run has a row in workflow_executions and may have a second in workflow_run_logs; ending a run or
 * adding a client updates both, and nodes point to their run through workflow_run_id. Functions
 * that take a Conn work on the caller's connection, so the caller decides what is grouped with
 * them. The others open their own Run or Transaction.
 */
#include "core/db/workflow_log_repository.h"

namespace db {

using utils::Result;

Result<void> AddWorkflowExecution(WorkflowExecution& row) {
  return Run([&](Conn& c) { return Insert(c, row); });
}

// Two tables change here, so the caller needs a transaction if they must change together. The log
// row has its own status value, log_status.
void EndWorkflowRun(Conn& c, const WorkflowRunEnd& end) {
  // No output leaves the stored output alone, whereas an output that is present but empty
  // overwrites it.
  if (end.output) {
    c.Exec(
        "UPDATE workflow_executions SET status = ?, end_time = ?, error = ?, error_sentences = ?, last_node_id = ?, "
        "output_data = ?, updated_at = ? WHERE run_id = ?",
        end.status, end.at, end.error, end.error_sentences, end.last_node_id, *end.output, end.at, end.run_id);
  } else {
    c.Exec(
        "UPDATE workflow_executions SET status = ?, end_time = ?, error = ?, error_sentences = ?, last_node_id = ?, "
        "updated_at = ? WHERE run_id = ?",
        end.status, end.at, end.error, end.error_sentences, end.last_node_id, end.at, end.run_id);
  }
  c.Exec("UPDATE workflow_run_logs SET status = ?, error = ?, error_sentences = ? WHERE run_id = ?", end.log_status,
         end.error, end.error_sentences, end.run_id);
}

Result<void> AddWorkflowRunClient(std::string_view run_id, std::string_view client_name) {
  // One transaction: a saved run's log row stored meanwhile either is
  // updated here or copies the list when it is stored.
  return Transaction([&](Conn& c) -> Result<void> {
    // Adding "A" and then "B" gives "A, B". Names aren't compared, so adding one twice lists it
    // twice.
    c.Exec(
        "UPDATE workflow_executions SET client_name = CASE WHEN COALESCE(client_name, '') = '' THEN ? "
        "ELSE client_name || ', ' || ? END WHERE run_id = ?",
        client_name, client_name, run_id);
    // Without the EXISTS test, a log row with no execution row would have its client list
    // overwritten with NULL.
    c.Exec(
        "UPDATE workflow_run_logs SET client_name = (SELECT client_name FROM workflow_executions WHERE run_id = ?) "
        "WHERE run_id = ? AND EXISTS (SELECT 1 FROM workflow_executions WHERE run_id = ?)",
        run_id, run_id, run_id);
    return {};
  });
}

Result<void> AddWorkflowNodeExecution(WorkflowNodeExecution& row) {
  return Run([&](Conn& c) { return Insert(c, row); });
}

void EndWorkflowNodeExecution(Conn& c, const NodeRunEnd& end) {
  if (end.output)
    c.Exec(
        "UPDATE workflow_node_executions SET status = ?, end_time = ?, error = ?, error_sentences = ?, output_data = ? "
        "WHERE run_id = ?",
        end.status, end.at, end.error, end.error_sentences, *end.output, end.run_id);
  else
    c.Exec(
        "UPDATE workflow_node_executions SET status = ?, end_time = ?, error = ?, error_sentences = ? WHERE run_id = ?",
        end.status, end.at, end.error, end.error_sentences, end.run_id);
}

// Inserts a node run that has no row yet; otherwise just its end is applied, so storing the same
// row again leaves the same result. A row without an end time changes nothing if one exists. The
// check and the insert are separate statements, so run them in one transaction.
Result<void> StoreWorkflowNodeExecution(Conn& c, WorkflowNodeExecution& row) {
  if (!c.QueryInt("SELECT 1 FROM workflow_node_executions WHERE run_id = ?", row.run_id)) return Insert(c, row);
  // Empty output is passed on as no output, so it can't erase what is already stored.
  if (row.end_time)
    EndWorkflowNodeExecution(c, {row.run_id, row.status, *row.end_time, row.error, row.error_sentences,
                                 row.output_data.empty() ? std::nullopt : std::optional<std::string>(row.output_data)});
  return {};
}

Result<int64_t> CountWorkflowExecutions(std::string_view workflow_id) {
  return Run([&](Conn& c) -> Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM workflow_executions WHERE workflow_id = ?", workflow_id).value_or(0);
  });
}

Result<std::vector<WorkflowExecution>> ListWorkflowExecutions(std::string_view workflow_id, int64_t limit,
                                                              int64_t offset) {
  return Run([&](Conn& c) {
    return Select<WorkflowExecution>(c, "WHERE workflow_id = ? ORDER BY start_time DESC, id DESC LIMIT ? OFFSET ?",
                                     workflow_id, limit, offset);
  });
}

// An unknown run is a success holding nullopt, which lets callers tell it from a failed read.
Result<std::optional<WorkflowExecution>> FindWorkflowExecution(std::string_view run_id) {
  return Run([&](Conn& c) -> Result<std::optional<WorkflowExecution>> {
    VELK_ASSIGN_OR_RETURN(auto rows, Select<WorkflowExecution>(c, "WHERE run_id = ? LIMIT 1", run_id));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  });
}

Result<std::vector<WorkflowNodeExecution>> ListWorkflowNodeExecutions(std::string_view workflow_run_id) {
  return Run([&](Conn& c) {
    // The id settles the order of nodes that started at the same moment.
    return Select<WorkflowNodeExecution>(c, "WHERE workflow_run_id = ? ORDER BY start_time ASC, id ASC",
                                         workflow_run_id);
  });
}

// A run that is still open and a run that doesn't exist both give nullopt.
std::optional<EndedWorkflow> FindEndedWorkflow(Conn& c, std::string_view run_id) {
  Stmt s = c.Prepare(
      "SELECT status, error, error_sentences FROM workflow_executions WHERE run_id = ? AND end_time IS NOT NULL");
  s.Bind(run_id);
  if (!s.Step()) return std::nullopt;
  return EndedWorkflow{model::RecordedStatus::Parse(Text(s.Col(0))), Text(s.Col(1)), Text(s.Col(2))};
}

// Read this in the same transaction that stores a log row, or a client added in between would be
// missing from that row.
std::string WorkflowRunClients(Conn& c, std::string_view run_id) {
  Stmt s = c.Prepare("SELECT client_name FROM workflow_executions WHERE run_id = ?");
  s.Bind(run_id);
  return s.Step() ? Text(s.Col(0)) : std::string();
}

}  // namespace db
