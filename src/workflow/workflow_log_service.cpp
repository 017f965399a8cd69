#include "workflow/workflow_log_service.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "core/db/database.h"
#include "core/db/table.h"
#include "core/model/run_status.h"
#include "utils/format.h"

namespace workflow {

using utils::Json;
using utils::Result;

namespace {

bool IsInternalKey(const std::string& key) {
  return key == "runId" || key == "rootRunId" || key == "config_schema" || key == "debugSessionId";
}

// Compact JSON of a state, or nothing when there is none.
std::optional<std::string> Encode(const Json& state) {
  if (state.is_null()) return std::nullopt;
  return utils::DumpJson(state);
}


Json TimeOrNull(const std::optional<utils::Time>& t) { return t ? Json(t->Format()) : Json(); }

}  // namespace

Json FilterInternalFields(const Json& state) {
  if (!state.is_object()) return state;
  Json out = Json::object();
  for (auto it = state.begin(); it != state.end(); ++it)
    if (!IsInternalKey(it.key())) out[it.key()] = it.value();
  return out;
}

std::string SavedRunLogStatus(std::string_view run_status) {
  return std::string(model::Is(run_status, model::RunStatus::kCompleted) ? model::Format(model::RunStatus::kSuccess) : run_status);
}

Json ToJson(const db::WorkflowExecution& e) {
  return Json{{"ID", e.id},
              {"RunID", e.run_id},
              {"WorkflowID", e.workflow_id},
              {"Status", e.status},
              {"StartTime", e.start_time.Format()},
              {"EndTime", TimeOrNull(e.end_time)},
              {"Error", e.error},
              {"LastNodeID", e.last_node_id},
              {"OutputData", e.output_data},
              {"CreatedAt", e.created_at.Format()},
              {"UpdatedAt", e.updated_at.Format()}};
}

Json ToJson(const db::WorkflowNodeExecution& e) {
  return Json{{"ID", e.id},
              {"RunID", e.run_id},
              {"WorkflowRunID", e.workflow_run_id},
              {"NodeID", e.node_id},
              {"TaskID", e.task_id},
              {"Status", e.status},
              {"StartTime", e.start_time.Format()},
              {"EndTime", TimeOrNull(e.end_time)},
              {"InputData", e.input_data},
              {"OutputData", e.output_data},
              {"Error", e.error},
              {"CreatedAt", e.created_at.Format()}};
}

Json ToJson(const WorkflowExecutionResult& r) {
  Json rows = Json::array();
  for (const auto& e : r.executions) rows.push_back(ToJson(e));
  return Json{{"executions", std::move(rows)}, {"total", r.total}};
}

Result<void> WorkflowLogService::StartWorkflow(std::string_view root_run_id, std::string_view workflow_id) {
  db::WorkflowExecution row;
  row.run_id = root_run_id;
  row.workflow_id = workflow_id;
  row.status = "running";
  row.start_time = utils::Time::Now();
  return db::Run([&](db::Conn& c) { return db::Insert(c, row); });
}

Result<void> WorkflowLogService::FinishWorkflow(std::string_view root_run_id, std::string_view status,
                                                const Json& output, std::string_view error,
                                                std::string_view last_node_id) {
  const auto now = utils::Time::Now();
  const auto encoded = Encode(output);
  const std::string log_status = SavedRunLogStatus(status);
  VELK_TRY(db::Run([&](db::Conn& c) -> Result<void> {
    if (encoded) {
      c.Exec(
          "UPDATE workflow_executions SET status = ?, end_time = ?, error = ?, last_node_id = ?, output_data = ?, "
          "updated_at = ? WHERE run_id = ?",
          status, now, error, last_node_id, *encoded, now, root_run_id);
    } else {
      c.Exec(
          "UPDATE workflow_executions SET status = ?, end_time = ?, error = ?, last_node_id = ?, updated_at = ? "
          "WHERE run_id = ?",
          status, now, error, last_node_id, now, root_run_id);
    }
    return {};
  }));
  return db::Run([&](db::Conn& c) -> Result<void> {
    c.Exec("UPDATE workflow_run_logs SET status = ? WHERE run_id = ?", log_status, root_run_id);
    return {};
  });
}

Result<void> WorkflowLogService::StartNode(std::string_view run_id, std::string_view root_run_id,
                                           std::string_view node_id, std::string_view task_id, const Json& input) {
  db::WorkflowNodeExecution row;
  row.run_id = run_id;
  row.workflow_run_id = root_run_id;
  row.node_id = node_id;
  row.task_id = task_id;
  row.status = "running";
  row.start_time = utils::Time::Now();
  if (auto encoded = Encode(input.is_null() ? input : FilterInternalFields(input))) row.input_data = *encoded;
  return db::Run([&](db::Conn& c) { return db::Insert(c, row); });
}

Result<void> WorkflowLogService::FinishNode(std::string_view run_id, std::string_view status, const Json& output,
                                            std::string_view error) {
  const auto now = utils::Time::Now();
  const auto encoded = Encode(output.is_null() ? output : FilterInternalFields(output));
  return db::Run([&](db::Conn& c) -> Result<void> {
    if (encoded)
      c.Exec("UPDATE workflow_node_executions SET status = ?, end_time = ?, error = ?, output_data = ? WHERE run_id = ?",
             status, now, error, *encoded, run_id);
    else
      c.Exec("UPDATE workflow_node_executions SET status = ?, end_time = ?, error = ? WHERE run_id = ?", status, now,
             error, run_id);
    return {};
  });
}

Result<void> WorkflowLogService::UpdateNodeStatus(std::string_view run_id, std::string_view status,
                                                  std::string_view error) {
  const bool ends = model::Is(status, model::RunStatus::kSuccess) || model::Is(status, model::RunStatus::kError) || status == "skipped";
  return db::Run([&](db::Conn& c) -> Result<void> {
    if (ends)
      c.Exec("UPDATE workflow_node_executions SET status = ?, error = ?, end_time = ? WHERE run_id = ?", status, error,
             utils::Time::Now(), run_id);
    else
      c.Exec("UPDATE workflow_node_executions SET status = ?, error = ? WHERE run_id = ?", status, error, run_id);
    return {};
  });
}

Result<WorkflowExecutionResult> WorkflowLogService::GetWorkflowExecutions(std::string_view workflow_id, int64_t page,
                                                                          int64_t page_size) {
  // Out-of-range paging must not reach SQL: a negative LIMIT means "no
  // limit" there and a negative OFFSET is refused.
  if (page < 1) page = 1;
  if (page_size < 1) page_size = kDefaultLogPageSize;
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t offset = (page - 1) > max / page_size ? max : (page - 1) * page_size;

  utils::Print(utils::Format("GetWorkflowExecutions called for workflowID: %s, page: %d\n", workflow_id, page));
  WorkflowExecutionResult result;
  utils::Print("GetWorkflowExecutions: counting total\n");
  auto total = db::Run([&](db::Conn& c) -> Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM workflow_executions WHERE workflow_id = ?", workflow_id).value_or(0);
  });
  if (!total) {
    utils::Print(utils::Format("GetWorkflowExecutions: count error: %v\n", total.error()));
    return std::unexpected(total.error());
  }
  result.total = *total;
  utils::Print(utils::Format("GetWorkflowExecutions: total %d\n", result.total));
  utils::Print("GetWorkflowExecutions: finding executions\n");
  auto rows = db::Run([&](db::Conn& c) {
    return db::Select<db::WorkflowExecution>(c, "WHERE workflow_id = ? ORDER BY start_time DESC, id DESC LIMIT ? OFFSET ?",
                                             workflow_id, page_size, offset);
  });
  if (!rows) {
    utils::Print(utils::Format("GetWorkflowExecutions: find error: %v\n", rows.error()));
    return std::unexpected(rows.error());
  }
  result.executions = std::move(*rows);
  utils::Print(utils::Format("GetWorkflowExecutions: found %d executions\n", result.executions.size()));
  return result;
}

Result<std::vector<db::WorkflowNodeExecution>> WorkflowLogService::GetWorkflowNodeExecutions(
    std::string_view root_run_id) {
  return db::Run([&](db::Conn& c) {
    return db::Select<db::WorkflowNodeExecution>(c, "WHERE workflow_run_id = ? ORDER BY start_time ASC, id ASC",
                                                 root_run_id);
  });
}

}  // namespace workflow
