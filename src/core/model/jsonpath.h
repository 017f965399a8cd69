// Reading and writing values inside loosely typed JSON data by dot-separated
// key paths ("initialState.items.0.name"), converting values to a declared
// schema type, and filling run state from a configuration schema's
// defaults. Used by the task service, the workflow engine and the market
// client.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/variable_config.h"
#include "utils/error.h"
#include "utils/json.h"

namespace model {

// Paths with more segments are refused by every reader and writer here.
inline constexpr size_t kMaxKeyPathSegments = 128;

// Fails, naming the count, for a path above kMaxKeyPathSegments.
utils::Result<void> CheckKeyPath(std::string_view path);

// The value at the path; an empty path gives the data itself. Segments name
// map keys, or decimal indexes where the value is a list.
utils::Result<utils::Json> GetValueByPath(const utils::Json& data, std::string_view path);

// Writes `value` at the path inside the map `m`, creating missing maps on
// the way. An existing value of another kind is never replaced by a map,
// and lists never grow. On error `m` is left as it was.
utils::Result<void> SetValueByPath(utils::Json& m, std::string_view path, utils::Json value);

// Converts to a declared type: "number", "string", "boolean" or "json";
// other types, and null, pass through unchanged.
utils::Result<utils::Json> ConvertValue(const utils::Json& value, std::string_view type);

// The value as a float when it is a number or a decimal number's text.
std::optional<double> ToFloat64(const utils::Json& value);

// An independent copy made through JSON text (numbers come back as
// floats); nothing when `m` is not a map or can't be written as JSON.
std::optional<utils::Json> DeepCopyMap(const utils::Json& m);

// The schema list held under the map's "config_schema" key, as a list or as
// its JSON text; no key gives an empty list.
utils::Result<std::vector<VariableConfig>> ParseConfigSchema(const utils::Json& m);

// A copy of `state` with every schema default written at its key path,
// converted to its declared type where possible.
utils::Json MergeConfigSchema(const utils::Json& state, const std::vector<VariableConfig>& schema);

// A map holding only the schema's defaults at their key paths.
utils::Json ExtractDefaultValuesFromSchema(const std::vector<VariableConfig>& schema);

}  // namespace model
