#include "workflow/workflow_log_service.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "core/db/workflow_log_repository.h"
#include "core/model/run_status.h"
#include "core/store/saved_run_service.h"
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

Json ToJson(const db::WorkflowExecution& e) {
  return Json{{"ID", e.id},
              {"RunID", e.run_id},
              {"WorkflowID", e.workflow_id},
              {"Status", e.status},
              {"StartTime", e.start_time.Format()},
              {"EndTime", TimeOrNull(e.end_time)},
              {"Error", e.error},
              {"ErrorSentences", e.error_sentences},
              {"LastNodeID", e.last_node_id},
              {"OutputData", e.output_data},
              {"ClientName", e.client_name},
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
  row.status = model::RunStatus::kRunning;
  row.start_time = utils::Time::Now();
  return db::AddWorkflowExecution(row);
}

Result<void> WorkflowLogService::FinishWorkflow(std::string_view root_run_id, model::RunStatus status,
                                                const Json& output, const model::RunError& error,
                                                std::string_view last_node_id) {
  const auto now = utils::Time::Now();
  const auto encoded = Encode(output);
  const model::RecordedStatus ending = status;
  const model::RecordedStatus log_status = store::SavedRunLogStatus(ending, error.text);
  const std::string sentences = model::EncodeSentences(error.sentences);
  VELK_TRY(db::EndWorkflowExecution(root_run_id, ending, now, error.text, sentences, last_node_id, encoded));
  return db::SetWorkflowRunLogStatus(root_run_id, log_status, error.text, sentences);
}

Result<void> WorkflowLogService::RecordClient(std::string_view root_run_id, std::string_view client_name) {
  return db::AddWorkflowRunClient(root_run_id, client_name);
}

Result<void> WorkflowLogService::StartNode(std::string_view run_id, std::string_view root_run_id,
                                           std::string_view node_id, std::string_view task_id, const Json& input) {
  db::WorkflowNodeExecution row;
  row.run_id = run_id;
  row.workflow_run_id = root_run_id;
  row.node_id = node_id;
  row.task_id = task_id;
  row.status = model::RunStatus::kRunning;
  row.start_time = utils::Time::Now();
  if (auto encoded = Encode(input.is_null() ? input : FilterInternalFields(input))) row.input_data = *encoded;
  return db::AddWorkflowNodeExecution(row);
}

Result<void> WorkflowLogService::FinishNode(std::string_view run_id, model::RunStatus status, const Json& output,
                                            std::string_view error) {
  const auto now = utils::Time::Now();
  const auto encoded = Encode(output.is_null() ? output : FilterInternalFields(output));
  return db::EndWorkflowNodeExecution(run_id, status, now, error, encoded);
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
  auto total = db::CountWorkflowExecutions(workflow_id);
  if (!total) {
    utils::Print(utils::Format("GetWorkflowExecutions: count error: %v\n", total.error()));
    return std::unexpected(total.error());
  }
  result.total = *total;
  utils::Print(utils::Format("GetWorkflowExecutions: total %d\n", result.total));
  utils::Print("GetWorkflowExecutions: finding executions\n");
  auto rows = db::ListWorkflowExecutions(workflow_id, page_size, offset);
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
  return db::ListWorkflowNodeExecutions(root_run_id);
}

}  // namespace workflow
