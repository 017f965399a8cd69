/*
 * Turns the task logger's records into JSON and reads the queue reports of clients back. Two
 * constexpr field tables, one for a queue item and one for the lists around it, each drive both
 * the reader and the writer of their type, so a key is spelled in one place for both directions.
 * The other records are only written here, through JsonWriter, and the statistics build on the
 * writer for a single activity.
 */
#include "core/logger/task_records.h"

#include "utils/json_fields.h"

namespace logger {

using utils::Json;
using utils::JsonWriter;

namespace {

using namespace utils::field;

// Values of any type behave as they do after a trip through JSON.
constexpr utils::JsonFields kTaskQueueItemFields{
    "TaskQueueItem",
    Put("taskId", &TaskQueueItem::task_id),
    Omit("runId", &TaskQueueItem::run_id),
    Omit("startTime", &TaskQueueItem::start_time),
    Omit("addedTime", &TaskQueueItem::added_time),
    Put("status", &TaskQueueItem::status),
    Any("result", &TaskQueueItem::result),
    Any("error", &TaskQueueItem::error),
    Omit("totalSteps", &TaskQueueItem::total_steps),
    Omit("currentStep", &TaskQueueItem::current_step),
};

constexpr utils::JsonFields kQueueDataFields{
    "QueueData",
    Put("running", &QueueData::running),
    Put("queued", &QueueData::queued),
    Put("finished", &QueueData::finished),
};

}  // namespace

utils::Result<void> ReadJson(const Json& v, TaskQueueItem& out) { return kTaskQueueItemFields.Read(v, out); }
Json ToJson(const TaskQueueItem& item) { return kTaskQueueItemFields.Write(item); }
utils::Result<void> ReadJson(const Json& v, QueueData& out) { return kQueueDataFields.Read(v, out); }
Json ToJson(const QueueData& q) { return kQueueDataFields.Write(q); }

Json ToJson(const ClientQueueData& c) {
  return JsonWriter().Put("Queue", c.queue).Put("LastUpdated", c.last_updated).Take();
}

Json ToJson(const RecentActivity& a) {
  return JsonWriter()
      .Put("taskId", a.task_id)
      .Put("description", a.description)
      .Put("status", a.status)
      .Put("executedAt", a.executed_at)
      .Put("type", a.type)
      .Take();
}

namespace {
// Keeps the order of the vector. An empty one becomes null instead of [], so whoever reads the
// statistics must accept null as well as an array.
Json ListOrNull(const std::vector<RecentActivity>& list) {
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}
}  // namespace

Json ToJson(const TaskStats& s) {
  JsonWriter w;
  w.Put("totalTasks", s.total_tasks)
      .Put("totalWorkflows", s.total_workflows)
      .Put("queuedTasks", s.queued_tasks)
      .Put("runningTasks", s.running_tasks)
      .Put("completed", s.completed)
      .Put("failed", s.failed)
      .Put("terminated", s.terminated)
      .Put("finishedQueue", s.finished_queue);
  // From here the keys are set on the finished object itself. Both lists go through ListOrNull, so
  // their keys are present even when nothing has run yet.
  Json out = w.Take();
  out["recentWorkflows"] = ListOrNull(s.recent_workflows);
  out["recentTasks"] = ListOrNull(s.recent_tasks);
  out["lastUpdated"] = s.last_updated.Format();
  return out;
}

}  // namespace logger
