#include "core/model/workflow_data.h"

#include "utils/json_codec.h"

namespace model {

using utils::Json;
using utils::JsonReader;
using utils::JsonWriter;
using utils::Result;

Result<void> ReadJson(const Json& v, WorkflowData& o) {
  return JsonReader(v, "WorkflowData")
      .Field("workflowId", o.workflow_id)
      .Field("name", o.name)
      .Field("description", o.description)
      .Field("remoteWorkflowId", o.remote_workflow_id)
      .Field("shareLink", o.share_link)
      .Field("cronExpression", o.cron_expression)
      .Field("nodes", o.nodes)
      .Field("edges", o.edges)
      .Field("entryTaskId", o.entry_task_id)
      .Field("categoryId", o.category_id)
      .Done();
}

Json ToJson(const WorkflowData& w) {
  return JsonWriter()
      .Put("workflowId", w.workflow_id)
      .Put("name", w.name)
      .Put("description", w.description)
      .Put("remoteWorkflowId", w.remote_workflow_id)
      .Put("shareLink", w.share_link)
      .Put("cronExpression", w.cron_expression)
      .Put("nodes", w.nodes)
      .Put("edges", w.edges)
      .Put("entryTaskId", w.entry_task_id)
      .Put("categoryId", w.category_id)
      .Take();
}

Result<WorkflowData> ParseWorkflowData(std::string_view text) { return utils::DecodeJson<WorkflowData>(text); }

}  // namespace model
