/*
 * Records the start and end of workflow runs and of their node runs in the database, and reads
 * them back for display. When a write fails because the disk is full and a store of held ends is
 * present, the record is kept there and the caller is told all went well. Later successful writes
 * prompt that store to save what it holds. The reads pass the held ends along with the stored
 * rows, so both sources count.
 */
#include "workflow/workflow_log_service.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "core/db/workflow_log_repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "core/store/saved_run_service.h"
#include "utils/format.h"
#include "utils/full_disk.h"

namespace workflow {

using utils::Json;
using utils::Result;

namespace {

// An exact, case-sensitive match on the bookkeeping keys that are kept out of logged node inputs
// and outputs.
bool IsInternalKey(const std::string& key) {
  return key == "runId" || key == "rootRunId" || key == "config_schema" || key == "debugSessionId";
}

// Compact JSON of a state, or nothing when there is none.
std::optional<std::string> Encode(const Json& state) {
  // No state and an empty state stay distinct: null gives nothing, while an empty object gives the
  // text "{}".
  if (state.is_null()) return std::nullopt;
  return utils::DumpJson(state);
}

Json TimeOrNull(const std::optional<utils::Time>& t) { return t ? Json(t->Format()) : Json(); }

// An output is held with its end only up to this size: the ends of many
// runs share the room set aside for them.
constexpr size_t kHeldOutputBytes = 4096;

}  // namespace

// Only the top level is filtered: {"runId": "r1", "a": {"runId": "r2"}} becomes {"a": {"runId":
// "r2"}}. Arrays, plain values and null come back unchanged.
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
              {"ErrorSentences", e.error_sentences},
              {"CreatedAt", e.created_at.Format()}};
}

Json ToJson(const WorkflowExecutionResult& r) {
  Json rows = Json::array();
  for (const auto& e : r.executions) rows.push_back(ToJson(e));
  return Json{{"executions", std::move(rows)}, {"total", r.total}};
}

// The row starts as running with no end time; FinishWorkflow supplies the end. A full disk is
// reported to the caller here, since a workflow's start is not held.
Result<void> WorkflowLogService::StartWorkflow(std::string_view root_run_id, std::string_view workflow_id) {
  db::WorkflowExecution row;
  row.run_id = root_run_id;
  row.workflow_id = workflow_id;
  row.status = model::RunStatus::kRunning;
  row.start_time = utils::Time::Now();
  return db::AddWorkflowExecution(row);
}

// True means the failure is dealt with and the caller may report success. False, for another kind
// of error or without a store for held ends, means the caller must return the error.
bool WorkflowLogService::HeldForFullDisk(const utils::Error& error, logger::HeldEnd end, const std::string& what) {
  if (!held_ends_ || !utils::IsDiskFull(error)) return false;
  // An output over the limit is dropped whole, since cut JSON would not parse: 4096 bytes are
  // kept, 4097 are not. The flag is taken before the clearing so the message can say what was
  // lost.
  bool lost_output = end.output.size() > kHeldOutputBytes;
  if (lost_output) end.output.clear();
  utils::TellDiskFull(lost_output ? "the output of " + what : what, error);
  held_ends_->Hold(std::move(end));
  return true;
}

// Writes the end in a transaction and falls back to holding it. Unlike a node's output, the
// workflow's output is encoded without filtering out internal keys.
Result<void> WorkflowLogService::FinishWorkflow(std::string_view root_run_id, model::RunStatus status,
                                                const Json& output, const model::RunError& error,
                                                std::string_view last_node_id) {
  const model::RecordedStatus ending = status;
  db::WorkflowRunEnd end{std::string(root_run_id),  ending,        store::SavedRunLogStatus(ending, error.text),
                         utils::Time::Now(),        error.text,    model::EncodeSentences(error.sentences),
                         std::string(last_node_id), Encode(output)};
  auto stored = db::Transaction([&](db::Conn& c) -> Result<void> {
    db::EndWorkflowRun(c, end);
    return {};
  });
  if (stored) {
    // A write has just got through, so this is a good time to try the held ones.
    if (held_ends_) held_ends_->StoreSoon();
    return {};
  }
  logger::HeldEnd held;
  held.kind = logger::kWorkflowEnd;
  held.run_id = end.run_id;
  held.status = ending;
  held.error = error.text;
  held.sentences = error.sentences;
  // The time already taken for the database row, so a held end keeps the moment the run ended and
  // not the moment it is finally stored.
  held.at = end.at;
  held.last_node_id = end.last_node_id;
  held.output = end.output.value_or("");
  // The description uses end.run_id because held is moved from in the same call, and the order in
  // which arguments are evaluated is not fixed.
  if (HeldForFullDisk(stored.error(), std::move(held), "the end of workflow run " + end.run_id)) return {};
  return stored;
}

Result<void> WorkflowLogService::RecordClient(std::string_view root_run_id, std::string_view client_name) {
  return db::AddWorkflowRunClient(root_run_id, client_name);
}

// Adds the node's row as running. If the disk is full, the ids and start time are held instead,
// still marked running, for FinishNode to complete.
Result<void> WorkflowLogService::StartNode(std::string_view run_id, std::string_view root_run_id,
                                           std::string_view node_id, std::string_view task_id, const Json& input) {
  db::WorkflowNodeExecution row;
  row.run_id = run_id;
  row.workflow_run_id = root_run_id;
  row.node_id = node_id;
  row.task_id = task_id;
  row.status = model::RunStatus::kRunning;
  row.start_time = utils::Time::Now();
  // A null input leaves the column at its default. An input holding nothing but internal keys is
  // stored as "{}".
  if (auto encoded = Encode(input.is_null() ? input : FilterInternalFields(input))) row.input_data = *encoded;
  auto stored = db::AddWorkflowNodeExecution(row);
  if (stored) return {};
  // Its row is made with its end; the input is what the full disk costs.
  logger::HeldEnd held;
  held.kind = logger::kNodeEnd;
  held.run_id = row.run_id;
  held.status = row.status;
  held.root_run_id = row.workflow_run_id;
  held.node_id = row.node_id;
  held.task_id = row.task_id;
  held.started = row.start_time;
  if (HeldForFullDisk(stored.error(), std::move(held), "the input of node run " + row.run_id)) return {};
  return stored;
}

// Has two paths: a node whose start is held is completed in the held store, any other is ended in
// the database and held only if the disk is full. The held record is built first because either
// path may need it.
Result<void> WorkflowLogService::FinishNode(std::string_view run_id, model::RunStatus status, const Json& output,
                                            const model::RunError& error) {
  logger::HeldEnd held;
  held.kind = logger::kNodeEnd;
  held.run_id = run_id;
  held.status = status;
  held.error = error.text;
  held.sentences = error.sentences;
  held.at = utils::Time::Now();
  // Kept as an optional for the database, which can then tell no output from an empty one; the
  // held record has just an empty string for both.
  const auto encoded = Encode(output.is_null() ? output : FilterInternalFields(output));
  held.output = encoded.value_or("");
  // A node whose start is held ends there too: its row is made whole.
  if (auto start = held_ends_ ? held_ends_->Find(logger::kNodeEnd, held.run_id) : std::nullopt) {
    // The ids and start time come from the held start, as this call is given only the run id.
    held.root_run_id = start->root_run_id;
    held.node_id = start->node_id;
    held.task_id = start->task_id;
    held.started = start->started;
    // This path does not go through HeldForFullDisk, so the size limit has to be applied here too.
    if (held.output.size() > kHeldOutputBytes) held.output.clear();
    held_ends_->Hold(std::move(held));
    held_ends_->StoreSoon();
    return {};
  }
  auto stored = db::Transaction([&](db::Conn& c) -> Result<void> {
    db::EndWorkflowNodeExecution(
        c, {std::string(run_id), status, held.at, error.text, model::EncodeSentences(error.sentences), encoded});
    return {};
  });
  if (stored) {
    if (held_ends_) held_ends_->StoreSoon();
    return {};
  }
  if (HeldForFullDisk(stored.error(), std::move(held), "the end of node run " + std::string(run_id))) return {};
  return stored;
}

// Returns one page of a workflow's runs with the total over all pages. Count and list are separate
// queries, so a run added between them can make the two differ by one.
Result<WorkflowExecutionResult> WorkflowLogService::GetWorkflowExecutions(std::string_view workflow_id, int64_t page,
                                                                          int64_t page_size) {
  // Out-of-range paging must not reach SQL: a negative LIMIT means "no
  // limit" there and a negative OFFSET is refused.
  if (page < 1) page = 1;
  // Must come before the offset is worked out, which divides by the page size.
  if (page_size < 1) page_size = kDefaultLogPageSize;
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Page 3 of 20 rows starts at offset 40. The division tests for overflow without causing it: for
  // a huge page number the offset becomes the largest int64, past any real row, where the product
  // would have overflowed.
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
  // Applied to the rows just read, so that a run whose end is still held need not show as its
  // stored row has it.
  logger::LayHeldEnds(held_ends_, result.executions);
  return result;
}

// The held ends go along with the query because a node run may have its start or its end there and
// not in the database.
Result<std::vector<db::WorkflowNodeExecution>> WorkflowLogService::GetWorkflowNodeExecutions(
    std::string_view root_run_id) {
  return logger::ReadWorkflowNodeRuns(held_ends_, root_run_id);
}

}  // namespace workflow
