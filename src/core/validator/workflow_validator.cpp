/*
 * Checks a workflow graph in one pass over the nodes, one over the edges and a last look at the
 * entry. The node pass fills a map from ID to node that the edge and entry checks look things up
 * in, so it has to run first. A problem adds a message and the scan goes on, so one call can
 * report several.
 */
#include <map>

#include "core/validator/text.h"
#include "core/validator/validator.h"
#include "utils/format.h"

namespace validator {

using utils::Format;

namespace {
constexpr std::string_view kNodeTypes[] = {"start", "task", "condition", "loop", "finish", "simple"};
}  // namespace

Messages ValidateWorkflow(const model::WorkflowNodes& nodes, const model::WorkflowEdges& edges,
                          std::string_view entry_task_id) {
  Messages out;
  std::map<std::string, const model::WorkflowNode*, std::less<>> registered;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const model::WorkflowNode& n = nodes[i];
    if (n.id.empty()) {
      out.push_back(Format("Node at index %d missing ID", i));
    } else {
      // A repeated ID is reported once per repeat, so three nodes sharing one give two messages.
      // The later node replaces the earlier in the map, and edges naming the ID still resolve.
      if (registered.contains(n.id)) out.push_back(Format("Duplicate Node ID found: %s", n.id));
      registered[n.id] = &n;
    }
    if (n.type.empty())
      out.push_back(Format("Node %s missing Type", n.id));
    else if (!OneOf(n.type, kNodeTypes))
      out.push_back(Format("Node %s has invalid Type '%s'. Valid types: %s", n.id, n.type, JoinValues(kNodeTypes)));
    if (n.type == "task" && n.data.task_id.empty())
      out.push_back(Format("Task Node %s missing 'taskId' in data", n.id));
    if (n.type == "condition" && n.data.expression.empty())
      out.push_back(Format("Condition Node %s missing 'expression' in data", n.id));
  }

  for (size_t i = 0; i < edges.size(); ++i) {
    const model::WorkflowEdge& e = edges[i];
    if (e.id.empty()) out.push_back(Format("Edge at index %d missing ID", i));
    // Empty IDs are not put in the map, so the empty case is tested first to give one message, not
    // two.
    if (e.source.empty())
      out.push_back(Format("Edge %s missing Source", e.id));
    else if (!registered.contains(e.source))
      out.push_back(Format("Edge %s references non-existent Source Node: %s", e.id, e.source));
    if (e.target.empty())
      out.push_back(Format("Edge %s missing Target", e.id));
    else if (!registered.contains(e.target))
      out.push_back(Format("Edge %s references non-existent Target Node: %s", e.id, e.target));
  }

  if (!entry_task_id.empty()) {
    bool found = registered.contains(entry_task_id);
    // The entry may name a node or the task some node carries.
    for (const auto& n : nodes) found = found || n.data.task_id == entry_task_id;
    if (!found) out.push_back(Format("EntryTaskID refers to non-existent Task or Node: %s", entry_task_id));
  }
  return out;
}

}  // namespace validator
