// The live figures of the task logger: the queue snapshots extension clients
// report and the day's statistics shown in the UI, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/run_status.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace logger {

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
// One entry of a client's queue, as the extension sends it.
struct TaskQueueItem {
  std::string TaskID;
  std::string RunID;
  int64_t StartTime = 0;
  int64_t AddedTime = 0;
  model::RecordedStatus Status;
  utils::Json Result;  // any value; null when absent
  utils::Json Error;   // any value; null when absent
  int TotalSteps = 0;
  int CurrentStep = 0;
};
// NOLINTEND(readability-identifier-naming)
utils::Result<void> ReadJson(const utils::Json& v, TaskQueueItem& out);
utils::Json ToJson(const TaskQueueItem& item);

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
// A list the report left out stays absent and is written as null.
struct QueueData {
  std::optional<std::vector<TaskQueueItem>> Running;
  std::optional<std::vector<TaskQueueItem>> Queued;
  std::optional<std::vector<TaskQueueItem>> Finished;
};
// NOLINTEND(readability-identifier-naming)
utils::Result<void> ReadJson(const utils::Json& v, QueueData& out);
utils::Json ToJson(const QueueData& q);

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
// A client's latest snapshot: {"Queue": ..., "LastUpdated": ...}.
struct ClientQueueData {
  QueueData Queue;
  utils::Time LastUpdated;
};
// NOLINTEND(readability-identifier-naming)
utils::Json ToJson(const ClientQueueData& c);

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
struct RecentActivity {
  std::string TaskID;  // the workflow id for a workflow
  std::string Description;
  model::RecordedStatus Status;
  utils::Time ExecutedAt;
  std::string Type;  // "task" or "workflow"
};
// NOLINTEND(readability-identifier-naming)
utils::Json ToJson(const RecentActivity& a);

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
struct TaskStats {
  int64_t TotalTasks = 0;
  int64_t TotalWorkflows = 0;
  int64_t QueuedTasks = 0;
  int64_t RunningTasks = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;
  int64_t Terminated = 0;
  int64_t FinishedQueue = 0;
  std::vector<RecentActivity> RecentWorkflows;  // null when empty
  std::vector<RecentActivity> RecentTasks;      // null when empty
  utils::Time LastUpdated;
};
// NOLINTEND(readability-identifier-naming)
utils::Json ToJson(const TaskStats& s);

// A page of rows and the count of all rows that matched.
template <class R>
struct Page {
  std::vector<R> rows;
  int64_t total = 0;
};

}  // namespace logger
