#include "core/model/workflow_graph.h"

#include "utils/format.h"
#include "utils/json_codec.h"

namespace model {

using utils::Json;
using utils::JsonReader;
using utils::JsonWriter;
using utils::Result;

Result<void> ReadJson(const Json& v, OutputMappingItem& o) {
  return JsonReader(v, "OutputMappingItem").Field("key", o.key).Field("value", o.value).Done();
}

Json ToJson(const OutputMappingItem& m) { return JsonWriter().Put("key", m.key).Put("value", m.value).Take(); }

Result<void> ReadJson(const Json& v, NodeData& o) {
  return JsonReader(v, "NodeData")
      .Field("taskId", o.task_id)
      .Field("label", o.label)
      .Any("config_schema", o.config_schema)
      .Field("outputMapping", o.output_mapping)
      .Field("expression", o.expression)
      .Field("loopType", o.loop_type)
      .Any("count", o.count)
      .Field("source", o.source)
      .Any("task", o.task)
      .Done();
}

Json ToJson(const NodeData& d) {
  return JsonWriter()
      .Omit("taskId", d.task_id)
      .Omit("label", d.label)
      .OmitAny("config_schema", d.config_schema)
      .Omit("outputMapping", d.output_mapping)
      .Omit("expression", d.expression)
      .Omit("loopType", d.loop_type)
      .OmitAny("count", d.count)
      .Omit("source", d.source)
      .OmitAny("task", d.task)
      .Take();
}

Result<void> ReadJson(const Json& v, Position& o) {
  return JsonReader(v, "Position").Field("x", o.x).Field("y", o.y).Done();
}

Json ToJson(const Position& p) { return JsonWriter().Put("x", p.x).Put("y", p.y).Take(); }

Result<void> ReadJson(const Json& v, WorkflowNode& o) {
  return JsonReader(v, "WorkflowNode")
      .Field("id", o.id)
      .Field("type", o.type)
      .Field("position", o.position)
      .Field("data", o.data)
      .Field("parentId", o.parent_id)
      .Done();
}

Json ToJson(const WorkflowNode& n) {
  return JsonWriter()
      .Put("id", n.id)
      .Put("type", n.type)
      .Put("position", n.position)
      .Put("data", n.data)
      .Omit("parentId", n.parent_id)
      .Take();
}

Result<void> ReadJson(const Json& v, EdgeData& o) {
  return JsonReader(v, "EdgeData").Field("condition", o.condition).Field("stateMapping", o.state_mapping).Done();
}

Json ToJson(const EdgeData& d) {
  return JsonWriter().Omit("condition", d.condition).Omit("stateMapping", d.state_mapping).Take();
}

Result<void> ReadJson(const Json& v, WorkflowEdge& o) {
  return JsonReader(v, "WorkflowEdge")
      .Field("id", o.id)
      .Field("source", o.source)
      .Field("target", o.target)
      .Field("sourceHandle", o.source_handle)
      .Field("targetHandle", o.target_handle)
      .Field("data", o.data)
      .Field("type", o.type)
      .Field("animated", o.animated)
      .Done();
}

Json ToJson(const WorkflowEdge& e) {
  return JsonWriter()
      .Put("id", e.id)
      .Put("source", e.source)
      .Put("target", e.target)
      .Omit("sourceHandle", e.source_handle)
      .Omit("targetHandle", e.target_handle)
      .Put("data", e.data)
      .Omit("type", e.type)
      .Omit("animated", e.animated)
      .Take();
}

std::string Value(const WorkflowNodes& nodes) { return utils::DumpJson(utils::EncodeJson(nodes)); }
std::string Value(const WorkflowEdges& edges) { return utils::DumpJson(utils::EncodeJson(edges)); }

namespace {

// The kind name the scan error reports for a column value.
std::string ColumnTypeName(const ColumnValue& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    default:
      return "[]uint8";
  }
}

template <class List>
Result<void> ScanList(const ColumnValue& v, List& out, std::string_view list_name) {
  out.clear();
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* b = std::get_if<ColumnBytes>(&v)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data.data()), b->data.size());
  } else if (std::holds_alternative<std::monostate>(v)) {
    // Rows of older databases never received the lists.
    return {};
  } else {
    return std::unexpected(
        utils::Errorf("failed to scan %s: expected bytes or string, got %s", list_name, ColumnTypeName(v)));
  }
  if (text.empty()) return {};
  auto parsed = utils::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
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
