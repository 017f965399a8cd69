/*
 * Converts the parts of a workflow graph to and from JSON, and whole node or edge lists to and
 * from the text of one database column. A key table per record drives both directions. Value
 * encodes a list through these records' writers, and Scan takes the column value back through the
 * matching readers. Scan accepts more than Value produces, as older rows may hold NULL or empty
 * text.
 */
#include "core/model/workflow_graph.h"

#include "utils/format.h"
#include "utils/json_fields.h"

namespace model {

using utils::Json;
using utils::Result;

namespace {

using namespace utils::field;

constexpr utils::JsonFields kOutputMappingItemFields{
    "OutputMappingItem",
    Put("key", &OutputMappingItem::key),
    Put("value", &OutputMappingItem::value),
};

// `config_schema` is in snake case, unlike its neighbours and unlike the task document's
// `configSchema`. Spelling it their way would make the reader pass over the key in existing
// documents.
constexpr utils::JsonFields kNodeDataFields{
    "NodeData",
    Omit("taskId", &NodeData::task_id),
    Omit("label", &NodeData::label),
    Any("config_schema", &NodeData::config_schema),
    Omit("outputMapping", &NodeData::output_mapping),
    Omit("expression", &NodeData::expression),
    Omit("loopType", &NodeData::loop_type),
    Any("count", &NodeData::count),
    Omit("source", &NodeData::source),
    Any("task", &NodeData::task),
};

// Zero is a real coordinate, so both keys are Put: a node at (0, 120) keeps its `x`.
constexpr utils::JsonFields kPositionFields{
    "Position",
    Put("x", &Position::x),
    Put("y", &Position::y),
};

// `position` and `data` are always present in the output, while `parentId` appears only for a node
// inside a loop.
constexpr utils::JsonFields kWorkflowNodeFields{
    "WorkflowNode",
    Put("id", &WorkflowNode::id),
    Put("type", &WorkflowNode::type),
    Put("position", &WorkflowNode::position),
    Put("data", &WorkflowNode::data),
    Omit("parentId", &WorkflowNode::parent_id),
};

constexpr utils::JsonFields kEdgeDataFields{
    "EdgeData",
    Omit("condition", &EdgeData::condition),
    Omit("stateMapping", &EdgeData::state_mapping),
};

constexpr utils::JsonFields kWorkflowEdgeFields{
    "WorkflowEdge",
    Put("id", &WorkflowEdge::id),
    Put("source", &WorkflowEdge::source),
    Put("target", &WorkflowEdge::target),
    Omit("sourceHandle", &WorkflowEdge::source_handle),
    Omit("targetHandle", &WorkflowEdge::target_handle),
    Put("data", &WorkflowEdge::data),
    Omit("type", &WorkflowEdge::type),
    Omit("animated", &WorkflowEdge::animated),
};

}  // namespace

Result<void> ReadJson(const Json& v, OutputMappingItem& o) { return kOutputMappingItemFields.Read(v, o); }
Result<void> ReadJson(const Json& v, NodeData& o) { return kNodeDataFields.Read(v, o); }
Result<void> ReadJson(const Json& v, Position& o) { return kPositionFields.Read(v, o); }
Result<void> ReadJson(const Json& v, WorkflowNode& o) { return kWorkflowNodeFields.Read(v, o); }
Result<void> ReadJson(const Json& v, EdgeData& o) { return kEdgeDataFields.Read(v, o); }
Result<void> ReadJson(const Json& v, WorkflowEdge& o) { return kWorkflowEdgeFields.Read(v, o); }

Json ToJson(const OutputMappingItem& x) { return kOutputMappingItemFields.Write(x); }
Json ToJson(const NodeData& x) { return kNodeDataFields.Write(x); }
Json ToJson(const Position& x) { return kPositionFields.Write(x); }
Json ToJson(const WorkflowNode& x) { return kWorkflowNodeFields.Write(x); }
Json ToJson(const EdgeData& x) { return kEdgeDataFields.Write(x); }
Json ToJson(const WorkflowEdge& x) { return kWorkflowEdgeFields.Write(x); }

std::string Value(const WorkflowNodes& nodes) { return utils::DumpJson(utils::EncodeJson(nodes)); }
std::string Value(const WorkflowEdges& edges) { return utils::DumpJson(utils::EncodeJson(edges)); }

namespace {

// The kind name the scan error reports for a column value.
std::string ColumnTypeName(const ColumnValue& v) {
  // The numbers are the positions of the alternatives in ColumnValue, so reordering that variant
  // means changing these cases. ScanList takes NULL, text and bytes before it asks for a name, so
  // it gets only "integer" or "real" from here.
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "integer";
    case 2:
      return "real";
    case 3:
      return "text";
    default:
      return "bytes";
  }
}

// One body for both lists; `list_name` serves only the error text. An integer in the nodes column
// gives "failed to scan WorkflowNodes: expected bytes or string, got integer".
template <class List>
Result<void> ScanList(const ColumnValue& v, List& out, std::string_view list_name) {
  // Cleared before anything can fail, so no early return leaves the caller with the previous row's
  // list.
  out.clear();
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* b = std::get_if<ColumnBytes>(&v)) {
    // The view points into `v` without copying, which holds because `v` outlives the parse below.
    text = std::string_view(reinterpret_cast<const char*>(b->data.data()), b->data.size());
  } else if (std::holds_alternative<std::monostate>(v)) {
    // Rows of older databases never received the lists.
    return {};
  } else {
    return std::unexpected(
        utils::Errorf("failed to scan %s: expected bytes or string, got %s", list_name, ColumnTypeName(v)));
  }
  // Empty text is not valid JSON and would fail in the parser, so it is answered first. The text
  // "null" goes on through the parser and the list reader.
  if (text.empty()) return {};
  auto parsed = utils::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  // Filled apart from `out`: if the second of three nodes is malformed, whatever was read before
  // it is dropped with this local list.
  List list;
  auto r = utils::ReadJson(*parsed, list);
  if (!r) return r;
  out = std::move(list);
  return {};
}

}  // namespace

Result<void> Scan(const ColumnValue& v, WorkflowNodes& out) { return ScanList(v, out, "WorkflowNodes"); }
Result<void> Scan(const ColumnValue& v, WorkflowEdges& out) { return ScanList(v, out, "WorkflowEdges"); }

}  // namespace model
