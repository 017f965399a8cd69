// What tells the two kinds of saved run apart in data: their tables and
// statements, and their words in errors, log lines, answers and scheduler
// job keys. The saved-run services, their routes and starters, and the
// scheduler all read a kind from here.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/db/saved_run_repository.h"
#include "core/store/saved_run_scheduling.h"

namespace store {

struct SavedRunKind {
  SavedRunType type;
  const db::SavedRunTables& tables;
  std::string_view noun;           // "task run", in errors
  std::string_view name;           // "TaskRun", in log lines
  std::string_view owner;          // "TaskID": the stored row's key for what it starts
  std::string_view tag;            // "[TaskRunService]", in log lines
  std::string_view owner_key;      // "taskId", in answers
  std::string_view saved_run_key;  // "taskRunId": a log row's saved run, in answers
  std::string_view job_prefix;     // "tr:": the scheduler's job key is the prefix and the id
  std::string_view runner;         // "TaskRunService": what a job misses when no runner is set
  std::string_view starts;         // "task": what a saved run starts, in the scheduler's log lines
  std::string_view id_name;        // "taskRunID", in the scheduler's log lines
  // What the scheduler's refusal of a schedule says before its reason;
  // empty: the localised scheduling error.
  std::string_view cron_refused;
};

inline constexpr SavedRunKind kTaskRuns{
    .type = SavedRunType::kTask,
    .tables = db::kTaskRunTables,
    .noun = "task run",
    .name = "TaskRun",
    .owner = "TaskID",
    .tag = "[TaskRunService]",
    .owner_key = "taskId",
    .saved_run_key = "taskRunId",
    .job_prefix = "tr:",
    .runner = "TaskRunService",
    .starts = "task",
    .id_name = "taskRunID",
    .cron_refused = "",
};

inline constexpr SavedRunKind kWorkflowRuns{
    .type = SavedRunType::kWorkflow,
    .tables = db::kWorkflowRunTables,
    .noun = "workflow run",
    .name = "WorkflowRun",
    .owner = "WorkflowID",
    .tag = "[WorkflowRunService]",
    .owner_key = "workflowId",
    .saved_run_key = "workflowRunId",
    .job_prefix = "wr:",
    .runner = "WorkflowRunRunner",
    .starts = "workflow",
    .id_name = "workflowRunID",
    .cron_refused = "register workflow run cron failed",
};

constexpr const SavedRunKind& KindOf(SavedRunType type) {
  return type == SavedRunType::kTask ? kTaskRuns : kWorkflowRuns;
}

}  // namespace store
