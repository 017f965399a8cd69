/*
 * Stores saved workflow runs, keeps the scheduler in step with them and starts them. Row access
 * goes through shared store helpers, which kWorkflowRuns tells what tables and key to use. Create,
 * update and delete write the database first and turn to the scheduler only once that has
 * succeeded. A start loads the row, builds the engine inputs from its config, launches the
 * workflow and then writes a log row, which the run log listing later returns. Engine and
 * scheduler are atomic pointers that may be null: without a scheduler the rows are still stored,
 * without an engine a start fails.
 */
#include "workflow/workflow_run_service.h"

#include <utility>

#include "core/db/database.h"
#include "core/db/table.h"
#include "core/db/workflow_log_repository.h"
#include "core/store/saved_runs.h"
#include "utils/format.h"
#include "utils/log.h"
#include "workflow/workflow_log_service.h"

namespace workflow {

using utils::Errorf;
using utils::Fail;
using utils::Json;
using utils::Result;

Json ToJson(const WorkflowRunDTO& d) {
  return Json{{"id", d.id},
              {"title", d.title},
              {"workflowId", d.workflow_id},
              {"clientName", d.client_name},
              {"cron", d.cron},
              {"runConfig", d.run_config},
              {"runCount", d.run_count},
              {"createdAt", d.created_at.Format()},
              {"updatedAt", d.updated_at.Format()}};
}

Json ToJson(const WorkflowRunLogDTO& d) {
  return Json{{"id", d.id},
              {"workflowRunId", d.workflow_run_id},
              {"runId", d.run_id},
              {"clientName", d.client_name},
              {"runTime", d.run_time.Format()},
              {"status", d.status}};
}

Json ToJson(const db::WorkflowRun& r) {
  return Json{{"ID", r.id},
              {"Title", r.title},
              {"WorkflowID", r.workflow_id},
              {"ClientName", r.client_name},
              {"Cron", r.cron},
              {"RunConfig", r.run_config},
              {"CreatedAt", r.created_at.Format()},
              {"UpdatedAt", r.updated_at.Format()}};
}

namespace {

// Passed to each store helper called below, so the shared code works on these tables and links log
// rows to their saved run by workflow_run_id. Designated initializers must stay in the order in
// which the struct declares its fields.
const store::SavedRunKind kWorkflowRuns{.table = "workflow_runs",
                                        .log_table = "workflow_run_logs",
                                        .log_key = "workflow_run_id",
                                        .noun = "workflow run",
                                        .type = "WorkflowRun",
                                        .owner = "WorkflowID",
                                        .tag = "[WorkflowRunService]"};

// The values are matched to WorkflowRunDTO by position. Five neighbouring fields are strings, so
// swapping two of them would still compile and only show up as mixed-up output. The run count is
// looked up separately for each row, so listing 20 saved runs makes 20 count calls.
WorkflowRunDTO ToDTO(const db::WorkflowRun& r) {
  return {r.id,
          r.title,
          r.workflow_id,
          r.client_name,
          r.cron,
          r.run_config,
          store::CountRunLogs(kWorkflowRuns, r.id),
          r.created_at,
          r.updated_at};
}

}  // namespace

Result<db::WorkflowRun> WorkflowRunService::CreateWorkflowRun(std::string_view title, std::string_view workflow_id,
                                                              std::string_view client_name, std::string_view cron,
                                                              std::string_view run_config) {
  db::WorkflowRun run;
  run.title = title;
  run.workflow_id = workflow_id;
  run.client_name = client_name;
  run.cron = cron;
  run.run_config = run_config;
  // A failed insert returns here, before the scheduler has heard of the run. The id is read only
  // after this call, when the scheduler needs it.
  VELK_TRY(store::InsertSavedRun(kWorkflowRuns, run, run.workflow_id));
  // The pointer is loaded once into a local, so the null check and the call use the same scheduler
  // even if the setter runs in between. A run without a cron expression is not announced at all.
  if (store::WorkflowRunScheduler* cron_service = cron_service_.load(); cron_service && !run.cron.empty())
    store::LogScheduleFailure(kWorkflowRuns, "update", cron_service->AddOrUpdateWorkflowRun(run.id, run.cron));
  return run;
}

Result<std::vector<WorkflowRunDTO>> WorkflowRunService::GetAllWorkflowRuns() {
  VELK_ASSIGN_OR_RETURN(auto rows, store::AllSavedRuns<db::WorkflowRun>(kWorkflowRuns));
  std::vector<WorkflowRunDTO> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToDTO(r));
  return out;
}

Result<WorkflowRunDTO> WorkflowRunService::GetWorkflowRun(int64_t id) {
  VELK_ASSIGN_OR_RETURN(auto row, store::FindSavedRun<db::WorkflowRun>(kWorkflowRuns, id));
  return ToDTO(row);
}

Result<void> WorkflowRunService::UpdateWorkflowRun(int64_t id, std::string_view title, std::string_view client_name,
                                                   std::string_view cron, std::string_view run_config) {
  // The row goes first: when the update fails, the scheduler keeps the job it had.
  VELK_TRY(store::UpdateSavedRun(kWorkflowRuns, id, title, client_name, cron, run_config));
  // Unlike on creation, an empty cron is passed on too, so the scheduler hears of a schedule that
  // was cleared.
  if (store::WorkflowRunScheduler* cron_service = cron_service_.load())
    store::LogScheduleFailure(kWorkflowRuns, "update", cron_service->AddOrUpdateWorkflowRun(id, cron));
  return {};
}

Result<void> WorkflowRunService::DeleteWorkflowRun(int64_t id) {
  VELK_TRY(store::DeleteSavedRun(kWorkflowRuns, id));
  // By now the row is gone, so a failed removal of the job is logged and the call still succeeds.
  if (store::WorkflowRunScheduler* cron_service = cron_service_.load())
    store::LogScheduleFailure(kWorkflowRuns, "remove", cron_service->RemoveWorkflowRun(id));
  return {};
}

Result<std::string> WorkflowRunService::RunWorkflowRun(int64_t id) {
  VELK_ASSIGN_OR_RETURN(const db::WorkflowRun run, store::FindSavedRun<db::WorkflowRun>(kWorkflowRuns, id));
  engine::WorkflowEngine* engine = workflow_engine_.load();
  if (!engine) return Fail("workflow engine not initialized");

  engine::RunOptions options;
  // Without a usable inputs object the run starts from {} instead of failing, and the next line
  // needs an object to add its key to. Inputs {"a":1} with client "c1" become
  // {"a":1,"clientName":"c1"}; a clientName already among the inputs is replaced by the saved
  // run's.
  options.inputs = store::RunConfigObject(kWorkflowRuns, run.run_config, "inputs").value_or(Json::object());
  if (!run.client_name.empty()) options.inputs["clientName"] = run.client_name;
  auto started = engine->RunWorkflow(run.workflow_id, options);
  if (!started) return Fail(Errorf("failed to run workflow: %v", started.error()));
  const std::string& root_run_id = started->run_id;

  // A short run may have ended before its log row exists, and then its end
  // found nothing to update: the row takes the run's final status here.
  // One transaction, so an end landing meanwhile sees the row.
  db::WorkflowRunLog log;
  log.workflow_run_id = run.id;
  log.run_id = root_run_id;
  log.client_name = run.client_name;
  log.run_time = utils::Time::Now();
  log.status = "running";
  // The lambda changes `log` before inserting it: "running" stays unless the run is already
  // recorded as ended. Lookup and insert must remain in the same transaction, or an end could slip
  // in between them and the row would stay "running".
  auto recorded = db::Transaction([&](db::Conn& c) -> Result<void> {
    if (auto ended = db::FindEndedWorkflowStatus(c, root_run_id)) log.status = SavedRunLogStatus(*ended);
    return db::Insert(c, log);
  });
  // The workflow has already started, so a failed log write is no reason to report a failed start.
  // The caller still gets the run id, but this run has no row in the saved run's log.
  if (!recorded) utils::Logf("[WorkflowRunService] Warning: failed to record run log: %v", recorded.error());

  utils::Logf("[WorkflowRunService] Executed WorkflowRun ID=%d, RunID=%s, Client=%s", run.id, root_run_id,
              run.client_name);
  return root_run_id;
}

Result<std::vector<WorkflowRunLogDTO>> WorkflowRunService::GetRunLogs(int64_t id) {
  VELK_ASSIGN_OR_RETURN(auto rows, store::SavedRunLogs<db::WorkflowRunLog>(kWorkflowRuns, id));
  std::vector<WorkflowRunLogDTO> out;
  out.reserve(rows.size());
  // Filled by position, so the order must follow the fields of WorkflowRunLogDTO.
  for (const auto& r : rows) out.push_back({r.id, r.workflow_run_id, r.run_id, r.client_name, r.run_time, r.status});
  return out;
}

}  // namespace workflow
