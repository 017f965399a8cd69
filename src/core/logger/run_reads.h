// Runs as their readers see them: the stored rows with the ends a full disk
// holds laid over them, so that a run that has ended reads as ended before
// its end reaches the disk. Every reader of a run's status reads here:
// History and its node runs, Home, saved runs' logs, the agents' tools and
// the market tests. `held` null holds nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records.h"
#include "core/logger/held_run_ends.h"
#include "utils/error.h"

namespace logger {

void LayHeldEnds(const HeldRunEnds* held, std::vector<db::TaskExecution>& rows);
// Task runs' statuses by run id.
void LayHeldEnds(const HeldRunEnds* held, std::map<std::string, model::RecordedStatus>& task_statuses);
void LayHeldEnds(const HeldRunEnds* held, std::vector<db::WorkflowExecution>& rows);
// The start-log rows of saved workflow runs, which keep their run's end.
void LayHeldEnds(const HeldRunEnds* held, std::vector<db::SavedRunLog>& workflow_starts);

// A task run's status; nullopt while it has no live row. An empty task id
// matches a run of any task.
utils::Result<std::optional<model::RecordedStatus>> ReadTaskRunStatus(const HeldRunEnds* held, std::string_view task_id,
                                                                      std::string_view run_id);
// A workflow run's row; nullopt while none is stored.
utils::Result<std::optional<db::WorkflowExecution>> ReadWorkflowRun(const HeldRunEnds* held, std::string_view run_id);
// A workflow run's node rows, oldest start first, with a row for each node
// run whose start is held as well; empty for an unknown run.
utils::Result<std::vector<db::WorkflowNodeExecution>> ReadWorkflowNodeRuns(const HeldRunEnds* held,
                                                                           std::string_view root_run_id);

}  // namespace logger
