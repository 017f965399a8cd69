// The workflow document as the UI, the routes, the MCP workflow tools and
// the cloud exchange it. Every key is always written; absent node and edge
// lists are written as null, an absent category as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/workflow_graph.h"
#include "utils/error.h"
#include "utils/json.h"

namespace model {

struct WorkflowData {
  std::string workflow_id;
  std::string name;
  std::string description;
  std::string remote_workflow_id;  // the cloud workflow it was downloaded from
  std::string share_link;
  std::string cron_expression;
  std::optional<WorkflowNodes> nodes;
  std::optional<WorkflowEdges> edges;
  // A task id of one of the task nodes, or a node id; checked and kept, not
  // used by runs.
  std::string entry_task_id;
  std::optional<uint64_t> category_id;
};

utils::Result<void> ReadJson(const utils::Json& v, WorkflowData& out);
utils::Json ToJson(const WorkflowData& w);

// Reads a workflow document from JSON text with the typed rules.
utils::Result<WorkflowData> ParseWorkflowData(std::string_view text);

}  // namespace model
