#include "workflow/workflow_run_service.h"

#include <utility>

#include "core/db/database.h"
#include "core/db/table.h"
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

// A failed count reads as 0: the list is still worth showing.
int64_t CountRunLogs(int64_t id) {
  auto n = db::Run([&](db::Conn& c) -> Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM workflow_run_logs WHERE workflow_run_id = ?", id).value_or(0);
  });
  return n ? *n : 0;
}

WorkflowRunDTO ToDTO(const db::WorkflowRun& r) {
  return {r.id, r.title, r.workflow_id, r.client_name, r.cron, r.run_config, CountRunLogs(r.id), r.created_at,
          r.updated_at};
}

// The inputs of a start: the run config when it is a JSON object, else
// empty, with a warning for anything else but null.
Json RunInputs(const std::string& run_config) {
  if (run_config.empty()) return Json::object();
  auto parsed = utils::ParseJsonAny(run_config);
  if (!parsed) {
    utils::Logf("[WorkflowRunService] Warning: failed to parse runConfig: %v", parsed.error());
    return Json::object();
  }
  if (parsed->is_object()) return std::move(*parsed);
  if (!parsed->is_null())
    utils::Logf("[WorkflowRunService] Warning: failed to parse runConfig: %v",
                utils::Format("cannot read %s as an object of inputs", utils::TypeName(*parsed)));
  return Json::object();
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
  auto inserted = db::Run([&](db::Conn& c) { return db::Insert(c, run); });
  if (!inserted) return Fail(Errorf("failed to create workflow run: %v", inserted.error()));
  utils::Logf("[WorkflowRunService] Created WorkflowRun ID=%d for WorkflowID=%s", run.id, run.workflow_id);

  if (service::CronService* cron_service = cron_service_.load(); cron_service && !run.cron.empty()) {
    if (auto r = cron_service->AddOrUpdateWorkflowRun(run.id, run.cron); !r)
      utils::Logf("[WorkflowRunService] Warning: Failed to update cron schedule: %v", r.error());
  }
  return run;
}

Result<std::vector<WorkflowRunDTO>> WorkflowRunService::GetAllWorkflowRuns() {
  auto rows =
      db::Run([](db::Conn& c) { return db::Select<db::WorkflowRun>(c, "ORDER BY created_at DESC, id DESC"); });
  if (!rows) return Fail(Errorf("failed to get workflow runs: %v", rows.error()));
  std::vector<WorkflowRunDTO> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ToDTO(r));
  return out;
}

Result<WorkflowRunDTO> WorkflowRunService::GetWorkflowRun(int64_t id) {
  auto row = db::Run([&](db::Conn& c) { return db::First<db::WorkflowRun>(c, "WHERE id = ?", id); });
  if (!row) return Fail(Errorf("workflow run not found: %v", row.error()));
  return ToDTO(*row);
}

Result<void> WorkflowRunService::UpdateWorkflowRun(int64_t id, std::string_view title, std::string_view client_name,
                                                   std::string_view cron, std::string_view run_config) {
  auto changed = db::Run([&](db::Conn& c) -> Result<int> {
    return c.Exec(
        "UPDATE workflow_runs SET title = ?, client_name = ?, cron = ?, run_config = ?, updated_at = ? WHERE id = ?",
        title, client_name, cron, run_config, utils::Time::Now(), id);
  });
  if (!changed) return Fail(Errorf("failed to update workflow run: %v", changed.error()));
  if (*changed == 0) return Fail("workflow run not found", utils::ErrorKind::NotExist);
  utils::Logf("[WorkflowRunService] Updated WorkflowRun ID=%d", id);

  if (service::CronService* cron_service = cron_service_.load()) {
    if (auto r = cron_service->AddOrUpdateWorkflowRun(id, cron); !r)
      utils::Logf("[WorkflowRunService] Warning: Failed to update cron schedule: %v", r.error());
  }
  return {};
}

Result<void> WorkflowRunService::DeleteWorkflowRun(int64_t id) {
  auto logs = db::Run([&](db::Conn& c) -> Result<int> {
    return c.Exec("DELETE FROM workflow_run_logs WHERE workflow_run_id = ?", id);
  });
  if (!logs)
    utils::Logf("[WorkflowRunService] Warning: failed to delete run logs for WorkflowRun %d: %v", id, logs.error());

  auto deleted =
      db::Run([&](db::Conn& c) -> Result<int> { return c.Exec("DELETE FROM workflow_runs WHERE id = ?", id); });
  if (!deleted) return Fail(Errorf("failed to delete workflow run: %v", deleted.error()));
  if (*deleted == 0) return Fail("workflow run not found", utils::ErrorKind::NotExist);
  utils::Logf("[WorkflowRunService] Deleted WorkflowRun ID=%d", id);

  if (service::CronService* cron_service = cron_service_.load()) {
    if (auto r = cron_service->RemoveWorkflowRun(id); !r)
      utils::Logf("[WorkflowRunService] Warning: Failed to remove cron schedule: %v", r.error());
  }
  return {};
}

Result<std::string> WorkflowRunService::RunWorkflowRun(int64_t id) {
  auto row = db::Run([&](db::Conn& c) { return db::First<db::WorkflowRun>(c, "WHERE id = ?", id); });
  if (!row) return Fail(Errorf("workflow run not found: %v", row.error()));
  const db::WorkflowRun& run = *row;
  engine::WorkflowEngine* engine = workflow_engine_.load();
  if (!engine) return Fail("workflow engine not initialized");

  engine::RunOptions options;
  options.inputs = RunInputs(run.run_config);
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
  auto recorded = db::Transaction([&](db::Conn& c) -> Result<void> {
    {
      db::Stmt s = c.Prepare("SELECT status FROM workflow_executions WHERE run_id = ? AND end_time IS NOT NULL");
      s.Bind(root_run_id);
      if (s.Step()) log.status = SavedRunLogStatus(db::Text(s.Col(0)));
    }
    return db::Insert(c, log);
  });
  if (!recorded) utils::Logf("[WorkflowRunService] Warning: failed to record run log: %v", recorded.error());

  utils::Logf("[WorkflowRunService] Executed WorkflowRun ID=%d, RunID=%s, Client=%s", run.id, root_run_id,
              run.client_name);
  return root_run_id;
}

Result<std::vector<WorkflowRunLogDTO>> WorkflowRunService::GetRunLogs(int64_t id) {
  auto rows = db::Run([&](db::Conn& c) {
    return db::Select<db::WorkflowRunLog>(c, "WHERE workflow_run_id = ? ORDER BY run_time DESC, id DESC", id);
  });
  if (!rows) return Fail(Errorf("failed to get run logs: %v", rows.error()));
  std::vector<WorkflowRunLogDTO> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back({r.id, r.workflow_run_id, r.run_id, r.client_name, r.run_time, r.status});
  return out;
}

}  // namespace workflow
