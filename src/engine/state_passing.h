// How a followed edge turns the finished node's state into the next node's
// input, how a task node's configuration schema picks up mapped values,
// the defaults written just before a task starts, and a finish node's
// output. Pure functions over states; the engine writes the trace lines.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/workflow_graph.h"
#include "utils/json.h"

namespace engine {

struct MappedState {
  utils::Json state = utils::Json::object();
  std::vector<std::string> details;  // trace pieces, joined with "; "
};

// Input of a task or finish node. Without a mapping the run's initial state
// passes through (`global_state`, or the finished state when the run has
// none); with one, only the mapped keys are set.
MappedState BuildTaskInput(const model::WorkflowEdge& edge, const utils::Json& final_state,
                           const std::optional<utils::Json>& global_state);

// Input of a condition node: the finished state, or the mapped keys when a
// mapping yields at least one.
MappedState BuildConditionInput(const model::WorkflowEdge& edge, const utils::Json& final_state);

// A schema value as a list: a list as it is, JSON text of a list parsed;
// anything else gives none. A parse failure is put in `parse_error`.
std::optional<utils::Json> SchemaList(const utils::Json& value, std::string* parse_error);

// Takes values from `merged` into the defaults of `schema` entries whose key
// path (or its last segment) is an explicitly mapped key; returns the
// details of each change.
std::vector<std::string> OverrideSchemaDefaults(utils::Json& schema, const utils::Json& merged,
                                                const std::set<std::string>& explicit_keys);

// Replaces the state's top-level keys by the schema's defaults (a default
// at "a.b" replaces the whole of "a"). Nothing happens unless the schema is
// a list of entries.
void ApplyDeliveryDefaults(utils::Json& state, const utils::Json& schema);

// The output map of a finish node. When the finish node is reached through
// an edge, a plain value is read as a path too and "state.x" also tries x;
// at a path end only "${path}" values are read and other values are text.
enum class OutputRead { kFinishNode, kPathEnd };
utils::Json BuildFinishOutput(const std::vector<model::OutputMappingItem>& items, const utils::Json& state,
                              OutputRead mode);

}  // namespace engine
