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
  std::string task_id;
  std::string run_id;
  int64_t start_time = 0;
  int64_t added_time = 0;
  model::RecordedStatus status;
  utils::Json result;  // any value; null when absent
  utils::Json error;   // any value; null when absent
  int total_steps = 0;
  int current_step = 0;
};
utils::Result<void> ReadJson(const utils::Json& v, TaskQueueItem& out);
utils::Json ToJson(const TaskQueueItem& item);

// A list the report left out stays absent and is written as null.
struct QueueData {
  std::optional<std::vector<TaskQueueItem>> running;
  std::optional<std::vector<TaskQueueItem>> queued;
  std::optional<std::vector<TaskQueueItem>> finished;
};
utils::Result<void> ReadJson(const utils::Json& v, QueueData& out);
utils::Json ToJson(const QueueData& q);

// A client's latest snapshot: {"Queue": ..., "LastUpdated": ...}.
struct ClientQueueData {
  QueueData queue;
  utils::Time last_updated;
};
utils::Json ToJson(const ClientQueueData& c);

struct RecentActivity {
  std::string task_id;  // the workflow id for a workflow
  std::string description;
  model::RecordedStatus status;
  utils::Time executed_at;
  std::string type;  // "task" or "workflow"
};
utils::Json ToJson(const RecentActivity& a);

struct TaskStats {
  int64_t total_tasks = 0;
  int64_t total_workflows = 0;
  int64_t queued_tasks = 0;
  int64_t running_tasks = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t terminated = 0;
  int64_t finished_queue = 0;
  std::vector<RecentActivity> recent_workflows;  // null when empty
  std::vector<RecentActivity> recent_tasks;      // null when empty
  utils::Time last_updated;
};
utils::Json ToJson(const TaskStats& s);

// A page of rows and the count of all rows that matched.
template <class R>
struct Page {
  std::vector<R> rows;
  int64_t total = 0;
};

}  // namespace logger
