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
utils::Result<void> ReadJson(const utils::Json& v, TaskQueueItem& out);
utils::Json ToJson(const TaskQueueItem& item);

// A list the report left out stays absent and is written as null.
struct QueueData {
  std::optional<std::vector<TaskQueueItem>> Running;
  std::optional<std::vector<TaskQueueItem>> Queued;
  std::optional<std::vector<TaskQueueItem>> Finished;
};
utils::Result<void> ReadJson(const utils::Json& v, QueueData& out);
utils::Json ToJson(const QueueData& q);

// A client's latest snapshot: {"Queue": ..., "LastUpdated": ...}.
struct ClientQueueData {
  QueueData Queue;
  utils::Time LastUpdated;
};
utils::Json ToJson(const ClientQueueData& c);

struct RecentActivity {
  std::string TaskID;  // the workflow id for a workflow
  std::string Description;
  model::RecordedStatus Status;
  utils::Time ExecutedAt;
  std::string Type;  // "task" or "workflow"
};
utils::Json ToJson(const RecentActivity& a);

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
utils::Json ToJson(const TaskStats& s);

// A page of rows and the count of all rows that matched.
template <class R>
struct Page {
  std::vector<R> Rows;
  int64_t Total = 0;
};

}  // namespace logger
