/*
 * Converts the workflow document between JSON and its struct through one key table, used for
 * reading and writing alike. The nodes and edges inside it follow the rules of workflow_graph.cpp.
 */
#include "core/model/workflow_data.h"

#include "utils/json_fields.h"

namespace model {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

// Put throughout keeps the full set of keys in the output. The optional members keep null apart
// from a real value: absent nodes give null and an empty list gives [].
constexpr utils::JsonFields kWorkflowDataFields{
    "WorkflowData",
    Put("workflowId", &WorkflowData::workflow_id),
    Put("name", &WorkflowData::name),
    Put("description", &WorkflowData::description),
    Put("remoteWorkflowId", &WorkflowData::remote_workflow_id),
    Put("shareLink", &WorkflowData::share_link),
    Put("cronExpression", &WorkflowData::cron_expression),
    Put("nodes", &WorkflowData::nodes),
    Put("edges", &WorkflowData::edges),
    Put("entryTaskId", &WorkflowData::entry_task_id),
    Put("categoryId", &WorkflowData::category_id),
};

}  // namespace

Result<void> ReadJson(const Json& v, WorkflowData& o) { return kWorkflowDataFields.Read(v, o); }

Json ToJson(const WorkflowData& x) { return kWorkflowDataFields.Write(x); }

Result<WorkflowData> ParseWorkflowData(std::string_view text) { return utils::DecodeJson<WorkflowData>(text); }

}  // namespace model
