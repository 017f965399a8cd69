// Evaluates the small comparisons users write on condition nodes and edges
// ("${count} > 5", "${status} == active") against a run state.
#pragma once

#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace engine {

class ConditionEvaluator {
 public:
  // An empty expression is true. Otherwise exactly "<left> <op> <right>"
  // separated by single blanks: the left side names a state value (with or
  // without "${...}"), the right side is literal text. Both numbers:
  // compared as numbers; otherwise as text with == and != only.
  utils::Result<bool> Evaluate(std::string_view expression, const utils::Json& state) const;
};

}  // namespace engine
