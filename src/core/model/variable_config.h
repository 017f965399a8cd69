// One entry of a configuration schema: a value that a run or a workflow
// task node may set, named by its key path, with a declared type and an
// optional default. Tasks and workflow nodes carry lists of these.
#pragma once

#include <string>

#include "utils/error.h"
#include "utils/json.h"

namespace model {

struct VariableConfig {
  std::string key_path;
  std::string label;
  std::string description;
  std::string type;  // "string", "number", "boolean" or "json"
  bool required = false;
  utils::Json default_value;  // null when absent; numbers read as floats
};

utils::Result<void> ReadJson(const utils::Json& v, VariableConfig& out);
utils::Json ToJson(const VariableConfig& c);

}  // namespace model
