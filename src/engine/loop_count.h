// A loop node's iteration count, read from its settings and the run state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model/workflow_graph.h"
#include "utils/json.h"

namespace engine {

// A number truncated toward zero and clamped to the int64 range; none for
// NaN.
std::optional<int64_t> CountFromNumber(double v);
// Leading blanks, an optional sign, then digits up to the first other
// character; none when no digit comes. Too many digits clamp.
std::optional<int64_t> CountFromText(std::string_view s);

// 1, replaced by `loopCount` of a map `config_schema`, and when still 1 by
// `count`: a number, a decimal text, or "${path}" naming a number in the
// state (for `count` only a float, as values that came through JSON are).
int64_t ReadLoopCount(const model::NodeData& data, const utils::Json& state);

}  // namespace engine
