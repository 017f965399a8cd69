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
    Put("taskId", &TaskQueueItem::TaskID),
    Omit("runId", &TaskQueueItem::RunID),
    Omit("startTime", &TaskQueueItem::StartTime),
    Omit("addedTime", &TaskQueueItem::AddedTime),
    Put("status", &TaskQueueItem::Status),
    Any("result", &TaskQueueItem::Result),
    Any("error", &TaskQueueItem::Error),
    Omit("totalSteps", &TaskQueueItem::TotalSteps),
    Omit("currentStep", &TaskQueueItem::CurrentStep),
};

constexpr utils::JsonFields kQueueDataFields{
    "QueueData",
    Put("running", &QueueData::Running),
    Put("queued", &QueueData::Queued),
    Put("finished", &QueueData::Finished),
};

}  // namespace

utils::Result<void> ReadJson(const Json& v, TaskQueueItem& out) { return kTaskQueueItemFields.Read(v, out); }
Json ToJson(const TaskQueueItem& item) { return kTaskQueueItemFields.Write(item); }
utils::Result<void> ReadJson(const Json& v, QueueData& out) { return kQueueDataFields.Read(v, out); }
Json ToJson(const QueueData& q) { return kQueueDataFields.Write(q); }

Json ToJson(const ClientQueueData& c) {
  return JsonWriter().Put("Queue", c.Queue).Put("LastUpdated", c.LastUpdated).Take();
}

Json ToJson(const RecentActivity& a) {
  return JsonWriter()
      .Put("taskId", a.TaskID)
      .Put("description", a.Description)
      .Put("status", a.Status)
      .Put("executedAt", a.ExecutedAt)
      .Put("type", a.Type)
      .Take();
}

namespace {
Json ListOrNull(const std::vector<RecentActivity>& list) {
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}
}  // namespace

Json ToJson(const TaskStats& s) {
  JsonWriter w;
  w.Put("totalTasks", s.TotalTasks)
      .Put("totalWorkflows", s.TotalWorkflows)
      .Put("queuedTasks", s.QueuedTasks)
      .Put("runningTasks", s.RunningTasks)
      .Put("completed", s.Completed)
      .Put("failed", s.Failed)
      .Put("terminated", s.Terminated)
      .Put("finishedQueue", s.FinishedQueue);
  Json out = w.Take();
  out["recentWorkflows"] = ListOrNull(s.RecentWorkflows);
  out["recentTasks"] = ListOrNull(s.RecentTasks);
  out["lastUpdated"] = s.LastUpdated.Format();
  return out;
}

}  // namespace logger
