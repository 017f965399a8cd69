/*
 * Keeps the saved runs of one kind, the log of their starts and the scheduler's jobs in line with
 * each other. Create and Update check the cron text, write the row and only then hand the schedule
 * on, while Delete clears the log rows, the row and then the job. Run loads the row, lets the
 * starter act on it, records the start and then reports the outcome. The row is what counts:
 * trouble with the scheduler or the start log becomes a warning and does not undo the work done.
 * The free functions turn rows into JSON, settle a log row's status and read run configs.
 */
#include "core/store/saved_run_service.h"

#include <utility>

#include "core/model/run_status.h"
#include "core/validator/cron_validator.h"
#include "utils/format.h"
#include "utils/log.h"

namespace store {

using utils::Errorf;
using utils::Fail;
using utils::Json;
using utils::Result;

Json ToJson(const SavedRunKind& kind, const SavedRunDTO& d) {
  return Json{{"id", d.id},
              {"title", d.title},
              {std::string(kind.owner_key), d.owner_id},
              {"clientName", d.client_name},
              {"cron", d.cron},
              {"runConfig", d.run_config},
              {"runCount", d.run_count},
              {"createdAt", d.created_at.Format()},
              {"updatedAt", d.updated_at.Format()}};
}

Json ToJson(const SavedRunKind& kind, const db::SavedRunLog& d) {
  Json out{{"id", d.id},
           {std::string(kind.saved_run_key), d.saved_run_id},
           {"runId", d.run_id},
           {"clientName", d.client_name},
           {"runTime", d.run_time.Format()},
           {"status", d.status}};
  // Both error keys are left out when there is nothing to tell, so a reader must take a missing
  // key as no error.
  if (!d.error.empty()) out["error"] = d.error;
  if (auto sentences = model::DecodeSentences(d.error_sentences); !sentences.empty())
    out["errorSentences"] = model::ToJson(sentences);
  return out;
}

Json RowJson(const SavedRunKind& kind, const db::SavedRun& r) {
  return Json{{"ID", r.id},
              {"Title", r.title},
              {std::string(kind.owner), r.owner_id},
              {"ClientName", r.client_name},
              {"Cron", r.cron},
              {"RunConfig", r.run_config},
              {"CreatedAt", r.created_at.Format()},
              {"UpdatedAt", r.updated_at.Format()}};
}

model::RecordedStatus SavedRunLogStatus(const model::RecordedStatus& run_status, std::string_view error) {
  // Only a completed run is translated: with an empty error it becomes a success, with any error
  // text a failure. Every other status passes through, even when an error is set.
  if (run_status != model::RunStatus::kCompleted) return run_status;
  return error.empty() ? model::RunStatus::kSuccess : model::RunStatus::kFailed;
}

std::optional<Json> RunConfigObject(const SavedRunKind& kind, const std::string& run_config, std::string_view what) {
  if (run_config.empty()) return std::nullopt;
  auto parsed = utils::ParseJsonAny(run_config);
  if (!parsed) {
    utils::Logf("%s Warning: failed to parse runConfig: %v", kind.tag, parsed.error());
    return std::nullopt;
  }
  if (parsed->is_object()) return std::move(*parsed);
  // JSON null counts as no config and stays silent. Text such as "[1]" parses well but is no
  // object, so it gets the warning and the same nullopt.
  if (!parsed->is_null())
    utils::Logf("%s Warning: failed to parse runConfig: %v", kind.tag,
                utils::TypeMismatch(*parsed, utils::Format("an object of %s", what)));
  return std::nullopt;
}

Result<db::SavedRun> SavedRunService::Create(std::string_view title, std::string_view owner_id,
                                             std::string_view client_name, std::string_view cron,
                                             std::string_view run_config) {
  // A schedule the scheduler would refuse must not be stored as if it ran.
  VELK_TRY(validator::ValidateCronExpression(cron));
  db::SavedRun run;
  run.title = title;
  run.owner_id = owner_id;
  run.client_name = client_name;
  run.cron = cron;
  run.run_config = run_config;
  // Nothing before the insert sets run.id, and the log line and Schedule below both need it.
  if (auto inserted = db::InsertSavedRun(kind_.tables, run); !inserted)
    return Fail(Errorf("failed to create %s: %v", kind_.noun, inserted.error()));
  utils::Logf("%s Created %s ID=%d for %s=%s", kind_.tag, kind_.name, run.id, kind_.owner, run.owner_id);
  // A job carries just the id and the row is looked up when it fires, so the row has to be stored
  // before the job exists.
  Schedule(run.id, run.cron);
  return run;
}

Result<std::vector<SavedRunDTO>> SavedRunService::GetAll() {
  auto rows = db::ListSavedRuns(kind_.tables);
  if (!rows) return Fail(Errorf("failed to get %ss: %v", kind_.noun, rows.error()));
  std::vector<SavedRunDTO> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ToDTO(r));
  return out;
}

Result<SavedRunDTO> SavedRunService::Get(int64_t id) {
  VELK_ASSIGN_OR_RETURN(auto row, Find(id));
  return ToDTO(row);
}

Result<void> SavedRunService::Update(int64_t id, std::string_view title, std::string_view client_name,
                                     std::string_view cron, std::string_view run_config) {
  VELK_TRY(validator::ValidateCronExpression(cron));
  auto changed = db::UpdateSavedRun(kind_.tables, id, title, client_name, cron, run_config, utils::Time::Now());
  if (!changed) return Fail(Errorf("failed to update %s: %v", kind_.noun, changed.error()));
  // The update reports how many rows it changed. Zero means there is no such id, and returning
  // here keeps a job from being made for a missing row.
  if (*changed == 0) return Fail(std::string(kind_.noun) + " not found", utils::ErrorKind::kNotExist);
  utils::Logf("%s Updated %s ID=%d", kind_.tag, kind_.name, id);
  // Sent on every update, since the old expression is not compared with the new one.
  Schedule(id, cron);
  return {};
}

Result<void> SavedRunService::Delete(int64_t id) {
  // A failure here does not stop the deletion, so log rows can outlive their saved run. They are
  // also cleared when the row itself turns out to be missing.
  if (auto logs = db::DeleteSavedRunLogs(kind_.tables, id); !logs)
    utils::Logf("%s Warning: failed to delete run logs for %s %d: %v", kind_.tag, kind_.name, id, logs.error());
  auto deleted = db::DeleteSavedRun(kind_.tables, id);
  if (!deleted) return Fail(Errorf("failed to delete %s: %v", kind_.noun, deleted.error()));
  if (*deleted == 0) return Fail(std::string(kind_.noun) + " not found", utils::ErrorKind::kNotExist);
  utils::Logf("%s Deleted %s ID=%d", kind_.tag, kind_.name, id);
  // Comes last so that a row whose deletion failed keeps its job. A job firing just before this
  // line finds no row, and its Run fails in Find.
  Unschedule(id);
  return {};
}

Result<std::string> SavedRunService::Run(int64_t id) {
  VELK_ASSIGN_OR_RETURN(const db::SavedRun run, Find(id));
  // When the starter returns an error, Run ends here and no log row is written.
  VELK_ASSIGN_OR_RETURN(const SavedRunStart started, starter_.Start(run));
  // Recorded before `refused` is looked at, so that a refused start leaves a log row too. A failed
  // recording is only logged, because by now the run may be under way and the caller still needs
  // its id.
  RecordStart(run.id, started);
  if (!started.refused.text.empty()) {
    utils::Logf("%s Refused %s ID=%d: %s", kind_.tag, kind_.name, run.id, started.refused.text);
    return Fail(started.refused.text);
  }
  utils::Logf("%s Executed %s ID=%d, RunID=%s, Client=%s", kind_.tag, kind_.name, run.id, started.run_id,
              started.client);
  return started.run_id;
}

Result<std::vector<db::SavedRunLog>> SavedRunService::GetRunLogs(int64_t id) {
  auto out = db::ListSavedRunLogs(kind_.tables, id);
  if (!out) return Fail(Errorf("failed to get run logs: %v", out.error()));
  // The starter may overwrite statuses in the list just read. Its default does nothing, and the
  // stored statuses then go out as they are.
  starter_.FillStatuses(id, *out);
  return out;
}

Result<db::SavedRun> SavedRunService::Find(int64_t id) {
  auto row = db::FindSavedRun(kind_.tables, id);
  if (!row) return Fail(Errorf("%s not found: %v", kind_.noun, row.error()));
  return row;
}

SavedRunDTO SavedRunService::ToDTO(const db::SavedRun& r) {
  // A failed count reads as 0: the list is still worth showing.
  const int64_t runs = db::CountSavedRunLogs(kind_.tables, r.id).value_or(0);
  return {r, runs};
}

void SavedRunService::RecordStart(int64_t id, const SavedRunStart& started) {
  db::SavedRunLog log;
  log.saved_run_id = id;
  log.run_id = started.run_id;
  log.client_name = started.client;
  // Taken after the starter has returned, so any time it spent waiting lies before the recorded
  // start.
  log.run_time = utils::Time::Now();
  // One transaction with the status the starter sets, so that a run's end
  // landing meanwhile finds the row.
  auto recorded = db::Transaction([&](db::Conn& c) -> Result<void> {
    // Must run before the insert, which stores whatever status the starter has put into `log`.
    starter_.SetStartStatus(c, started, log);
    return db::InsertSavedRunLog(c, kind_.tables, log);
  });
  if (!recorded) utils::Logf("%s Warning: failed to record run log: %v", kind_.tag, recorded.error());
}

void SavedRunService::Schedule(int64_t id, std::string_view cron) {
  // The pointer is loaded once, so the null check and the call see the same scheduler even if
  // SetCronService runs in between. With none set, nothing is scheduled and nothing is logged.
  if (SavedRunScheduler* cron_service = cron_service_.load())
    LogScheduleFailure("update", cron_service->AddOrUpdateSavedRun(kind_.type, id, cron));
}

void SavedRunService::Unschedule(int64_t id) {
  if (SavedRunScheduler* cron_service = cron_service_.load())
    LogScheduleFailure("remove", cron_service->RemoveSavedRun(kind_.type, id));
}

void SavedRunService::LogScheduleFailure(std::string_view verb, const Result<void>& scheduled) {
  if (!scheduled) utils::Logf("%s Warning: Failed to %s cron schedule: %v", kind_.tag, verb, scheduled.error());
}

}  // namespace store
