// Saved runs of both kinds. A saved task run or a saved workflow run is a
// named way of running one task or workflow: which one, with which run
// config, naming which browser client, on which cron schedule. The service
// keeps the rows and their start-log rows, keeps the scheduler's jobs in
// step with the rows, and starts a saved run on request (the saved-run
// routes) or when its schedule fires (as the scheduler's runner). What
// differs between the kinds in data is their SavedRunKind; what a start
// does, and how a start's status is kept, is their SavedRunStarter, which
// the composition root gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/saved_run_repository.h"
#include "core/model/run_status.h"
#include "core/store/saved_run_kind.h"
#include "core/store/saved_run_scheduling.h"
#include "core/store/saved_run_starter.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace store {

// A saved run as answers show it.
struct SavedRunDTO : db::SavedRun {
  int64_t run_count = 0;  // its log rows
};

// camelCase keys, times in RFC 3339.
utils::Json ToJson(const SavedRunKind& kind, const SavedRunDTO& d);
// A start; its status is empty while unknown (a task run whose execution
// row is gone).
utils::Json ToJson(const SavedRunKind& kind, const db::SavedRunLog& d);
// The stored row under its field names: "ID", "Title", "TaskID" or
// "WorkflowID", "ClientName", "Cron", "RunConfig", "CreatedAt", "UpdatedAt".
utils::Json RowJson(const SavedRunKind& kind, const db::SavedRun& r);

// A start's status in a log row once its run has ended: "success" for a
// completed run, "failed" for one that went on past a failed task (its
// error names them), else the run's own word.
model::RecordedStatus SavedRunLogStatus(const model::RecordedStatus& run_status, std::string_view error);

// The run config when it is a JSON object, else nullopt, with a warning for
// anything but empty or null (`what` says what the object would hold).
std::optional<utils::Json> RunConfigObject(const SavedRunKind& kind, const std::string& run_config,
                                           std::string_view what);

class SavedRunService : public SavedRunRunner {
 public:
  SavedRunService(const SavedRunKind& kind, SavedRunStarter& starter) : kind_(kind), starter_(starter) {}

  // May stay unset.
  void SetCronService(SavedRunScheduler* cron) { cron_service_ = cron; }

  // A text that is no cron expression is refused; one the scheduler refuses
  // is only logged, and the row stays.
  utils::Result<db::SavedRun> Create(std::string_view title, std::string_view owner_id, std::string_view client_name,
                                     std::string_view cron, std::string_view run_config);
  // Newest creation first.
  utils::Result<std::vector<SavedRunDTO>> GetAll();
  utils::Result<SavedRunDTO> Get(int64_t id);
  // Overwrites the four values, empty ones too.
  utils::Result<void> Update(int64_t id, std::string_view title, std::string_view client_name, std::string_view cron,
                             std::string_view run_config);
  // Removes its log rows and its schedule too.
  utils::Result<void> Delete(int64_t id);
  // Starts the saved run and records the start; returns the run id. A task
  // run may block while it waits for its profile's extension.
  utils::Result<std::string> Run(int64_t id) override;
  // Latest start first.
  utils::Result<std::vector<db::SavedRunLog>> GetRunLogs(int64_t id);

 private:
  utils::Result<db::SavedRun> Find(int64_t id);
  SavedRunDTO ToDTO(const db::SavedRun& r);
  void RecordStart(int64_t id, const SavedRunStart& started);
  // The scheduler follows the rows as well as it can: a job it refuses is
  // only logged (`verb` "update" or "remove"), and the row stands.
  void Schedule(int64_t id, std::string_view cron);
  void Unschedule(int64_t id);
  void LogScheduleFailure(std::string_view verb, const utils::Result<void>& scheduled);

  const SavedRunKind kind_;
  SavedRunStarter& starter_;
  std::atomic<SavedRunScheduler*> cron_service_{nullptr};
};

}  // namespace store
