/*
 * Overlays held run ends on rows read from the database, so callers get one merged view while the
 * stored rows stay untouched. The single-run and node-run readers query first and consult the held
 * ends only if that query succeeds and something is held. The list overloads instead take rows the
 * caller has already fetched and change them in place. Database errors pass through unchanged.
 */
#include "core/logger/run_reads.h"

#include <algorithm>

#include "core/db/repository.h"
#include "core/db/workflow_log_repository.h"
#include "core/store/saved_run_service.h"

namespace logger {

using utils::Result;

namespace {

// Reads only an atomic count, so the usual case of nothing held costs no lock and no copied map.
bool HoldsAny(const HeldRunEnds* held) { return held && !held->Empty(); }

// Lays each held end of `kind` over the rows of its run.
template <typename Row, typename Lay>
void LayOver(const HeldRunEnds* held, std::string_view kind, std::vector<Row>& rows, Lay lay) {
  if (!HoldsAny(held)) return;
  // One snapshot serves the whole list, so the rows are matched by run id without going back to
  // the shared ends for each.
  const auto ends = held->Held(kind);
  for (auto& row : rows)
    if (auto it = ends.find(row.run_id); it != ends.end()) lay(it->second, row);
}

void LayWorkflowEnd(const HeldEnd& end, db::WorkflowExecution& row) {
  row.status = end.status;
  row.end_time = end.at;
  row.error = end.error;
  row.error_sentences = model::EncodeSentences(end.sentences);
  row.last_node_id = end.last_node_id;
  if (!end.output.empty()) row.output_data = end.output;
}

bool FailedEnd(const model::RecordedStatus& s) {
  return s == model::RunStatus::kFailed || s == model::RunStatus::kError;
}

}  // namespace

void LayHeldEnds(const HeldRunEnds* held, std::vector<db::TaskExecution>& rows) {
  LayOver(held, kTaskEnd, rows, [](const HeldEnd& end, db::TaskExecution& row) {
    row.status = end.status;
    row.end_time = end.at;
    // Matches TaskLogger::EndExecution, which stores an error only for a failed run although it
    // holds the text for any ending. For other endings the row's own error columns stay.
    if (FailedEnd(row.status)) {
      row.error = end.error;
      row.error_sentences = model::EncodeSentences(end.sentences);
    }
  });
}

void LayHeldEnds(const HeldRunEnds* held, std::map<std::string, model::RecordedStatus>& task_statuses) {
  if (!HoldsAny(held)) return;
  // Only ids already in the map are changed; a held end never adds a run the caller didn't ask
  // about.
  for (const auto& [run_id, end] : held->Held(kTaskEnd))
    if (auto it = task_statuses.find(run_id); it != task_statuses.end()) it->second = end.status;
}

void LayHeldEnds(const HeldRunEnds* held, std::vector<db::WorkflowExecution>& rows) {
  LayOver(held, kWorkflowEnd, rows, LayWorkflowEnd);
}

void LayHeldEnds(const HeldRunEnds* held, std::vector<db::SavedRunLog>& workflow_starts) {
  LayOver(held, kWorkflowEnd, workflow_starts, [](const HeldEnd& end, db::SavedRunLog& log) {
    log.status = store::SavedRunLogStatus(end.status, end.error);
    log.error = end.error;
    log.error_sentences = model::EncodeSentences(end.sentences);
  });
}

Result<std::optional<model::RecordedStatus>> ReadTaskRunStatus(const HeldRunEnds* held, std::string_view task_id,
                                                               std::string_view run_id) {
  auto status = db::FindTaskExecutionStatus(task_id, run_id);
  // A run without a live row stays nullopt, even if an end is held for it.
  if (!status || !*status || !HoldsAny(held)) return status;
  if (auto end = held->Find(kTaskEnd, std::string(run_id))) **status = end->status;
  return status;
}

Result<std::optional<db::WorkflowExecution>> ReadWorkflowRun(const HeldRunEnds* held, std::string_view run_id) {
  auto row = db::FindWorkflowExecution(run_id);
  if (!row || !*row || !HoldsAny(held)) return row;
  if (auto end = held->Find(kWorkflowEnd, std::string(run_id))) LayWorkflowEnd(*end, **row);
  return row;
}

Result<std::vector<db::WorkflowNodeExecution>> ReadWorkflowNodeRuns(const HeldRunEnds* held,
                                                                    std::string_view root_run_id) {
  auto rows = db::ListWorkflowNodeExecutions(root_run_id);
  if (!rows || !HoldsAny(held)) return rows;
  auto ends = held->Held(kNodeEnd);
  for (auto& row : *rows) {
    auto it = ends.find(row.run_id);
    if (it == ends.end()) continue;
    const HeldEnd& end = it->second;
    // Zero: only its start is held, and its row says as much already.
    if (!end.at.IsZero()) {
      row.status = end.status;
      row.end_time = end.at;
      row.error = end.error;
      row.error_sentences = model::EncodeSentences(end.sentences);
      if (!end.output.empty()) row.output_data = end.output;
    }
    // What remains in this local copy are ends without a row. Left in, a node whose row exists and
    // whose held end has `started` set would be listed twice.
    ends.erase(it);
  }
  // Nodes whose start was refused too have no row yet.
  for (const auto& [run_id, end] : ends)
    if (end.root_run_id == root_run_id && !end.started.IsZero()) rows->push_back(HeldNodeRow(end));
  // Appended rows arrive in run id order behind the stored ones: starts 10, 30 and an appended 20
  // become 10, 20, 30. Being stable, the sort keeps stored rows first on equal starts.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  return rows;
}

}  // namespace logger
