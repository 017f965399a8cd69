// The graph of a workflow: nodes and the edges between them, as the editor,
// the MCP workflow tools, storage and the workflow engine exchange them.
// This only carries the data; the engine gives it its run-time meaning.
// The node and edge lists are each stored in one text column (Value/Scan).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace model {

// One output of a finish node: a state reference or a literal text.
struct OutputMappingItem {
  std::string key;
  std::string value;
};

struct NodeData {
  std::string task_id;
  std::string label;
  utils::Json config_schema;  // any: key path to value, for this node only
  std::vector<OutputMappingItem> output_mapping;
  std::string expression;
  std::string loop_type;  // "for" or "while"
  utils::Json count;      // any: a number or a text naming a state value
  std::string source;     // "local" (the default) or "market"
  utils::Json task;       // any: the editor's copy of the task summary
};

struct Position {
  double x = 0;
  double y = 0;
};

struct WorkflowNode {
  std::string id;
  std::string type;                  // start, task, condition, loop, finish, simple
  std::optional<Position> position;  // written as null when absent
  NodeData data;
  std::string parent_id;  // the loop node containing this one
};

struct EdgeData {
  std::string condition;
  std::map<std::string, std::string> state_mapping;  // target key to source path
};

struct WorkflowEdge {
  std::string id;
  std::string source;
  std::string target;
  std::string source_handle;  // "true"/"false" out of a condition node
  std::string target_handle;
  EdgeData data;
  std::string type;  // editor line style
  bool animated = false;
};

using WorkflowNodes = std::vector<WorkflowNode>;
using WorkflowEdges = std::vector<WorkflowEdge>;

utils::Result<void> ReadJson(const utils::Json& v, OutputMappingItem& out);
utils::Result<void> ReadJson(const utils::Json& v, NodeData& out);
utils::Result<void> ReadJson(const utils::Json& v, Position& out);
utils::Result<void> ReadJson(const utils::Json& v, WorkflowNode& out);
utils::Result<void> ReadJson(const utils::Json& v, EdgeData& out);
utils::Result<void> ReadJson(const utils::Json& v, WorkflowEdge& out);
utils::Json ToJson(const OutputMappingItem& m);
utils::Json ToJson(const NodeData& d);
utils::Json ToJson(const Position& p);
utils::Json ToJson(const WorkflowNode& n);
utils::Json ToJson(const EdgeData& d);
utils::Json ToJson(const WorkflowEdge& e);

// A database column's value as the store hands it over: NULL, an integer,
// a float, text, or bytes.
struct ColumnBytes {
  std::vector<unsigned char> data;
};
using ColumnValue = std::variant<std::monostate, int64_t, double, std::string, ColumnBytes>;

// The column text of a list: its JSON array, "[]" when empty.
std::string Value(const WorkflowNodes& nodes);
std::string Value(const WorkflowEdges& edges);
// Reads a column back with the typed rules. Text and bytes are read as the
// JSON list; NULL, empty text and JSON null give an empty list (rows that
// never received the lists); any other kind fails with "failed to scan
// WorkflowNodes: expected bytes or string, got <type>".
// On failure `out` is left empty.
utils::Result<void> Scan(const ColumnValue& v, WorkflowNodes& out);
utils::Result<void> Scan(const ColumnValue& v, WorkflowEdges& out);

}  // namespace model
