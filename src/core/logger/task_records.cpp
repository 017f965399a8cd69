#include "core/logger/task_records.h"

#include "utils/json_codec.h"

namespace logger {

using utils::Json;
using utils::JsonReader;
using utils::JsonWriter;

utils::Result<void> ReadJson(const Json& v, TaskQueueItem& out) {
  VELK_TRY(JsonReader(v, "TaskQueueItem")
               .Field("taskId", out.TaskID)
               .Field("runId", out.RunID)
               .Field("startTime", out.StartTime)
               .Field("addedTime", out.AddedTime)
               .Field("status", out.Status)
               .Field("result", out.Result)
               .Field("error", out.Error)
               .Field("totalSteps", out.TotalSteps)
               .Field("currentStep", out.CurrentStep)
               .Done());
  // Values of any type behave as they do after a trip through JSON.
  utils::NumbersToFloat(out.Result);
  utils::NumbersToFloat(out.Error);
  return {};
}

Json ToJson(const TaskQueueItem& item) {
  return JsonWriter()
      .Put("taskId", item.TaskID)
      .Omit("runId", item.RunID)
      .Omit("startTime", item.StartTime)
      .Omit("addedTime", item.AddedTime)
      .Put("status", item.Status)
      .OmitAny("result", item.Result)
      .OmitAny("error", item.Error)
      .Omit("totalSteps", item.TotalSteps)
      .Omit("currentStep", item.CurrentStep)
      .Take();
}

utils::Result<void> ReadJson(const Json& v, QueueData& out) {
  return JsonReader(v, "QueueData")
      .Field("running", out.Running)
      .Field("queued", out.Queued)
      .Field("finished", out.Finished)
      .Done();
}

Json ToJson(const QueueData& q) {
  return JsonWriter().Put("running", q.Running).Put("queued", q.Queued).Put("finished", q.Finished).Take();
}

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
