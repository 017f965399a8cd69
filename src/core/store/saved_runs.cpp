/*
 * Carries out the update, delete and count of saved-run rows for whichever kind is passed in,
 * taking table names and message words from it. The functions hold no state and do not touch the
 * scheduler: a caller changes the job itself and may pass the result to LogScheduleFailure.
 */
#include "core/store/saved_runs.h"

#include <utility>

namespace store {

using utils::Errorf;
using utils::Fail;
using utils::Result;

int64_t CountRunLogs(const SavedRunKind& kind, int64_t id) {
  auto n = db::CountSavedRunLogs(kind.log_table, kind.log_key, id);
  return n ? *n : 0;
}

Result<void> UpdateSavedRun(const SavedRunKind& kind, int64_t id, std::string_view title, std::string_view client_name,
                            std::string_view cron, std::string_view run_config) {
  VELK_TRY(validator::ValidateCronExpression(cron));
  auto changed = db::UpdateSavedRunRow(kind.table, id, title, client_name, cron, run_config, utils::Time::Now());
  if (!changed) return Fail(Errorf("failed to update %s: %v", kind.noun, changed.error()));
  // Zero changed rows is not a database error, so the missing id is reported separately with its
  // own error kind.
  if (*changed == 0) return Fail(std::string(kind.noun) + " not found", utils::ErrorKind::NotExist);
  utils::Logf("%s Updated %s ID=%d", kind.tag, kind.type, id);
  return {};
}

Result<void> DeleteSavedRun(const SavedRunKind& kind, int64_t id) {
  // Runs before it is known whether the saved run exists, so log rows under this id go even when
  // the call ends in "not found".
  auto logs = db::DeleteSavedRunLogs(kind.log_table, kind.log_key, id);
  if (!logs) utils::Logf("%s Warning: failed to delete run logs for %s %d: %v", kind.tag, kind.type, id, logs.error());

  auto deleted = db::DeleteSavedRunRow(kind.table, id);
  if (!deleted) return Fail(Errorf("failed to delete %s: %v", kind.noun, deleted.error()));
  if (*deleted == 0) return Fail(std::string(kind.noun) + " not found", utils::ErrorKind::NotExist);
  utils::Logf("%s Deleted %s ID=%d", kind.tag, kind.type, id);
  return {};
}

void LogScheduleFailure(const SavedRunKind& kind, std::string_view verb, const Result<void>& scheduled) {
  if (!scheduled) utils::Logf("%s Warning: Failed to %s cron schedule: %v", kind.tag, verb, scheduled.error());
}

std::optional<utils::Json> RunConfigObject(const SavedRunKind& kind, const std::string& run_config,
                                           std::string_view what) {
  // Empty text and "null" give nullopt silently, and "[1]" gives nullopt with a warning. "{}"
  // gives an empty object, which a caller can tell from no config.
  if (run_config.empty()) return std::nullopt;
  auto parsed = utils::ParseJsonAny(run_config);
  if (!parsed) {
    utils::Logf("%s Warning: failed to parse runConfig: %v", kind.tag, parsed.error());
    return std::nullopt;
  }
  if (parsed->is_object()) return std::move(*parsed);
  if (!parsed->is_null())
    utils::Logf("%s Warning: failed to parse runConfig: %v", kind.tag,
                utils::Format("cannot read %s as an object of %s", utils::TypeName(*parsed), what));
  return std::nullopt;
}

}  // namespace store
